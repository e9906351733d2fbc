// panic.cpp - assertion path and the stop for outside causes, shared by
// every program.
#include "base/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<PanicAssertHandler> g_handler{nullptr};
std::atomic<PanicStopHandler> g_stop_handler{nullptr};
}  // namespace

void panic_set_handler(PanicAssertHandler handler) { g_handler.store(handler); }

void panic_assert_failed(const char* expression, const char* file, int line) {
  if (PanicAssertHandler h = g_handler.load()) h(expression, file, line);
  // A handler must not return; should one do so, stop here all the same.
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, file, line);
  abort();
}

void panic_set_stop_handler(PanicStopHandler handler) { g_stop_handler.store(handler); }

void panic_stop(const char* reason) {
  if (PanicStopHandler h = g_stop_handler.load()) h(reason);
  // A handler must not return; should one do so, stop here all the same.
  fprintf(stderr, "%s\n", reason);
  fflush(nullptr);
  _exit(1);
}
