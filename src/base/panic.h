// panic.h - assertions on internal consistency and the program's panic hook.
//
// Every program that links the engine installs its own handler: the server
// cleans up and exits or aborts as its Panic setting says; a utility prints
// and aborts. Without an installed handler the default prints and aborts.
#pragma once

using PanicAssertHandler = void (*)(const char* expression, const char* file, int line);

void panic_set_handler(PanicAssertHandler handler);

// Never returns.
[[noreturn]] void panic_assert_failed(const char* expression, const char* file, int line);

// A stop that is no internal failure: the program cannot go on for a reason
// outside it (the start cannot read its disk). The installed stop handler
// ends the program with reason (the server logs it, cleans up and exits
// with status 3); without one, reason goes to standard error and the
// process exits with status 1. Never returns.
using PanicStopHandler = void (*)(const char* reason);
void panic_set_stop_handler(PanicStopHandler handler);
[[noreturn]] void panic_stop(const char* reason);

#define ZENT_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : panic_assert_failed(#expr, __FILE__, __LINE__))

// A walk over a whole structure to check its invariants (a buffer cache's
// chains, a lock queue): made in test builds at the points where they must
// hold, compiled out of release builds, where it would cost too much.
#ifdef NDEBUG
#define ZENT_DEBUG_CHECK(expr) static_cast<void>(0)
#else
#define ZENT_DEBUG_CHECK(expr) ZENT_ASSERT(expr)
#endif
