// The utilities' shared helpers: sizes given on command lines, volume file
// names made absolute, and names the configuration could not give back.
#include "tools/util_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Sizes are whole decimal megabytes from 0 to 131072, at 128 pages each: "40" gives 5120 pages.
// 33554432 × 128 = 2^32 would wrap to 0, so it is refused, as are signs, spaces, hex and trailing
// text.
TEST(UtilFrame, SizesAreWholeMegabytesWithinTheLargestVolume) {
  struct Case {
    const char* text;
    int rc;
    uint32_t pages;
  };
  // clang-format off
  const Case cases[] = {
      {"0", 0, 0},           {"1", 0, 128},        {"40", 0, 5120},
      {"131072", 0, 16777216}, {"131073", -1, 0},  {"33554432", -1, 0},
      {"4294967297", -1, 0},  {"abc", -1, 0},      {"", -1, 0},
      {"12abc", -1, 0},       {"-1", -1, 0},       {" 5", -1, 0},
      {"5 ", -1, 0},          {"+5", -1, 0},       {"0x10", -1, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The value 7 is a sentinel, proving a refusal leaves the output untouched.
    uint32_t pages = 7;
    EXPECT_EQ(util_parse_size(c.text, &pages), c.rc) << c.text;
    EXPECT_EQ(pages, c.rc == 0 ? c.pages : 7u) << c.text;
  }
}

TEST(UtilFrame, VolumeNamesAreMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // When the cwd is "/", here is empty, so the expected names do not begin with "//".
  const std::string here = std::string(cwd) == "/" ? "" : cwd;
  struct Case {
    const char* in;
    std::string out;
  };
  // Repeated slashes and "." collapse, but ".." is kept as written.
  const Case cases[] = {
      {"/d/root.vol", "/d/root.vol"},
      {"//d//./root.vol", "/d/root.vol"},
      {"root.vol", here + "/root.vol"},
      {"./data/../root.vol", here + "/data/../root.vol"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(util_absolute_path(c.in, &out));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(UtilFrame, NamesTheConfigurationCannotGiveBackAreRefused) {
  EXPECT_TRUE(util_volume_name_ok("/d/root.vol"));
  EXPECT_TRUE(util_volume_name_ok("/d/my volume/root.vol"));
  // A semicolon, hash, quote, trailing space, CR or LF makes a name unusable, while an inner space
  // is accepted.
  for (const std::string& bad : std::initializer_list<std::string>{
           "/d/a;b.vol", "/d/a#b.vol", "/d/root.vol ", "\"/d/root.vol", "/d/a\nb.vol", "/d/a\rb",
           std::string(1024, 'a')})
    EXPECT_FALSE(util_volume_name_ok(bad)) << bad;
  // A name of 1023 characters passes and one of 1024 fails.
  EXPECT_TRUE(util_volume_name_ok("/" + std::string(1022, 'a')));
}

}  // namespace
