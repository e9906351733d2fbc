// zentsd_daemon.cpp - see zentsd_daemon.h.
#include "support/zentsd_daemon.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/net_util.h"

namespace testsupport {

// Tries up to five times, each time with a fresh port from free_tcp_port, and counts the run as
// started only once the start-up line shows on stderr within 20 seconds. After five failed
// attempts it returns false with no process kept.
bool ZentsdDaemon::start(const std::string& program, const std::string& cfg,
                         const std::string& flags, const std::vector<std::string>& env,
                         const std::vector<std::string>& extra) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    std::vector<std::string> args = {"-standalone",        "-c", cfg, "-d", flags, "-s",
                                     std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(program, args, env);
    // A new process writes a new log, so next_handler must search it from its start.
    handlers_seen_ = 0;
    if (process_->wait_for_stderr("QX Zentrim server active", 20000)) return true;
    // A port taken meanwhile: try another one.
    process_->wait(5000);
    process_.reset();
  }
  return false;
}

// Returns the pid of the next handler line after those already returned: handlers_seen_ is the log
// offset just past the last consumed marker, so successive calls yield the handlers in log order.
// Returns -1 when no new line shows within timeout_ms.
pid_t ZentsdDaemon::next_handler(int timeout_ms) {
  static const std::string kLine = "Client handler process id = ";
  size_t at = std::string::npos;
  if (!eventually([&] { return (at = log().find(kLine, handlers_seen_)) != std::string::npos; },
                  timeout_ms))
    return -1;
  // The log is read again after the wait; atoi takes the digits after the marker and stops at the
  // line's end, e.g. "... id = 4242\n" gives 4242.
  const std::string text = log();
  handlers_seen_ = at + kLine.size();
  return static_cast<pid_t>(atoi(text.c_str() + handlers_seen_));
}

// Returns the exit status from this pid's reap line, -2 when the pid ended by a signal, and -1
// when neither line shows within timeout_ms. Both texts end in a blank after the pid, so pid 12
// never matches a line about pid 123. The exit line is checked first.
int ZentsdDaemon::reaped_status(pid_t pid, int timeout_ms) {
  const std::string exited = "Child process " + std::to_string(pid) + " exited with status ";
  const std::string killed = "Child process " + std::to_string(pid) + " ended by signal ";
  int status = -1;
  eventually(
      [&] {
        const std::string text = log();
        const size_t at = text.find(exited);
        if (at != std::string::npos) {
          status = atoi(text.c_str() + at + exited.size());
          return true;
        }
        if (text.find(killed) != std::string::npos) {
          status = -2;
          return true;
        }
        return false;
      },
      timeout_ms);
  return status;
}

bool ZentsdDaemon::wait_for(const std::string& text, size_t from, int timeout_ms) {
  return eventually([&] { return log().find(text, from) != std::string::npos; }, timeout_ms);
}

// Sends SIGTERM and waits; the process is dropped in every case, so a later stop returns a default
// ProcessResult.
ProcessResult ZentsdDaemon::stop(int timeout_ms) {
  if (!process_) return {};
  process_->send_signal(SIGTERM);
  ProcessResult r = process_->wait(timeout_ms);
  process_.reset();
  return r;
}

// Parses /proc/<pid>/stat for each numeric entry. The command name in parentheses may itself hold
// blanks or ')', so fields are read from after the last ')' and its blank: the state letter, then
// the parent pid. A process gone during the scan gives empty text and is skipped.
std::vector<ProcInfo> children_of(pid_t pid) {
  std::vector<ProcInfo> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back({static_cast<pid_t>(atoi(e->d_name)), state});
  }
  closedir(d);
  return out;
}

// Each open descriptor's number with its link target. readlink writes no terminating NUL, so its
// returned length sizes the string. Targets longer than 511 bytes are cut.
std::vector<std::pair<int, std::string>> descriptors_of(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n < 0) continue;
    out.emplace_back(atoi(e->d_name), std::string(target, static_cast<size_t>(n)));
  }
  closedir(d);
  return out;
}

}  // namespace testsupport
