// The session daemon's protocol with a real account: logon through PAM,
// the requests that need a logon, the start of zentcore as the user, and
// the file services beneath a share. Each test makes a throwaway account
// and so needs root (CI runs as root); elsewhere it is skipped, saying so.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.h"
#include "support/logon_cipher.h"
#include "support/process_runner.h"
#include "support/throwaway_account.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PayloadWriter;
using testsupport::ProcessResult;
using testsupport::ZentsdEntry;
using testsupport::ZentsdReply;

// Each test runs against the throwaway account held in account_; the helpers below write the user
// and share files under the fixture's directory and hand files to that account, so a handler that
// has become the user can still read and write them.
class Logon : public testsupport::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    // The base fixture's setup runs first; when the account could not be made, the test stops here
    // as skipped and shows the account's reason.
    if (!account_.ok()) GTEST_SKIP() << account_.why();
  }
  // A user file whose user "tester" logs on as the throwaway account.
  void users(const std::string& text) { write("etc/zentsd.user", text); }
  // The section names the account by UID, so a logon as tester goes through PAM with the account's
  // own password.
  void standard_users() { users("[tester]\nUID = " + account_.name() + "\n"); }
  // A share DATA owned by the account.
  void share() {
    fs::create_directories(path("data"));
    // The share's root belongs to the account because after a logon the handler works with the
    // user's rights only; the Path written below ends in a slash.
    chown(path("data").c_str(), account_.uid(), account_.gid());
    write("etc/zentsd.share", "[data]\nPath = " + path("data") + "/\nComment = test data\n");
  }
  // Gives an existing file or directory under the fixture to the account and sets its permission
  // bits, 0644 unless a mode is passed.
  void own(const std::string& rel, mode_t mode = 0644) {
    chown(path(rel).c_str(), account_.uid(), account_.gid());
    chmod(path(rel).c_str(), mode);
  }
  // Starts the daemon, does the start-up exchange and logs on as tester; on a refused logon it
  // records a failure with the reply's text and the stderr that finish() collects, so callers wrap
  // it in ASSERT_TRUE.
  bool logged_on() {
    if (!start() || !startup()) return false;
    const ZentsdReply r = client_.logon("tester", account_.password());
    if (r.status == 0) return true;
    ADD_FAILURE() << "logon: " << r.text << "\n" << finish().err;
    return false;
  }
  testsupport::ThrowawayAccount account_;
};

// The user file maps viaprofile to an account through the staff section, while selfish names
// itself as profile and lost names a section that does not exist; both of these fail with the
// bad-password text, not the unknown-id text.
TEST_F(Logon, LogonRows) {
  users("[tester]\nUID = " + account_.name() + "\n[viaprofile]\nProfile = staff\n[staff]\nUID = " +
        account_.name() + "\n[selfish]\nProfile = selfish\n[lost]\nProfile = nowhere\n");
  const std::string right = account_.password();
  const struct {
    const char* what;
    const char* user;
    std::string password;
    int status;
    const char* text;
  } rows[] = {
      {"unknown id", "nobody", right, 2, "Authorization failed: Unknown user id"},
      {"wrong password", "tester", "wrong", 2, "Logon failure: unknown user name or bad password."},
      {"right password", "tester", right, 0, ""},
      {"id in another case", "TESTER", right, 0, ""},
      {"account from a profile", "viaprofile", right, 0, ""},
      {"a profile naming the user itself gives nothing", "selfish", right, 2,
       "Logon failure: unknown user name or bad password."},
      {"a profile naming no section gives nothing", "lost", right, 2,
       "Logon failure: unknown user name or bad password."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own daemon start, start-up exchange and finish.
    ASSERT_TRUE(start());
    ASSERT_TRUE(startup());
    const ZentsdReply r = client_.logon(row.user, row.password);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.text, row.text);
    finish();
  }
}

TEST_F(Logon, DefaultSectionThenConfiguredAccount) {
  // No UID and no Profile: the section "default" gives the account; the
  // configured DefaultUID applies only when no profile gives one.
  users("[plain]\nName = Plain\n[default]\nUID = " + account_.name() + "\n");
  // This DefaultUID names no account, so a successful logon here can only come from the default
  // section.
  config_extra = "DefaultUID = nosuchaccount\n";
  ASSERT_TRUE(start());
  ASSERT_TRUE(startup());
  EXPECT_EQ(client_.logon("plain", account_.password()).status, 0);
  finish();

  users("[plain]\nName = Plain\n");
  // Without a default section, the configured DefaultUID is the only place the account can come
  // from.
  config_extra = "DefaultUID = " + account_.name() + "\n";
  ASSERT_TRUE(start());
  ASSERT_TRUE(startup());
  EXPECT_EQ(client_.logon("plain", account_.password()).status, 0);
  finish();
}

TEST_F(Logon, DomainAccountGoesToPamWhole) {
  // The doubled backslash in the source is one backslash, so the UID reads CORP\name; it is handed
  // to PAM as one name, no such account exists, and the whole name shows in the log.
  users("[tester]\nUID = CORP\\" + account_.name() + "\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(startup());
  EXPECT_EQ(client_.logon("tester", account_.password()).status, 2);
  const ProcessResult done = finish();
  EXPECT_NE(done.err.find("User CORP\\" + account_.name() + " failed to logon at"),
            std::string::npos)
      << done.err;
  EXPECT_NE(done.err.find("errno 1326: Logon failure: unknown user name or bad password."),
            std::string::npos);
}

// Once logged on, the codes that answer "Sorry, you are not authorized" before a logon reach their
// own handlers, each of which answers status 2 with its own text.
TEST_F(Logon, RequestsAfterLogon) {
  standard_users();
  ASSERT_TRUE(logged_on());
  const struct {
    testsupport::Bytes request;
    const char* text;
  } rows[] = {
      {testsupport::req_plain(1), "ProtocolRegister::Execute - not available yet"},
      {testsupport::req_string(11, "x"), "ProtocolAuthZentd::Execute - not available yet"},
      {PayloadWriter(true).raw(testsupport::req_start(21, "", {}, {})).str("x").bytes(),
       "ProtocolDlgSrv::Execute - not implemented yet"},
      {PayloadWriter(true).u16(22).str("cmd").u16(0).u16(0).str("x").bytes(),
       "ProtocolRExec::Execute - not implemented yet"},
      {testsupport::req_string(30, "topic"), "ProtocolDDE::Execute - not implemented yet"},
      {testsupport::req_plain(40), "ProtocolHostList::Execute - not implemented yet"},
      {PayloadWriter(true).u16(41).u32(7).bytes(), "ProtocolPsList::Execute - not implemented yet"},
      {PayloadWriter(true).u16(50).u32(1).u32(2).bytes(),
       "ProtocolAttach::Execute - not implemented yet"},
      {testsupport::req_string(62, "DATA/x"), "FileStat - not implemented yet"},
  };
  for (const auto& row : rows) {
    const ZentsdReply r = client_.call(row.request);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.text, row.text);
  }
  // The limit is 0x100000 now: a 300-byte no-op is served.
  testsupport::Bytes big = testsupport::req_plain(0);
  // 300 bytes is over the 256-byte limit that holds before a logon, as
  // FailedSecondLogonLeavesNoAuthorization shows.
  big.resize(300, 'x');
  EXPECT_EQ(client_.call(big).status, 0);
  finish();
}

// A report of the stand-in zentcore, read after the start's reply.
std::string zentcore_report(testsupport::ZentsdClient& client) {
  // One byte 'g' to the program started on this connection releases its report; everything is then
  // read until the peer closes or recv fails, so the call blocks until then, and an empty string
  // comes back when the byte cannot be sent.
  const char go = 'g';
  if (!client.send_raw(&go, 1)) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The start request gives a working directory, two arguments and four variables: "=ignored" has no
// name and "noequals" no '=', so neither reaches the program, and "path=/custom" takes the place
// of PATH although the case differs.
TEST_F(Logon, StartRunsZentcoreAsTheUserWithOnlyItsDescriptors) {
  standard_users();
  fs::create_directories(path("work"));
  // Owned by the account with mode 0700, so only the user can enter it, and a report of it as cwd
  // shows the program runs as the user.
  own("work", 0700);
  ASSERT_TRUE(logged_on());
  const ZentsdReply r =
      client_.call(testsupport::req_start(20, path("work"), {"one", "two words"},
                                          {"ZT_NEW=1", "path=/custom", "=ignored", "noequals"}));
  ASSERT_EQ(r.got, 1);
  ASSERT_EQ(r.status, 0) << r.text;
  const std::string report = zentcore_report(client_);
  const std::string u = std::to_string(account_.uid());
  const std::string g = std::to_string(account_.gid());
  // All three user ids and all three group ids the report lists must be the account's.
  EXPECT_NE(report.find("uids=" + u + "," + u + "," + u + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("gids=" + g + "," + g + "," + g + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find(std::to_string(account_.extra_gid())), std::string::npos) << report;
  EXPECT_NE(report.find("setuid0=-1,1\n"), std::string::npos) << "root cannot be taken back";
  EXPECT_NE(report.find("cwd=" + path("work") + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("argv=" + path("bin") + "/zentcore\nargv=one\nargv=two words\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("env=ZT_NEW=1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("env=path=/custom\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("env=PATH="), std::string::npos) << "replaced without regard to case";
  EXPECT_EQ(report.find("ignored"), std::string::npos);
  EXPECT_EQ(report.find("noequals"), std::string::npos);
  // The account's variables and the client's, nothing of the daemon's own.
  std::vector<std::string> env;
  // Collects the value of every env= line. Example: in "a\nenv=X\nenv=Y\n" the first find gives 2,
  // which is not a newline, so the value starts at 6 ("X"); the next find of "\nenv=" from 3 gives
  // 7, so the value starts at 12 ("Y").
  for (size_t at = report.find("env="); at != std::string::npos;
       at = report.find("\nenv=", at + 1)) {
    const size_t from = report[at] == '\n' ? at + 5 : at + 4;
    env.push_back(report.substr(from, report.find('\n', from) - from));
  }
  // Sorting makes the comparison independent of the order the program printed its variables in.
  std::sort(env.begin(), env.end());
  // The four login variables carry the throwaway account's values and the last two come from the
  // client; any variable of the daemon's own would make the lists differ.
  const std::vector<std::string> want = {"HOME=/nonexistent",
                                         "LOGNAME=" + account_.name(),
                                         "SHELL=/usr/sbin/nologin",
                                         "USER=" + account_.name(),
                                         "ZT_NEW=1",
                                         "path=/custom"};
  EXPECT_EQ(env, want) << report;
  EXPECT_NE(report.find("stdio=/dev/null,/dev/null,/dev/null\n"), std::string::npos)
      << "its output is its own, not the daemon's log\n"
      << report;
  // sock= gives the connection's descriptor number inside the program; fds must list exactly 0, 1,
  // 2 and that number, so no other descriptor of the daemon is inherited.
  const size_t sock_at = report.find("sock=");
  ASSERT_NE(sock_at, std::string::npos);
  const std::string sock = report.substr(sock_at + 5, report.find('\n', sock_at) - sock_at - 5);
  EXPECT_NE(report.find("fds=0,1,2," + sock + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("blocked=0\nhandled=0\n"), std::string::npos) << report;
  const ProcessResult done = finish();
  EXPECT_EQ(done.exit_status, 0) << done.err;
  // The daemon logs the command line with each word in double quotes, the program's full path
  // first.
  EXPECT_NE(done.err.find("command=\"" + path("bin") + "/zentcore\" \"one\" \"two words\""),
            std::string::npos)
      << done.err;
  EXPECT_NE(done.err.find("zentcore process id = "), std::string::npos);
}

// The words of a line "Name:\t..." of /proc/pid/status, one blank between.
std::string proc_status(pid_t pid, const std::string& name) {
  // The search includes the leading newline, so a name matches only at a line start, and an absent
  // line gives "?". The value starts after the newline, name and colon (name.size() + 2) and runs
  // to the next newline; "Uid:\t1001\t1001\t1001\t1001" gives "1001 1001 1001 1001".
  const std::string status = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "?";
  std::istringstream in(
      status.substr(at + name.size() + 2, status.find('\n', at + 1) - at - name.size() - 2));
  std::string out, word;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The effective uid in /proc/pid/status.
long effective_uid(pid_t pid) {
  // The second Uid field is the effective id; when proc_status gives "?" nothing parses and -1
  // comes back.
  std::istringstream in(proc_status(pid, "Uid"));
  long real = -1, effective = -1;
  in >> real >> effective;
  return effective;
}

// handler_ is the pid of the connection's handler process, whose /proc status is read before and
// after the logon.
TEST_F(Logon, HandlerIsTheUserForGoodOnceLoggedOn) {
  standard_users();
  share();
  ASSERT_TRUE(start());
  ASSERT_TRUE(startup());
  EXPECT_EQ(proc_status(handler_, "Uid"), "0 0 0 0") << "root until a logon";
  ASSERT_EQ(client_.logon("tester", account_.password()).status, 0);
  const std::string u = std::to_string(account_.uid());
  const std::string g = std::to_string(account_.gid());
  // The four Uid fields are the real, effective, saved and filesystem ids, and all four must be
  // the account's after the logon.
  EXPECT_EQ(proc_status(handler_, "Uid"), u + " " + u + " " + u + " " + u);
  EXPECT_EQ(proc_status(handler_, "Gid"), g + " " + g + " " + g + " " + g);
  // The supplementary groups must be exactly the account's primary and extra group, in any order.
  std::istringstream groups(proc_status(handler_, "Groups"));
  std::vector<gid_t> got{std::istream_iterator<gid_t>(groups), std::istream_iterator<gid_t>()};
  std::sort(got.begin(), got.end());
  std::vector<gid_t> want{account_.gid(), account_.extra_gid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Every capability set must be empty.
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(proc_status(handler_, set), "0000000000000000") << set;
  EXPECT_EQ(proc_status(handler_, "NoNewPrivs"), "0") << "zentcore may still run set-uid programs";
  EXPECT_EQ(client_.call(testsupport::req_plain(60)).status, 0) << "still serves the user";

  // Another logon would need root again: refused, and the first one ended.
  const ZentsdReply r = client_.logon("tester", account_.password());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.text, "A required privilege is not held by the client.");
  EXPECT_EQ(client_.call(testsupport::req_plain(60)).text, "Sorry, you are not authorized");
  EXPECT_EQ(client_.call(testsupport::req_start(20, "", {}, {})).text,
            "Sorry, you are not authorized");
  const ProcessResult done = finish();
  EXPECT_EQ(done.exit_status, 0);
  EXPECT_NE(done.err.find("errno 1314: A required privilege is not held by the client."),
            std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find("Unable to return"), std::string::npos) << done.err;
}

TEST_F(Logon, StartHandsTheEntryToZentcoreUntilItEnds) {
  standard_users();
  ASSERT_TRUE(logged_on());
  // Waits until the daemon's log names this handler with the user and its account before sending
  // the start.
  ASSERT_TRUE(daemon_.wait_for("Child process " + std::to_string(handler_) +
                               " logged on: user tester, account " + account_.name()));
  ASSERT_EQ(client_.call(testsupport::req_start(20, "", {}, {})).status, 0);
  // After the start the handler itself exits with status 0 and leaves the connection to zentcore.
  ASSERT_EQ(daemon_.reaped_status(handler_), 0);  // the handler has ended
  const std::string log = daemon_.log();
  const size_t at = log.find("zentcore process id = ");
  ASSERT_NE(at, std::string::npos) << log;
  // 22 is the length of "zentcore process id = ", so atoi reads the pid written right after it.
  const pid_t zentcore = atoi(log.c_str() + at + 22);
  EXPECT_NE(log.find("Replaced handle "), std::string::npos) << log;
  const std::string removed = "Removed child process " + std::to_string(zentcore);
  // While zentcore still runs, no removal of it is logged and it is the daemon's only child.
  EXPECT_EQ(log.find(removed), std::string::npos) << "watched while it runs";
  EXPECT_EQ(testsupport::children_of(daemon_.pid()).size(), 1u)
      << "zentcore came back to the daemon";
  // The report byte lets the program end; only then is its removal logged, it is reaped with
  // status 0, and none of its output shows in the daemon's log.
  EXPECT_NE(zentcore_report(client_).find("end"), std::string::npos);
  EXPECT_TRUE(daemon_.wait_for(removed));
  EXPECT_EQ(daemon_.log().find("RAW LINE FROM ZENTCORE"), std::string::npos)
      << "zentcore cannot write the log";
  EXPECT_EQ(daemon_.reaped_status(zentcore), 0) << "reaped by the daemon";
  EXPECT_TRUE(testsupport::children_of(daemon_.pid()).empty());
}

TEST_F(Logon, ServingInTheListeningProcessGoesBackToItsOwnIdentity) {
  standard_users();
  // With -f, the daemon's own pid takes the account's uid after the logon, so the connection is
  // served in the listening process.
  daemon_extra = {"-f"};
  ASSERT_TRUE(logged_on());
  EXPECT_EQ(effective_uid(daemon_.pid()), static_cast<long>(account_.uid()));
  finish();
  // Back to its own identity before the next accept.
  ASSERT_TRUE(start());
  // A finished start-up on the new connection means the daemon has accepted again, so the uid read
  // next is the one it went back to.
  ASSERT_TRUE(startup());  // accepted, so the first connection is done
  EXPECT_EQ(effective_uid(daemon_.pid()), 0);
  // The new connection starts with no authorization; nothing of the earlier logon carries over.
  EXPECT_EQ(client_.call(testsupport::req_plain(60)).text, "Sorry, you are not authorized");
  finish();
  EXPECT_EQ(daemon_.stop().exit_status, 0);
}

TEST_F(Logon, StartInTheBinDirectoryAndFailedStarts) {
  standard_users();
  ASSERT_TRUE(logged_on());
  // An empty working directory gives the bin directory, and the program gets a default PATH.
  ASSERT_EQ(client_.call(testsupport::req_start(20, "", {}, {})).status, 0);
  const std::string report = zentcore_report(client_);
  EXPECT_NE(report.find("cwd=" + path("bin") + "\n"), std::string::npos);
  EXPECT_NE(report.find("env=PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << report;
  finish();

  // A working directory the user may not enter: an error, and the handler
  // exits with status 1.
  fs::create_directories(path("closed"));
  // Created by root with mode 0700, so the account may not enter it.
  chmod(path("closed").c_str(), 0700);
  // Each failing case gets a new daemon and logon, because a failed start ends the handler with
  // status 1.
  ASSERT_TRUE(logged_on());
  ZentsdReply r = client_.call(testsupport::req_start(20, path("closed"), {}, {}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.text, "Permission denied");
  ProcessResult done = finish();
  EXPECT_EQ(done.exit_status, 1);
  EXPECT_NE(done.err.find("Unable to start zentcore, errno 13: Permission denied"),
            std::string::npos)
      << done.err;

  // No program in the bin directory.
  fs::remove(path("bin/zentcore"));
  // Without the program file, the start answers with ENOENT's text and the handler again exits
  // with status 1.
  ASSERT_TRUE(logged_on());
  r = client_.call(testsupport::req_start(20, "", {}, {}));
  EXPECT_EQ(r.text, "No such file or directory");
  done = finish();
  EXPECT_EQ(done.exit_status, 1);
}

TEST_F(Logon, DebugStartPassesTheSocketAndSendsNoReply) {
  standard_users();
  ASSERT_TRUE(logged_on());
  // send_frame rather than call: a debug start sends no reply, so the next bytes read are the
  // program's report.
  ASSERT_TRUE(client_.send_frame(testsupport::req_start(51, "", {"x"}, {})));
  const std::string report = zentcore_report(client_);
  const size_t sock_at = report.find("sock=");
  ASSERT_NE(sock_at, std::string::npos) << report;
  const std::string sock = report.substr(sock_at + 5, report.find('\n', sock_at) - sock_at - 5);
  // The program gets -rfd and the socket's descriptor number ahead of the client's own arguments.
  EXPECT_NE(report.find("argv=-rfd\nargv=" + sock + "\nargv=x\n"), std::string::npos) << report;
  const ProcessResult done = finish();
  EXPECT_NE(done.err.find("Debug process id = "), std::string::npos) << done.err;
}

TEST_F(Logon, FailedSecondLogonLeavesNoAuthorization) {
  standard_users();
  ASSERT_TRUE(logged_on());
  // A failed logon after a successful one takes the earlier authorization away.
  EXPECT_EQ(client_.logon("tester", "wrong").status, 2);
  EXPECT_EQ(client_.call(testsupport::req_start(20, "", {}, {})).text,
            "Sorry, you are not authorized");
  EXPECT_EQ(client_.call(testsupport::req_plain(60)).text, "Sorry, you are not authorized");
  testsupport::Bytes big = testsupport::req_plain(0);
  big.resize(300, 'x');
  // 300 bytes is over 256, so the connection ends without a reply.
  EXPECT_EQ(client_.call(big).got, 0) << "the receive limit is back to 256";
  const ProcessResult done = finish();
  // No program was started on this connection.
  EXPECT_EQ(done.err.find("zentcore process id"), std::string::npos);
}

TEST_F(Logon, ShareListAndListings) {
  standard_users();
  share();
  fs::create_directories(path("data/sub/deeper"));
  fs::create_directories(path("data/leaf"));
  write("data/Readme.TXT", "hello");
  write("data/run.exe", "MZ");
  write("data/.hidden", "h");
  write("data/locked.txt", "l");
  write("data/huge.bin", "");
  // 5 << 30 is 5 GiB; truncate makes it a sparse file that takes no disk space.
  ASSERT_EQ(truncate(path("data/huge.bin").c_str(), 5LL << 30), 0);  // sparse: 5 GiB
  own("data/huge.bin");
  // Directories get 0755 and files 0644, all owned by the account; locked.txt then gets 0444.
  for (const char* f : {"data/sub", "data/sub/deeper", "data/leaf", "data/Readme.TXT",
                        "data/run.exe", "data/.hidden"})
    own(f, fs::is_directory(path(f)) ? 0755 : 0644);
  own("data/locked.txt", 0444);
  // The share file adds GONE, whose path does not exist, and FILE, whose path is a regular file;
  // the share list holds DATA alone.
  write("etc/zentsd.share", "[data]\nPath = " + path("data") +
                                "/\nComment = test data\n[gone]\nPath = " + path("missing") +
                                "\n[file]\nPath = " + path("data/run.exe") + "\n");
  ASSERT_TRUE(logged_on());

  std::vector<ZentsdEntry> e;
  ASSERT_TRUE(testsupport::zentsd_entries(client_.call(testsupport::req_plain(60)), &e));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, 2);
  EXPECT_EQ(e[0].name, "DATA");
  EXPECT_EQ(e[0].comment, "test data");
  // 0x4000 is the POSIX directory type and 0x100, 0x80 and 0x40 are the owner's read, write and
  // execute bits; the share also has 0x1000000, which sub has below and leaf has not.
  EXPECT_EQ(e[0].mode, 0x1004000u + 0x100 + 0x80 + 0x40);

  // Lists DATA with a pattern and a command and keys the entries by name; the keys used below show
  // that names come back in lower case.
  auto listing = [&](const std::string& pattern, uint16_t cmd) {
    std::vector<ZentsdEntry> out;
    EXPECT_TRUE(testsupport::zentsd_entries(
        client_.call(testsupport::req_filelist("DATA", pattern, cmd)), &out));
    std::map<std::string, ZentsdEntry> by_name;
    for (const ZentsdEntry& x : out) by_name[x.name] = x;
    return by_name;
  };
  auto all = listing("*.*", 0);
  ASSERT_EQ(all.size(), 6u);  // no ".", "..", nor the hidden file
  // 5 GiB is 5368709120; cut to 32 bits it would read 1073741824, so the expected 0xffffffff shows
  // that the size is capped.
  EXPECT_EQ(all["huge.bin"].size, 0xffffffffu) << "a size beyond 32 bits is not cut";
  EXPECT_EQ(all["sub"].mode, 0x1004000u + 0x180);
  EXPECT_EQ(all["leaf"].mode, 0x4000u + 0x180);
  EXPECT_EQ(all["readme.txt"].mode, 0x8000u + 0x180);
  EXPECT_EQ(all["readme.txt"].size, 5u);
  // run.exe is 0644 on disk, yet it is reported with the owner's execute bit 0x40.
  EXPECT_EQ(all["run.exe"].mode, 0x8000u + 0x180 + 0x40);
  // Mode 0444 leaves only the owner's read bit, 0x100.
  EXPECT_EQ(all["locked.txt"].mode, 0x8000u + 0x100);
  EXPECT_EQ(all["sub"].size, 0u);
  // Command 1 gives four files: Readme.TXT, run.exe, locked.txt and huge.bin.
  EXPECT_EQ(listing("*", 1).size(), 4u) << "files only";
  // Command 2 gives the two directories, sub and leaf; an empty pattern matches every name.
  EXPECT_EQ(listing("", 2).size(), 2u) << "directories only";
  // Only Readme.TXT matches, so the pattern ignores case.
  EXPECT_EQ(listing("R*.t?t", 0).size(), 1u);
  const ProcessResult done = finish();
  // The share with a bad path is reported in the log, not to the client.
  EXPECT_NE(done.err.find("Share \"GONE\" has invalid path"), std::string::npos) << done.err;
}

TEST_F(Logon, LoadAndSave) {
  standard_users();
  share();
  write("data/Old.txt", "old contents");
  own("data/Old.txt", 0640);
  ASSERT_TRUE(logged_on());
  // Code 70 loads a file; the lower-case name finds Old.txt, so the lookup ignores case.
  ZentsdReply r = client_.call(testsupport::req_string(70, "DATA/old.txt"));
  ASSERT_EQ(r.status, 0) << r.text;
  testsupport::PayloadReader in = testsupport::zentsd_reader(r.payload);
  EXPECT_EQ(in.object(), "old contents");

  // The rows run in order on one connection: the first replaces Old.txt, so later rows read "new"
  // there, and OLD.TXT then names that file in another case, so mode 1 refuses it; file is nullptr
  // where nothing is read back.
  const struct {
    const char* what;
    const char* path;
    uint8_t mode;
    const char* text;  // "" success
    const char* file;  // the file's contents afterwards
  } rows[] = {
      {"mode 0 replaces", "DATA/old.txt", 0, "", "new"},
      {"mode 1 refuses an existing name", "DATA/OLD.TXT", 1, "File exists", "new"},
      {"mode 1 creates", "DATA/fresh.txt", 1, "", "new"},
      {"mode 2 is refused", "DATA/other.txt", 2, "Bad mode value", nullptr},
      {"a directory below that does not exist", "DATA/none/x.txt", 0, "No such file or directory",
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    r = client_.call(testsupport::req_filesave(row.path, row.mode, "new"));
    // An empty expected text means status 0, and any other text means status 2.
    EXPECT_EQ(r.status, row.text[0] == '\0' ? 0 : 2);
    EXPECT_EQ(r.text, row.text);
    if (row.file != nullptr) {
      r = client_.call(testsupport::req_string(70, row.path));
      testsupport::PayloadReader got = testsupport::zentsd_reader(r.payload);
      EXPECT_EQ(got.object(), row.file);
    }
  }
  struct stat st;
  ASSERT_EQ(stat(path("data/Old.txt").c_str(), &st), 0);
  // The replaced file kept mode 0640 and the account as its owner.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced file keeps its permissions";
  EXPECT_EQ(st.st_uid, account_.uid());
  ASSERT_EQ(stat(path("data/fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account_.uid()) << "written as the user";
  finish();
}

TEST_F(Logon, UserRightsAndTraversal) {
  standard_users();
  share();
  write("data/rootonly.txt", "secret");
  // Left owned by root with mode 0600, so the handler, now the user, may not read it.
  chmod(path("data/rootonly.txt").c_str(), 0600);
  write("outside.txt", "outside");
  // link-out points outside the share; link-in is a relative link to sub inside it.
  symlink(path("outside.txt").c_str(), path("data/link-out").c_str());
  symlink("sub", path("data/link-in").c_str());
  fs::create_directories(path("data/sub"));
  write("data/sub/in.txt", "inside");
  // A FIFO is not a regular file, and loading it gives EINVAL's text.
  mkfifo(path("data/fifo").c_str(), 0666);
  write("data/big.bin", std::string(2048, 'b'));
  // A maxFileSize of 1024 is below big.bin's 2048 bytes.
  config_extra = "maxFileSize = 1024\n";
  ASSERT_TRUE(logged_on());
  // Paths whose .. leads out of the share, with forward slashes or backslashes, through a link
  // that points outside, or under an unknown share, all give "Illegal path"; a link that stays
  // inside is followed.
  const struct {
    const char* path;
    const char* text;  // "" success
  } rows[] = {
      {"DATA/../../etc/shadow", "Illegal path"},
      {"DATA\\..\\outside.txt", "Illegal path"},
      {"DATA/sub/../../outside.txt", "Illegal path"},
      {"DATA/link-out", "Illegal path"},
      {"NOSHARE/x", "Illegal path"},
      {"DATA/link-in/in.txt", ""},
      {"DATA/rootonly.txt", "Permission denied"},
      {"DATA/fifo", "Invalid argument"},
      {"DATA/sub", "Is a directory"},
      {"DATA/big.bin", "File too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Each load waits up to 5000 ms for its reply.
    const ZentsdReply r = client_.call(testsupport::req_string(70, row.path), 5000);
    ASSERT_EQ(r.got, 1);
    EXPECT_EQ(r.text, row.text);
  }
  // Saving and listing refuse the same escapes; afterwards outside.txt is unchanged and escape.txt
  // was never made.
  EXPECT_EQ(client_.call(testsupport::req_filesave("DATA/../escape.txt", 0, "x")).text,
            "Illegal path");
  EXPECT_EQ(client_.call(testsupport::req_filesave("DATA/link-out", 0, "x")).text, "Illegal path");
  EXPECT_EQ(client_.call(testsupport::req_filelist("DATA/..", "*", 0)).text, "Illegal path");
  EXPECT_EQ(client_.call(testsupport::req_filelist("DATA", "../*", 0)).text, "Illegal path");
  EXPECT_EQ(testsupport::read_file(path("outside.txt")), "outside");
  EXPECT_FALSE(fs::exists(path("escape.txt")));
  finish();
}

TEST_F(Logon, PathMappings) {
  standard_users();
  share();
  ASSERT_TRUE(logged_on());
  // Code 63 maps a host path under the share's directory to share form: the share name, then the
  // rest in lower case with forward slashes.
  ZentsdReply r = client_.call(testsupport::req_string(63, path("data") + "/Sub/File.TXT"));
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(testsupport::zentsd_reader(r.payload).str(), "DATA/sub/file.txt");
  // path("database") begins with path("data") but is not below it, so a shared prefix alone is not
  // enough.
  EXPECT_EQ(client_.call(testsupport::req_string(63, path("database"))).text, "Illegal path");
  // Code 64 maps back: the backslash becomes a slash and the name is lower-cased under the share's
  // host directory.
  r = client_.call(testsupport::req_string(64, "DATA\\Sub"));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(testsupport::zentsd_reader(r.payload).str(), path("data") + "/sub");
  EXPECT_EQ(client_.call(testsupport::req_string(64, "NONE/x")).text, "Unable to reverse map path");
  finish();
}

// The failure count in the log goes back to zero after a success, so the failure after it is again
// the first in a row.
TEST_F(Logon, SuccessStartsTheFailuresAfresh) {
  standard_users();
  ASSERT_TRUE(start());
  ASSERT_TRUE(startup());
  const struct {
    bool right;
    const char* logged;  // the failure's count, or nullptr after a success
  } rows[] = {
      {false, "(1 in a row)"},
      {false, "(2 in a row)"},
      {true, nullptr},
      {false, "(1 in a row)"},
  };
  for (const auto& row : rows) {
    // The log's length before this attempt is passed to wait_for together with the line this
    // attempt should add.
    const size_t from = daemon_.log().size();
    const ZentsdReply r = client_.logon("tester", row.right ? account_.password() : "wrong");
    EXPECT_EQ(r.status, row.right ? 0 : 2) << r.text;
    if (row.logged != nullptr) {
      EXPECT_TRUE(daemon_.wait_for(
          std::string("P1: Logon of user \"tester\" from 127.0.0.1 failed ") + row.logged, from))
          << daemon_.log().substr(from);
    }
  }
  finish();
}

TEST_F(Logon, LoggedOnConnectionsUseTheReservedSlots) {
  // One slot for connections not logged on, 125 for the others.
  standard_users();
  config_extra = "reservedSlots = 125\n";
  ASSERT_TRUE(logged_on());
  testsupport::ZentsdClient second;
  ASSERT_TRUE(second.connect(static_cast<uint16_t>(daemon_.port())));
  // The first connection is logged on, so second takes the one unreserved slot and still gets a
  // handler.
  ASSERT_GT(daemon_.next_handler(), 0) << "a logged-on connection leaves the slot free";
  const size_t from = daemon_.log().size();
  // second is not logged on yet, so refused finds no slot: the daemon logs why and closes it
  // without an answer.
  testsupport::ZentsdClient refused;
  ASSERT_TRUE(refused.connect(static_cast<uint16_t>(daemon_.port())));
  EXPECT_TRUE(daemon_.wait_for(
      "Unable to spawn client handler process: 1 connections not logged on", from));
  EXPECT_TRUE(refused.closed_without_reply(5000));
  ASSERT_EQ(second.startup().status, 0);
  // Once second logs on it gives up the unreserved slot, and third gets a handler.
  ASSERT_EQ(second.logon("tester", account_.password()).status, 0);
  testsupport::ZentsdClient third;
  ASSERT_TRUE(third.connect(static_cast<uint16_t>(daemon_.port())));
  EXPECT_GT(daemon_.next_handler(), 0) << "the second connection's logon freed the slot";
  finish();
}

}  // namespace
