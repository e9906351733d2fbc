// thread.cpp - operating-system threads.
#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/platform_testing.h"

namespace platform {
namespace {
// Null means no hook. Atomic, so a hook set on one thread is seen by start_thread on any other.
std::atomic<ThreadStartHook> g_start_hook{nullptr};
}  // namespace

void set_thread_start_hook(ThreadStartHook hook) { g_start_hook.store(hook); }

int start_thread(std::thread& out, const char* name, std::function<void()> body) {
  // A nonzero result from the hook is returned as is, and no thread is created.
  if (ThreadStartHook hook = g_start_hook.load())
    if (int err = hook(name)) return err;
  try {
    // Linux thread names are limited to 16 bytes including the NUL, and a longer name makes
    // pthread_setname_np fail, so the name is cut to 15 bytes.
    char short_name[16];
    std::strncpy(short_name, name, sizeof short_name - 1);
    short_name[sizeof short_name - 1] = '\0';
    // The cut name is captured by value, so the new thread never reads the caller's string after
    // start_thread returns.
    out = std::thread([body = std::move(body), n = std::string(short_name)]() {
      pthread_setname_np(pthread_self(), n.c_str());
      body();
    });
    return 0;
  } catch (const std::system_error& e) {
    // A zero code falls back to EAGAIN, so a failed start always yields a nonzero error.
    return e.code().value() ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void join_thread(std::thread& t) {
  // Joining the calling thread itself would throw, so that case is skipped and the thread is left
  // joinable.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace platform
