// server_testing.h - what only the tests call of the network server's
// library: fault hooks, setters that stand in for a clock, a name server or
// a setting, the server run by the service frame replaced, and counts the
// server never reads. Never included by zentdb6's own code but for the
// modules that define these.
#pragma once
#include <cstddef>
#include <cstdint>

struct Buffer;

// --- The codec (buffer.cpp) ---------------------------------------------------

// The heap calls the codec grows its messages with. Fault-injection tests
// replace them; none restores the C library's.
struct BufferHeap {
  void* (*malloc_fn)(size_t);
  void* (*realloc_fn)(void*, size_t);
};
void Buffer_SetHeap(const BufferHeap* heap);
// Cap on an outgoing payload in bytes (see kBufferDefaultSendLimit); at most
// kBufferMaxSendLimit.
void Buffer_SetSendLimit(Buffer* bufp, uint32_t limit);

// --- Sessions and their threads -----------------------------------------------

// The frame time-out (the handshake from the connect on, receiving a frame
// in pieces, waiting for the peer to take a reply); <= 0 restores the default (the Timeout setting, else
// kDefaultFrameTimeoutMs).
void session_set_frame_timeout_ms(int ms);

// The count of open database sessions.
int dbml_db_sessions_open();

// Sessions handed over since the process started.
uint64_t net_threads_hand_overs();
// Every finished reply goes to a network thread, however idle the server
// thread is.
void net_threads_relay_always(bool on);
// The server thread counts as bound by its processor, whatever its load
// sample says (which a crowded machine keeps low), so the rest of the
// choice, other work waiting, decides.
void net_threads_assume_saturated(bool on);

// Forgets every address (logon_throttle).
void logon_throttle_reset();

// Read at the next start: the name servers to ask ("ip:port",
// comma-separated), the hosts file then left out; none restores the
// system's configuration. And the time limit; <= 0 restores the default.
void name_lookup_set_servers(const char* servers);
void name_lookup_set_limit_ms(int ms);

// --- Timers and the process -----------------------------------------------------

// Replaces the clock the timers read; none restores the monotonic
// millisecond clock.
void vtimer_set_clock(uint64_t (*now_ms)());

// The Panic setting in force (CfgPanic); Restart until the configuration is read.
void server_set_panic_action(int action);

// What the service frame runs (zentdb6_frame): server_main,
// server_stop_request and win32_server_atexit unless a test program puts in
// its own.
struct ServiceServer {
  int (*main)(int argc, char** argv, int interactive);
  int (*stop_request)(int attempt);
  void (*atexit)();
};
void service_frame_set_server(const ServiceServer& server);
