// The service frame as a process: the entry's argument table, install and
// remove against a temporary unit directory and registry, the stored
// command line, status reports over the notify protocol, the stop loop with
// its retries and terminal question, pause and continue, and the exit status;
// then the real server in service mode, paused, continued and stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_util.h"
#include "support/notify_socket.h"
#include "support/process_runner.h"
#include "support/server_volumes.h"
#include "support/volume_fixture.h"
#include "support/zent_client.h"

using testsupport::eventually;
using testsupport::NotifySocket;
using testsupport::Process;
using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::run_process;
using testsupport::TempDir;
using testsupport::ZentClient;

namespace {

// Paths of the real server and of the driver binary, given at build time.
const std::string kServer = ZENTDB6_PATH;
const std::string kDriver = SERVICE_FRAME_DRIVER_PATH;

// The exact standard output expected for every argument the frame's entry refuses.
const char* const kFrameUsage =
    "usage: zentdb6 -install [aliasname]\n"
    "           to install the QX ZentDB6, or:\n"
    "       zentdb6 -remove [aliasname]\n"
    "           to remove the QX ZentDB6\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Searching resumes one character after each hit, so overlapping matches count: "aaa" holds "aa"
// twice.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A temporary registry, unit directory and record file; the environment
// that points the programs at them (and away from the real ones).
class FrameEnv : public ::testing::Test {
 protected:
  // The defaults point both registry hives, the unit directory and the record file into the test's
  // temporary directory. They set NOTIFY_SOCKET, INVOCATION_ID and ZENTRIM_SERVICE_NAME empty, so
  // a run counts as outside the service manager unless a test sets them. Each entry of more
  // replaces the default with the same "NAME=" prefix. Because the prefix includes '=',
  // ZENTRIM_UNIT_DIR cannot match a longer name that starts the same way.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> e = {"ZENTRIM_REGISTRY_HKCU=" + dir_.file("hkcu"),
                                  "ZENTRIM_REGISTRY_HKLM=" + dir_.file("hklm"),
                                  "ZENTRIM_UNIT_DIR=" + dir_.file("units"),
                                  "DRIVER_RECORD=" + dir_.file("record"),
                                  "NOTIFY_SOCKET=",
                                  "INVOCATION_ID=",
                                  "ZENTRIM_SERVICE_NAME="};
    for (auto& m : more) {
      // An entry without '=' gives npos + 1 = 0, an empty prefix that matches and erases every
      // default, so each entry of more needs its '='.
      const std::string name = m.substr(0, m.find('=') + 1);
      std::erase_if(e, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
      e.push_back(std::move(m));
    }
    return e;
  }
  // Adds the notify socket's variable and a non-empty INVOCATION_ID; with both set, the tests
  // below expect service-mode behaviour (states reported, interactive=0).
  std::vector<std::string> service_env(const NotifySocket& notify,
                                       std::vector<std::string> more = {}) const {
    more.push_back(notify.env());
    more.push_back("INVOCATION_ID=test");
    return env(std::move(more));
  }
  // The service's key in the temporary HKLM tree; event-log sources are keys nested under the same
  // Services key.
  std::string key_dir(const std::string& name = "QX ZentDB6") const {
    return dir_.file("hklm/SYSTEM/CurrentControlSet/Services/" + name);
  }
  std::string event_source_dir(const std::string& name) const {
    return key_dir("EventLog/Application/" + name);
  }
  // mkdir creates one level at a time, so each level is made in order; a level that already exists
  // just fails and is ignored.
  void store_command_line(const std::string& text, const std::string& name = "QX ZentDB6") {
    for (const std::string& d :
         {dir_.file("hklm"), dir_.file("hklm/SYSTEM"), dir_.file("hklm/SYSTEM/CurrentControlSet"),
          dir_.file("hklm/SYSTEM/CurrentControlSet/Services"), key_dir(name)})
      mkdir(d.c_str(), 0755);
    dir_.write("hklm/SYSTEM/CurrentControlSet/Services/" + name + "/CommandLine", text);
  }
  std::string stored_command_line() const { return read_file(key_dir() + "/CommandLine"); }
  std::string record() const { return read_file(dir_.file("record")); }
  // Install writes into this directory and exits 1 when it is missing, as a later test shows.
  void SetUp() override { mkdir(dir_.file("units").c_str(), 0755); }
  TempDir dir_;
};

// --- the entry's argument table ------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class FrameUsage : public FrameEnv, public ::testing::WithParamInterface<UsageCase> {};

// Every refused argument list must print the usage on standard output alone and exit 1.
TEST_P(FrameUsage, PrintsUsageOnStandardOutputAndExits1) {
  const ProcessResult r = run_process(kServer, GetParam().args, env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kFrameUsage);
  EXPECT_EQ(r.err, "");
}

// The last argument names each instance after its case, e.g. Entry/FrameUsage.UnknownSwitch/0
// reads as UnknownSwitch.
INSTANTIATE_TEST_SUITE_P(
    Entry, FrameUsage,
    ::testing::Values(UsageCase{"UnknownSwitch", {"-x"}}, UsageCase{"NoDash", {"install"}},
                      UsageCase{"InstallWithTwoWords", {"-install", "a", "b"}},
                      UsageCase{"RemoveWithTwoWords", {"/remove", "a", "b"}},
                      UsageCase{"StandaloneWithoutDash", {"standalone"}},
                      UsageCase{"ServerOptionWithoutStandalone", {"-c", "x.cfg"}},
                      UsageCase{"SaveOutsideTheServerThread", {"-save"}},
                      UsageCase{"LoneSlash", {"/"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With no arguments and no service environment, the frame exits 1 and prints nothing.
TEST_F(FrameEnv, NoArgumentsOutsideTheServiceManagerFailsWithStatus1) {
  const ProcessResult r = run_process(kServer, {}, env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The switch is matched whatever its case and with '/' as well as '-'. -help then reaches the
// server's own parser, which prints its usage on stderr.
TEST_F(FrameEnv, StandaloneInAnyCaseAndWithASlashRunsTheServer) {
  for (const char* word : {"-standalone", "/STANDALONE", "-StandAlone"}) {
    const ProcessResult r = run_process(kServer, {word, "-help"}, env());
    EXPECT_EQ(r.exit_status, 2) << word;  // the server's own usage
    EXPECT_TRUE(contains(r.err, "usage: zentdb6 [options]\n")) << word << r.err;
  }
}

// --- install and remove -----------------------------------------------------------

TEST_F(FrameEnv, InstallWritesAUnitFileAndASecondInstallExits2) {
  // A first install succeeds with status 0 and reports the absolute program path.
  ProcessResult r = run_process(kServer, {"-install"}, env());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  char self[4096];
  const ssize_t n = readlink(kServer.c_str(), self, sizeof self - 1);
  const std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : kServer;
  EXPECT_TRUE(r.out.rfind("QX ZentDB6 successfully installed at /", 0) == 0) << r.out;
  // The blank of the default name appears as \x20 in the unit file's name.
  const std::string unit = read_file(dir_.file("units/QX\\x20ZentDB6.service"));
  EXPECT_TRUE(contains(unit, "\nType=notify\n")) << unit;
  EXPECT_TRUE(contains(unit, "\nEnvironment=\"ZENTRIM_SERVICE_NAME=QX ZentDB6\"\n")) << unit;
  EXPECT_TRUE(contains(unit, "\nExecStart=\"/")) << unit;
  EXPECT_TRUE(contains(unit, "zentdb6\"\n")) << unit;

  // A second install, even with the "/Install" spelling, fails with errno 17 text and status 2,
  // and leaves the unit file byte for byte as it was.
  r = run_process(kServer, {"/Install"}, env());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(r.out.rfind("unable to install QX ZentDB6 at /", 0) == 0) << r.out;
  EXPECT_TRUE(contains(r.out, "zentdb6\n17: File exists\n")) << r.out;
  EXPECT_EQ(read_file(dir_.file("units/QX\\x20ZentDB6.service")), unit);  // left alone
}

// Blanks in an alias become underscores in the unit name, the service name and the event-log
// source, and remove maps its argument the same way.
TEST_F(FrameEnv, AliasWithBlanksIsInstalledAndRemovedWithUnderscores) {
  ProcessResult r = run_process(kServer, {"-install", "my test db"}, env());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  EXPECT_TRUE(r.out.rfind("my_test_db successfully installed at ", 0) == 0) << r.out;
  const std::string unit = read_file(dir_.file("units/my_test_db.service"));
  EXPECT_TRUE(contains(unit, "\nEnvironment=\"ZENTRIM_SERVICE_NAME=my_test_db\"\n")) << unit;
  const std::string source = event_source_dir("my_test_db");
  EXPECT_EQ(read_file(source + "/TypesSupported"), "7\n");
  EXPECT_EQ(read_file(source + "/CategoryCount"), "26\n");
  const std::string program = read_file(source + "/EventMessageFile");
  EXPECT_TRUE(program.rfind("/", 0) == 0 && contains(program, "zentdb6\n")) << program;
  EXPECT_EQ(read_file(source + "/CategoryMessageFile"), program);
  // A stored command line is put under the alias's key so that remove can be seen deleting the
  // whole key.
  store_command_line("-c /x.cfg", "my_test_db");

  r = run_process(kServer, {"-REMOVE", "my test db"}, env());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "my_test_db successfully removed\n");
  struct stat st;
  EXPECT_NE(stat(dir_.file("units/my_test_db.service").c_str(), &st), 0);
  EXPECT_NE(stat(key_dir("my_test_db").c_str(), &st), 0);  // its stored arguments went too
  EXPECT_NE(stat(source.c_str(), &st), 0);                 // and its event-log source

  // A second remove finds nothing to open: status 1 and the errno 2 text.
  r = run_process(kServer, {"-remove", "my test db"}, env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "unable to open my_test_db\n2: No such file or directory\n");
}

// An alias of 40 characters is cut to 31; each refused alias exits 1 with the errno 22 text.
TEST_F(FrameEnv, AliasIsCutTo31CharactersAndBadAliasesAreRefused) {
  ProcessResult r = run_process(kServer, {"-install", std::string(40, 'a')}, env());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.rfind(std::string(31, 'a') + " successfully installed", 0) == 0) << r.out;
  for (const char* bad : {"a/b", "", ".hidden", "50%", "say\"x\""}) {
    r = run_process(kServer, {"-install", bad}, env());
    EXPECT_EQ(r.exit_status, 1) << bad;
    EXPECT_TRUE(contains(r.out, "\n22: Invalid argument\n")) << r.out;
  }
}

TEST_F(FrameEnv, InstallIntoAMissingDirectoryExits1) {
  const ProcessResult r =
      run_process(kServer, {"-install"}, env({"ZENTRIM_UNIT_DIR=" + dir_.file("none")}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(contains(r.out, "\n2: No such file or directory\n")) << r.out;
}

// --- stored command line ---------------------------------------------------------

TEST_F(FrameEnv, StoredCommandLineWithAQuotedPathPassesItAsOneArgument) {
  // The stored line mixes a double-quoted path with a blank, a tab, and a single-quoted path. Both
  // paths must arrive as single arguments: the log lands at the path with a blank, and the error
  // names the full configuration path.
  NotifySocket notify;
  const std::string cfg = dir_.file("with blank/zentdb6.cfg");
  store_command_line("-c \"" + cfg + "\"\t-l '" + dir_.file("server log") + "'\n");
  const ProcessResult r = run_process(kServer, {}, service_env(notify));
  EXPECT_EQ(r.exit_status, 1);  // server_main's status for a configuration stop
  const std::string log = read_file(dir_.file("server log"));
  EXPECT_TRUE(contains(log, "A0: " + cfg + ": No such file or directory\n")) << log;
  EXPECT_TRUE(contains(log, "D0: Fatal configuration problem - terminating\n")) << log;
  // The frame reports READY before the server stops on the missing configuration, then reports the
  // stop.
  EXPECT_TRUE(notify.wait_for("READY=1"));
  EXPECT_TRUE(notify.wait_for("has stopped"));
}

// -standalone with /SAVE stores each argument in double quotes, with a backslash before each
// backslash and each quote, all on one line ended by a newline. The run still goes on to start the
// server, which stops on the missing configuration with status 1.
TEST_F(FrameEnv, SavedArgumentsWithBackslashesAndQuotesComeBackWhole) {
  const std::string cfg = "C:\\Program Files\\QX \"db\"\\zentdb6.cfg";
  const std::string log = dir_.file("saved.log");
  ProcessResult r =
      run_process(kServer, {"-standalone", "/SAVE", "-c", cfg, "-l", log, "-d", "A0D0"}, env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(stored_command_line(),
            "\"-c\" \"C:\\\\Program Files\\\\QX \\\"db\\\"\\\\zentdb6.cfg\" \"-l\" \"" + log +
                "\" \"-d\" \"A0D0\"\n");
  EXPECT_TRUE(contains(read_file(log), "A0: " + cfg + ": No such file or directory\n"));

  // The service run reads the stored arguments back.
  unlink(log.c_str());
  NotifySocket notify;
  r = run_process(kServer, {}, service_env(notify));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(contains(read_file(log), "A0: " + cfg + ": No such file or directory\n"))
      << read_file(log);
}

// -save with nothing after it deletes the stored value, and the server still runs, interactively
// and with no arguments.
TEST_F(FrameEnv, SaveWithoutArgumentsDeletesTheStoredValue) {
  store_command_line("-c /x.cfg");
  const ProcessResult r =
      run_process(kDriver, {"-standalone", "-save"}, env({"DRIVER_RUN=return"}));
  EXPECT_EQ(r.exit_status, 0);
  struct stat st;
  EXPECT_NE(stat((key_dir() + "/CommandLine").c_str(), &st), 0);
  EXPECT_EQ(record(), "interactive=1\natexit\n");  // the server ran with no arguments
}

TEST_F(FrameEnv, SaveLongerThan1024CharactersIsRefused) {
  store_command_line("-c /kept.cfg");
  // Each argument takes its length, two quotes and a blank: 509 + 1 + 509 +
  // 1 + 4 = 1024 characters fit, one more does not.
  const std::string a(507, 'a');
  ProcessResult r =
      run_process(kDriver, {"-standalone", "-save", a, a, "ab"}, env({"DRIVER_RUN=return"}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // 1024 characters, plus the newline that ends the stored line.
  EXPECT_EQ(stored_command_line().size(), 1024u + 1);
  r = run_process(kDriver, {"-standalone", "-save", a, a, "abc"}, env({"DRIVER_RUN=return"}));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "unable to save QX ZentDB6 arguments: longer than 1024 characters\n");
  EXPECT_EQ(stored_command_line().size(), 1024u + 1);  // unchanged
}

// 1100 characters are over the 1024 limit, so the frame stops before the server. atexit is still
// recorded.
TEST_F(FrameEnv, StoredCommandLineTooLongToReadStopsWithStatus1) {
  NotifySocket notify;
  store_command_line(std::string(1100, 'x'));
  const ProcessResult r = run_process(kDriver, {}, service_env(notify));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(record(), "atexit\n");  // the server never ran
}

// --- service runs ---------------------------------------------------------------------

TEST_F(FrameEnv, ServiceRunReportsStatesAndExitsWithTheServersStatus) {
  // The driver returns at once with status 7, and the process exit status is that 7. The reports
  // name the service after ZENTRIM_SERVICE_NAME: two start-up steps that each extend the timeout
  // by 3 seconds, READY with running, and the stopped report with (0) in spite of the status 7.
  NotifySocket notify;
  const ProcessResult r = run_process(kDriver, {},
                                      service_env(notify, {"DRIVER_RUN=return", "DRIVER_STATUS=7",
                                                           "ZENTRIM_SERVICE_NAME=alias.prod"}));
  EXPECT_EQ(r.exit_status, 7);
  ASSERT_TRUE(notify.wait_for("has stopped"));
  const std::vector<std::string> expected = {
      "STATUS=alias.prod is starting (1)\nEXTEND_TIMEOUT_USEC=3000000",
      "STATUS=alias.prod is starting (2)\nEXTEND_TIMEOUT_USEC=3000000",
      "READY=1\nSTATUS=alias.prod is running", "STATUS=alias.prod has stopped (0)"};
  EXPECT_EQ(notify.messages, expected);
  EXPECT_EQ(record(), "interactive=0\natexit\n");
}

TEST_F(FrameEnv, SigtermInServiceModeStopsThroughTheStopLoopWithRetries) {
  NotifySocket notify;
  // The quoted "a b" reaches fake_main as one argument, after "-x".
  store_command_line("-x \"a b\"");
  Process p(
      kDriver, {},
      service_env(notify, {"DRIVER_STOP_AFTER=3", "DRIVER_STOP_WAIT_MS=50", "DRIVER_STATUS=4"}));
  ASSERT_TRUE(notify.wait_for("READY=1"));
  ASSERT_TRUE(eventually([&] { return contains(record(), "running"); }));
  p.send_signal(SIGTERM);
  const ProcessResult r = p.wait();
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(record(), "interactive=0\narg=-x\narg=a b\nrunning\nstop 1\nstop 2\nstop 3\natexit\n");
  // Two attempts time out (a report with the wait hint, then one without),
  // the third ends the server; a last report gives 3 more seconds.
  const std::vector<std::string> expected = {
      "STOPPING=1\nSTATUS=QX ZentDB6 is stopping (1)\nEXTEND_TIMEOUT_USEC=3050000",
      "STOPPING=1\nSTATUS=QX ZentDB6 is stopping (2)",
      "STOPPING=1\nSTATUS=QX ZentDB6 is stopping (3)\nEXTEND_TIMEOUT_USEC=3050000",
      "STOPPING=1\nSTATUS=QX ZentDB6 is stopping (4)",
      "STOPPING=1\nSTATUS=QX ZentDB6 is stopping (5)\nEXTEND_TIMEOUT_USEC=13000000",
      "STOPPING=1\nSTATUS=QX ZentDB6 is stopping (6)\nEXTEND_TIMEOUT_USEC=3000000",
      "STATUS=QX ZentDB6 has stopped (0)"};
  // The extensions are the stop hook's wait plus 3 seconds: 50 ms gives 3050000 µs, and the 10000
  // ms of the ending attempt gives 13000000 µs.
  ASSERT_TRUE(notify.wait_for("has stopped"));
  // Start-up reports come before the stop reports, so only the tail is compared.
  ASSERT_GE(notify.messages.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(notify.messages.end() - static_cast<long>(expected.size()),
                                     notify.messages.end()),
            expected);
}

// SIGTSTP pauses, SIGCONT continues and SIGHUP asks for a state report. DRIVER_LOG makes the
// frame's suspend, resume and stop messages reach a file.
TEST_F(FrameEnv, PauseAndContinueAreCooperativeFlags) {
  NotifySocket notify;
  const std::string log = dir_.file("frame.log");
  Process p(kDriver, {}, service_env(notify, {"DRIVER_LOG=" + log}));
  ASSERT_TRUE(notify.wait_for("READY=1"));
  ASSERT_TRUE(eventually([&] { return contains(record(), "running"); }));
  p.send_signal(SIGTSTP);
  ASSERT_TRUE(notify.wait_for("STATUS=QX ZentDB6 is paused"));
  ASSERT_TRUE(eventually([&] { return contains(record(), "paused"); }));
  p.send_signal(SIGTSTP);  // already paused: the state is reported again
  ASSERT_TRUE(notify.wait_for("STATUS=QX ZentDB6 is paused"));
  p.send_signal(SIGCONT);
  ASSERT_TRUE(notify.wait_for("READY=1\nSTATUS=QX ZentDB6 is running"));
  ASSERT_TRUE(eventually([&] { return contains(record(), "resumed"); }));
  p.send_signal(SIGHUP);  // asks for the state
  ASSERT_TRUE(notify.wait_for("READY=1\nSTATUS=QX ZentDB6 is running"));
  // A stop while paused lets the server go on so that it can shut down.
  p.send_signal(SIGTSTP);
  // The second pause has begun only once a second "paused" follows the first "resumed".
  ASSERT_TRUE(eventually([&] { return contains(record(), "resumed\npaused"); }));
  p.send_signal(SIGTERM);
  const ProcessResult r = p.wait();
  EXPECT_EQ(r.exit_status, 0);
  const std::string rec = record();
  EXPECT_TRUE(contains(rec, "stop 1\n")) << rec;
  // The record ends with the clean-up line, whose seven characters are "atexit\n".
  EXPECT_EQ(rec.substr(rec.size() - 7), "atexit\n") << rec;
  EXPECT_EQ(count(rec, "resumed"), 2u) << rec;  // the second pause ended with the stop
  const std::string text = read_file(log);
  EXPECT_TRUE(contains(text, "D1: QX ZentDB6 has been suspended.\n")) << text;
  EXPECT_TRUE(contains(text, "D1: QX ZentDB6 has been resumed.\n")) << text;
  EXPECT_TRUE(contains(text, "D1: QX ZentDB6 has been stopped.\n")) << text;
}

// --- stand-alone runs --------------------------------------------------------------------

TEST_F(FrameEnv, StandaloneStopWithoutATerminalRetriesOnItsOwn) {
  // Without a terminal, SIGINT starts the stop loop, which repeats attempts on its own; the second
  // attempt ends the server with status 5. "-d *1" passes through to the server as plain
  // arguments.
  Process p(kDriver, {"-standalone", "-d", "*1"},
            env({"DRIVER_STOP_AFTER=2", "DRIVER_STOP_WAIT_MS=50", "DRIVER_STATUS=5"}));
  ASSERT_TRUE(eventually([&] { return contains(record(), "running"); }));
  p.send_signal(SIGINT);
  const ProcessResult r = p.wait();
  EXPECT_EQ(r.exit_status, 5);
  EXPECT_EQ(record(), "interactive=1\narg=-d\narg=*1\nrunning\nstop 1\nstop 2\natexit\n");
  EXPECT_EQ(r.err, "");  // no question without a terminal
}

// Runs the driver stand-alone on a pseudo-terminal, interrupts it and gives
// answer to the stop question.
class TerminalRun : public FrameEnv {
 protected:
  // Forks the driver onto a pseudo-terminal, so that the stop loop has a terminal to ask on. The
  // answer is written once, when the prompt appears. The exit status is -1 when the child did not
  // exit normally.
  ProcessResult run_and_answer(const std::string& answer, const std::string& stop_after) {
    std::vector<std::string> envs =
        env({"DRIVER_STOP_AFTER=" + stop_after, "DRIVER_STOP_WAIT_MS=100"});
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      // putenv adds the strings to the environment inherited from the test process, replacing
      // variables of the same name.
      for (auto& e : envs) putenv(e.data());
      sigset_t none;
      sigemptyset(&none);
      // The child starts with an empty signal mask, whatever the test process had blocked.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execl(kDriver.c_str(), kDriver.c_str(), "-standalone", static_cast<char*>(nullptr));
      _exit(127);
    }
    ProcessResult r;
    EXPECT_TRUE(eventually([&] { return contains(record(), "running"); }));
    kill(pid, SIGINT);
    bool answered = false;
    // Reads all output until 10 seconds pass in silence or a read returns nothing or fails, as
    // happens once the child is gone.
    for (;;) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n));
      if (!answered && contains(r.out, "[R]etry or [C]ancel? ")) {
        EXPECT_EQ(write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        answered = true;
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
};

// STOP_AFTER=0 means no attempt ends the server, so the question comes. "c" ends the process with
// status 3 and skips the clean-up hook.
TEST_F(TerminalRun, CancelEndsTheProcessWithoutCleanUp) {
  const ProcessResult r = run_and_answer("c\n", "0");
  EXPECT_TRUE(contains(r.out,
                       "QX ZentDB6:\r\nThe service did not yet succeed to shutdown.\r\n"
                       "Choose Retry to continue waiting,\r\n"
                       "or choose Cancel to shutdown immediately.\r\n[R]etry or [C]ancel? "))
      << r.out;
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(record(), "interactive=1\nrunning\nstop 1\n");  // no clean-up while it runs
}

// A leading blank before "r" is accepted. The retry makes a second attempt, which ends the server
// (STOP_AFTER=2), so the exit status is 0 and the clean-up hook runs.
TEST_F(TerminalRun, RetryAsksTheServerAgain) {
  const ProcessResult r = run_and_answer(" r\n", "2");
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(record(), "interactive=1\nrunning\nstop 1\nstop 2\natexit\n");
}

// --- the real server in service mode ----------------------------------------------

// zentdb6 started as the service manager starts it, on a fixture volume
// set, its stored arguments naming the configuration and a log file.
class RealService : public FrameEnv {
 protected:
  // Writes a configuration on a free port with fixture volumes, stores the arguments that name it,
  // the log and the flags, and starts zentdb6 with no arguments in the service environment. It
  // returns once both READY and the server's active line appear.
  void start(const std::string& flags) {
    port_ = testsupport::free_tcp_port();
    ASSERT_GT(port_, 0);
    const std::string cfg = dir_.file("zentdb6.cfg");
    dir_.write("zentdb6.cfg", "[Server]\nService = " + std::to_string(port_) + "\n[Volumes]\n" +
                                  testsupport::write_server_volumes(dir_.file("root.vol")));
    store_command_line("-c " + cfg + " -l " + log_path() + " -d " + flags);
    server_ = std::make_unique<Process>(kServer, std::vector<std::string>{}, service_env(notify_));
    ASSERT_TRUE(notify_.wait_for("READY=1"));
    ASSERT_TRUE(eventually([&] { return contains(log(), "database server active"); })) << log();
  }
  std::string log_path() const { return dir_.file("server.log"); }
  std::string log() const { return read_file(log_path()); }
  bool open_session(ZentClient& c) {
    return c.connect(static_cast<uint16_t>(port_)) && c.handshake();
  }
  // Pauses the server and waits until its server thread is held for the
  // given time: a connection wakes the idle task, which then stays at the
  // pause point (or, had it just passed it, the next timer tick does).
  void pause_until_held(size_t times) {
    server_->send_signal(SIGTSTP);
    ASSERT_TRUE(notify_.wait_for("STATUS=QX ZentDB6 is paused"));
    // poke only wakes the idle task; it closes when it goes out of scope.
    ZentClient poke;
    ASSERT_TRUE(poke.connect(static_cast<uint16_t>(port_)));
    ASSERT_TRUE(eventually([&] { return count(log(), kHeld) == times; })) << log();
  }

  static constexpr const char* kHeld = "D2: QX ZentDB6 paused - waiting for continue\n";
  NotifySocket notify_;
  int port_ = -1;
  std::unique_ptr<Process> server_;
};

TEST_F(RealService, StopsOnSigtermThroughTheFramesStopRequest) {
  ASSERT_NO_FATAL_FAILURE(start("D1T1"));
  server_->send_signal(SIGTERM);
  const ProcessResult r = server_->wait();
  EXPECT_EQ(r.exit_status, 0);
  const std::string text = log();
  EXPECT_TRUE(contains(text, "D1: Server shutdown requested ...\n")) << text;
  EXPECT_TRUE(contains(text, "D1: QX Zentrim data base server terminated\n")) << text;
  EXPECT_TRUE(contains(text, "D1: QX ZentDB6 has been stopped.\n")) << text;
  EXPECT_TRUE(notify_.wait_for("STOPPING=1"));
  EXPECT_TRUE(notify_.wait_for("has stopped (0)"));
}

TEST_F(RealService, PausedServerAnswersAfterContinueAndStopsInOrderWhenPaused) {
  // D2 lets the hold and continue lines, logged as D2, appear in the log.
  ASSERT_NO_FATAL_FAILURE(start("D2T1"));
  ZentClient c;
  ASSERT_TRUE(open_session(c));
  ASSERT_TRUE(c.noop(1));

  ASSERT_NO_FATAL_FAILURE(pause_until_held(1));
  // A class-1 no-op with id 2, sent while the server thread is held; no reply may come within 300
  // ms.
  ASSERT_TRUE(c.send_frame(testsupport::encode_request(2, 1)));
  testsupport::Bytes reply;
  EXPECT_EQ(c.recv_frame(&reply, 300), -1) << "answered while paused";
  server_->send_signal(SIGCONT);
  ASSERT_TRUE(notify_.wait_for("READY=1\nSTATUS=QX ZentDB6 is running"));
  ASSERT_EQ(c.recv_frame(&reply), 1);
  // After the continue, the held request's reply arrives: id 2 and a zero word, little-endian.
  EXPECT_EQ(reply, testsupport::PayloadWriter(false).u16(2).u16(0).bytes());
  EXPECT_TRUE(c.noop(3));

  // A stop while paused: the server goes on and shuts down in order.
  ASSERT_NO_FATAL_FAILURE(pause_until_held(2));
  server_->send_signal(SIGTERM);
  const ProcessResult r = server_->wait();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(notify_.wait_for("has stopped (0)"));
  // The server thread's lines may come before or after the frame's own.
  testsupport::expect_in_order(
      log(), {"D1: QX ZentDB6 has been suspended.\n", "D1: QX ZentDB6 has been resumed.\n",
              "D1: QX ZentDB6 has been suspended.\n", "D1: Server shutdown requested ...\n",
              "T1: Starting server shutdown ...\n", "D1: QX Zentrim data base server terminated\n",
              "D1: QX ZentDB6 has been stopped.\n"});
  // Held twice, let go twice: by the continue, then by the stop.
  EXPECT_EQ(count(log(), "D2: QX ZentDB6 continues\n"), 2u) << log();
}

// Holds the frame's thread (the process's main thread) still while signals
// are sent, so that it reads them in one batch once it goes on.
class FrameThreadHold {
 public:
  // PTRACE_SEIZE attaches to the thread whose id equals pid, the main thread, and PTRACE_INTERRUPT
  // stops it; waitpid with __WALL waits for that stop. held_ is true only if every step succeeds.
  explicit FrameThreadHold(pid_t pid) : pid_(pid) {
    seized_ = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
    int status = 0;
    held_ = seized_ && ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 &&
            waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status);
  }
  ~FrameThreadHold() {
    // Detaching lets the held thread run again and read the signals sent meanwhile.
    if (seized_) ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  }
  FrameThreadHold(const FrameThreadHold&) = delete;
  FrameThreadHold& operator=(const FrameThreadHold&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_;
  bool seized_ = false;
  bool held_ = false;
};

TEST_F(RealService, APauseThatFollowsAStopInOneBatchIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start("D1T1"));
  {
    FrameThreadHold hold(server_->pid());
    if (!hold.held()) GTEST_SKIP() << "this system does not let the test trace its child";
    // Pending signals are read lowest number first: SIGTERM, then SIGTSTP.
    server_->send_signal(SIGTERM);
    server_->send_signal(SIGTSTP);
  }
  // Held at the pause point, the server could not stop, and every stop
  // attempt would wait 30 seconds in vain.
  const ProcessResult r = server_->wait(20000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  // No suspension is logged: the pause that arrived after the stop was refused.
  EXPECT_FALSE(contains(log(), "has been suspended")) << log();
  EXPECT_TRUE(contains(log(), "D1: QX ZentDB6 has been stopped.\n")) << log();
}

}  // namespace
