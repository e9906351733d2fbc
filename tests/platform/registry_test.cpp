// Registry stand-in: values as files below two roots, names without case,
// replacement by rename, refused names, deletion, and where the roots lie.
#include "platform/registry.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace {

using platform::RegistryRoot;

// Fixture: each test points the user and machine root variables at two subdirectories of its own
// temporary directory. SetUp names the roots but does not create them, so a test can check that a
// refused write made neither.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third argument of 1 overwrites any value inherited from the environment that runs the
    // tests.
    setenv(platform::kRegistryUserEnv, user_root().c_str(), 1);
    setenv(platform::kRegistryMachineEnv, machine_root().c_str(), 1);
  }
  // The variables belong to the whole process, so they are cleared rather than left naming a
  // directory that goes away with the fixture.
  void TearDown() override {
    unsetenv(platform::kRegistryUserEnv);
    unsetenv(platform::kRegistryMachineEnv);
  }
  std::string user_root() const { return dir_.file("hkcu"); }
  std::string machine_root() const { return dir_.file("hklm"); }
  // Returns the value, or "<errno N>" when registry_read returns a negative count, so a success
  // and a failure can be compared the same way. The size is passed as given, which lets tests
  // probe a buffer that is too small. On success the count must equal the string length, so it
  // excludes the NUL: "12345" reads back as n == 5 in a 6-byte buffer.
  static std::string read(RegistryRoot root, const char* key, const char* name, size_t size = 256) {
    std::vector<char> buf(size);
    const long n = platform::registry_read(root, key, name, buf.data(), size);
    // errno is read straight after the failed call, before anything else can change it.
    if (n < 0) return "<errno " + std::to_string(errno) + ">";
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf.data()));
    return buf.data();
  }
  // Lists a directory's names without "." and "..". An absent directory gives an empty list rather
  // than a failure, which the bad-name test relies on.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")))
          names.emplace_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  testsupport::TempDir dir_;
};

// The key has backslash separators and a space inside one part. The next test shows that each
// backslash becomes a directory level and the space stays as it is.
const char* const kKey = "SYSTEM\\CurrentControlSet\\Services\\QX ZentDB6";

// A written value goes under the machine root only: one directory per key part, and a file whose
// contents are the value plus a trailing line feed.
TEST_F(Registry, WrittenValueReadsBackAsADirectoryPerKeyAndAFilePerValue) {
  ASSERT_EQ(platform::registry_write(RegistryRoot::LocalMachine, kKey, "CommandLine", "-c \"a b\""),
            0);
  EXPECT_EQ(read(RegistryRoot::LocalMachine, kKey, "CommandLine"), "-c \"a b\"");
  EXPECT_EQ(testsupport::read_file(machine_root() +
                                   "/SYSTEM/CurrentControlSet/Services/QX ZentDB6/CommandLine"),
            "-c \"a b\"\n");
  // The same key and value under the user root fail with errno 2, since nothing was written there.
  EXPECT_EQ(read(RegistryRoot::CurrentUser, kKey, "CommandLine"), "<errno 2>");
}

// The second write differs from the first only in case, so it replaces the first value instead of
// adding a sibling. The names on disk keep the first spelling ("Software", "BaseDirectory") and
// hold the second contents, "/b".
TEST_F(Registry, NamesComparedWithoutCaseAndTheStoredSpellingKept) {
  ASSERT_EQ(
      platform::registry_write(RegistryRoot::CurrentUser, "Software\\Q", "BaseDirectory", "/a"), 0);
  ASSERT_EQ(
      platform::registry_write(RegistryRoot::CurrentUser, "SOFTWARE\\q", "basedirectory", "/b"), 0);
  EXPECT_EQ(read(RegistryRoot::CurrentUser, "software\\Q", "BASEDIRECTORY"), "/b");
  // There is a single entry under the root: the spelling "SOFTWARE" found the existing "Software"
  // directory.
  EXPECT_EQ(entries(user_root()), std::vector<std::string>{"Software"});
  EXPECT_EQ(entries(user_root() + "/Software/Q"), std::vector<std::string>{"BaseDirectory"});
}

TEST_F(Registry, ValueFilesWrittenByHandReadWithoutTheirLineFeed) {
  // The roots are made by hand here because no registry_write has yet run to create them.
  ASSERT_EQ(mkdir(machine_root().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((machine_root() + "/K").c_str(), 0755), 0);
  dir_.write("hklm/K/Base", "/opt/z\n");  // as echo writes it
  dir_.write("hklm/K/Raw", "/raw");
  // One trailing line feed is dropped when present ("/opt/z\n" gives "/opt/z"), and nothing is
  // dropped when there is none ("/raw").
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "K", "base"), "/opt/z");
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "K", "raw"), "/raw");
  // A value that itself ends with a line feed comes back whole.
  ASSERT_EQ(platform::registry_write(RegistryRoot::LocalMachine, "K", "Nl", "x\n"), 0);
  // Writes append a line feed, so the file holds "x\n\n" and only the appended one is dropped.
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "K", "Nl"), "x\n");
}

// Three writes replace V in turn and the last one wins. A temporary file left behind by a
// replacement would show up as a fourth directory entry.
TEST_F(Registry, ReplacingLeavesNoTemporaryFilesBehind) {
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(
        platform::registry_write(RegistryRoot::LocalMachine, "K", "V", std::to_string(k).c_str()),
        0);
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "K", "V"), "2");
  std::vector<std::string> all;
  // These names are listed raw, "." and ".." included, unlike entries(), so the expected count is
  // three.
  if (DIR* d = opendir((machine_root() + "/K").c_str())) {
    while (const dirent* e = readdir(d)) all.emplace_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(all.size(), 3u);  // ".", ".." and V
}

// The buffer must hold the value plus its NUL. "12345" fits in 6 bytes, and is refused with ERANGE
// at 5 or at 1 rather than returned shortened.
TEST_F(Registry, BufferThatIsTooSmallIsRefusedNotCut) {
  ASSERT_EQ(platform::registry_write(RegistryRoot::LocalMachine, "K", "V", "12345"), 0);
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "K", "V", 6), "12345");
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "K", "V", 5),
            "<errno " + std::to_string(ERANGE) + ">");
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "K", "V", 1),
            "<errno " + std::to_string(ERANGE) + ">");
}

// One refused key and value pair. The name field only labels the generated test.
struct BadNameCase {
  const char* name;
  const char* key;
  const char* value;
};

// Reuses the Registry fixture, so each case gets its own unset roots.
class RegistryBadName : public Registry, public ::testing::WithParamInterface<BadNameCase> {};

// A refused pair must fail with -1 and EINVAL. Reading the same pair must fail with EINVAL too
// rather than as a missing value, and the temporary directory must stay empty.
TEST_P(RegistryBadName, IsRefusedAndNothingIsWritten) {
  const BadNameCase& c = GetParam();
  // errno is cleared first so that an EINVAL left over from earlier code cannot pass the check.
  errno = 0;
  EXPECT_EQ(platform::registry_write(RegistryRoot::LocalMachine, c.key, c.value, "x"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read(RegistryRoot::LocalMachine, c.key, c.value),
            "<errno " + std::to_string(EINVAL) + ">");
  EXPECT_TRUE(entries(dir_.path()).empty());  // not even a root was made
}

// The cases cover "." and ".." parts that name a parent, a leading dot, forward slashes that would
// add directory levels, and empty parts from doubled or leading separators or from empty strings.
// The lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Names, RegistryBadName,
                         ::testing::Values(BadNameCase{"KeyUpToParent", "..\\escape", "V"},
                                           BadNameCase{"KeyEndsInParent", "K\\..", "V"},
                                           BadNameCase{"ValueIsParent", "K", ".."},
                                           BadNameCase{"ValueHidden", "K", ".hidden"},
                                           BadNameCase{"ValueWithSlash", "K", "a/b"},
                                           BadNameCase{"KeyWithSlash", "a/b", "V"},
                                           BadNameCase{"KeyEmptyPart", "K\\\\L", "V"},
                                           BadNameCase{"KeyEmpty", "", "V"},
                                           BadNameCase{"KeyLeadingSeparator", "\\K", "V"},
                                           BadNameCase{"ValueEmpty", "K", ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Value names match without case. Deleting a value that is gone fails with ENOENT, a subkey is not
// deleted as a value, and removing keys bottom-up empties the root.
TEST_F(Registry, DeletingValuesAndKeys) {
  ASSERT_EQ(platform::registry_write(RegistryRoot::LocalMachine, "A\\B", "V1", "1"), 0);
  ASSERT_EQ(platform::registry_write(RegistryRoot::LocalMachine, "A\\B", "V2", "2"), 0);
  ASSERT_EQ(platform::registry_write(RegistryRoot::LocalMachine, "A", "Top", "t"), 0);
  EXPECT_EQ(platform::registry_delete_value(RegistryRoot::LocalMachine, "a\\b", "v1"), 0);
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "A\\B", "V1"), "<errno 2>");
  errno = 0;
  EXPECT_EQ(platform::registry_delete_value(RegistryRoot::LocalMachine, "A\\B", "V1"), -1);
  EXPECT_EQ(errno, ENOENT);
  // "B" is a subkey of A, not a value, so registry_delete_value refuses it.
  EXPECT_EQ(platform::registry_delete_value(RegistryRoot::LocalMachine, "A", "B"), -1);  // a key
  errno = 0;
  // A still holds the subkey B, so it cannot be removed.
  EXPECT_EQ(platform::registry_delete_key(RegistryRoot::LocalMachine, "A"), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  // A\B goes together with its value V2, so values do not stop a key's deletion. This shows that
  // the ENOTEMPTY above came from the subkey.
  EXPECT_EQ(platform::registry_delete_key(RegistryRoot::LocalMachine, "A\\B"), 0);
  EXPECT_EQ(read(RegistryRoot::LocalMachine, "A\\B", "V2"), "<errno 2>");
  // A goes although Top is still in it, once its subkey has been removed.
  EXPECT_EQ(platform::registry_delete_key(RegistryRoot::LocalMachine, "A"), 0);
  // The machine root itself stays behind, now empty.
  EXPECT_EQ(entries(machine_root()).size(), 0u);
  errno = 0;
  // Deleting the same key a second time reports ENOENT.
  EXPECT_EQ(platform::registry_delete_key(RegistryRoot::LocalMachine, "A"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Runs without the fixture. With both override variables unset, the machine root is a fixed path.
// The user root follows XDG_CONFIG_HOME when that is absolute, and otherwise HOME plus ".config".
// The user override beats both, and a buffer that is too small fails with ENAMETOOLONG.
TEST(RegistryRoots, DefaultsFollowTheUsersConfigurationDirectory) {
  // Only the names are computed here; nothing below them is touched.
  const char* saved_home = getenv("HOME");
  // The values are copied because the setenv calls below may invalidate the pointers getenv
  // returned.
  const std::string home = saved_home ? saved_home : "";
  const char* saved_xdg = getenv("XDG_CONFIG_HOME");
  const std::string xdg = saved_xdg ? saved_xdg : "";
  unsetenv(platform::kRegistryUserEnv);
  unsetenv(platform::kRegistryMachineEnv);
  char buf[256];
  ASSERT_TRUE(platform::registry_root_dir(RegistryRoot::LocalMachine, buf, sizeof buf));
  EXPECT_STREQ(buf, "/etc/zentrim/registry");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  ASSERT_TRUE(platform::registry_root_dir(RegistryRoot::CurrentUser, buf, sizeof buf));
  EXPECT_STREQ(buf, "/xdg/zentrim/registry");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/u", 1);
  ASSERT_TRUE(platform::registry_root_dir(RegistryRoot::CurrentUser, buf, sizeof buf));
  EXPECT_STREQ(buf, "/home/u/.config/zentrim/registry");
  setenv(platform::kRegistryUserEnv, "/override", 1);
  ASSERT_TRUE(platform::registry_root_dir(RegistryRoot::CurrentUser, buf, sizeof buf));
  EXPECT_STREQ(buf, "/override");
  // "/override" needs 10 bytes with its NUL, so a 5-byte buffer is refused rather than filled with
  // a cut path.
  EXPECT_FALSE(platform::registry_root_dir(RegistryRoot::CurrentUser, buf, 5));
  EXPECT_EQ(errno, ENAMETOOLONG);
  unsetenv(platform::kRegistryUserEnv);
  // HOME and XDG_CONFIG_HOME are restored, or unset if they were unset, because every later test
  // in the process shares the environment.
  if (saved_xdg)
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  if (saved_home)
    setenv("HOME", home.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
