// process_runner.cpp - child processes for the system tests.
#include "support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The parent's own environment, which the constructor copies into the child's environment, minus
// any names that env overrides.
extern char** environ;

namespace testsupport {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  // Both pipes are close-on-exec so their original descriptors vanish at execve; dup2 leaves the
  // copies on 1 and 2 without that flag, so only those survive in the program.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& add : env)
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& add : env) envs.push_back(add);
  // argv and envp only point into program, args and envs, which stay alive through fork and
  // execve.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything the child needs is built before fork; after it, the child only resets its signal
  // mask, redirects descriptors and calls execve.
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The test runner may block signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input comes from /dev/null, so the child sees end of file at once instead of
    // reading the test runner's input.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; the parent then reads exit_status 127.
    _exit(127);
  }
  // The parent drops its write ends, so a read returns end of file once the child and anything it
  // started have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

Process::~Process() {
  // A child never waited for is killed and reaped here, so no zombie outlives the object.
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::send_signal(int signo) {
  // After wait has reaped the child, the pid no longer names it, so no signal is sent.
  if (!done_) kill(pid_, signo);
}

// One poll over both pipes, then at most one read of up to 4096 bytes from each ready pipe. A read
// of 0 or an error closes that pipe and sets its descriptor to -1; poll ignores negative
// descriptors, so later calls skip it.
void Process::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP counts too, so a pipe whose writer has gone is still read and reaches its end of
    // file.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
    } else {
      close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool Process::wait_for_stderr(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Text already captured returns true at once, even after the pipe has closed.
  while (result_.err.find(text) == std::string::npos) {
    // A closed stderr pipe means no more text can arrive, so waiting longer is useless.
    if (err_fd_ < 0 || std::chrono::steady_clock::now() > deadline) return false;
    pump(50);
  }
  return true;
}

const std::string& Process::stderr_so_far() {
  if (!done_) {
    // At most 64 reads of 4096 bytes, so the call returns even while the child keeps writing; pump
    // also gathers waiting standard output.
    for (int k = 0; k < 64 && err_fd_ >= 0; ++k) {
      pollfd f = {err_fd_, POLLIN, 0};
      if (poll(&f, 1, 0) <= 0) break;
      pump(0);
    }
  }
  return result_.err;
}

ProcessResult Process::wait(int timeout_ms) {
  if (done_) return result_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The loop drains both pipes before waitpid, so a child blocked on a full pipe cannot hang the
  // wait. Past the deadline it sends SIGKILL on every pass until both pipes reach end of file.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result_.timed_out = true;
      kill(pid_, SIGKILL);
    }
    // With one pipe closed, it waits up to 50 ms on the other alone and then reads without
    // waiting.
    if (out_fd_ < 0) {
      pollfd f = {err_fd_, POLLIN, 0};
      if (poll(&f, 1, 50) > 0) pump(0);
    } else if (err_fd_ < 0) {
      pollfd f = {out_fd_, POLLIN, 0};
      if (poll(&f, 1, 50) > 0) pump(0);
    } else {
      pump(50);
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  done_ = true;
  // After a normal exit term_signal stays 0; after a signal exit_status stays -1.
  if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
  return result_;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int timeout_ms) {
  // wait reaps the child, so the destructor only closes descriptors.
  Process p(program, args, env);
  return p.wait(timeout_ms);
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the name of the created directory.
  std::string tmpl = std::string(ZENT_BINARY_DIR) + "/tmp-XXXXXX";
  std::filesystem::create_directories(ZENT_BINARY_DIR);
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  // Truncates any earlier content; binary mode writes text byte for byte.
  std::ofstream f(file(name), std::ios::binary);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is missing counts as absent.
  return stat(path.c_str(), &st) == 0;
}

bool eventually(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // done is tested before the deadline, so a condition that already holds returns true even with a
  // timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
