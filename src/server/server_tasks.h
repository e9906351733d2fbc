// server_tasks.h - the master socket set, notify_event, the idle task that
// waits for the sockets' readiness itself and turns it into woken workers,
// and the hand-over of HTTP connections to the free http tasks.
//
// Contexts: everything that touches tasks or sessions runs on the server
// thread (idle task, http task, posted work). notify_event and the master
// set calls are safe from any thread. README.md, "Socket hand-off", walks
// through one cycle.
#pragma once
#include <cstdint>
#include <ctime>

#include "service/tcp.h"

struct Task;

// The idle task's last poll result (sockets reported): written by its poll
// before it sets tcp_event, read and cleared by its TCP step before it sets
// tcp_ack_event.
extern int client_poll_cnt;
extern SocketSet read_set;
extern SocketSet except_set;

// Every socket to watch. Guarded by a mutex; a change made on another thread
// wakes the idle task's poll so that it polls the new set. master_set_add:
// 0, or -1 when the socket is -1 or the set is full (the caller refuses the
// connection).
int master_set_add(int sock);
void master_set_remove(int sock);
// A client socket a network thread watches for a while (net_threads.h)
// leaves the set but keeps its place, so that it can always come back:
// master_set_unpark puts it back, master_set_drop_parked frees the place of
// one closed meanwhile.
void master_set_park(int sock);
void master_set_unpark(int sock);
void master_set_drop_parked();
// Sockets the master set can still take (kept places count as taken).
int master_set_room();
// Empties the set (clean-up).
void master_set_clear();

// True when t waits in thread_block, not on a wait queue: the only state in
// which another task or a posted wake-up may unblock it.
bool blocked_without_wchan(const Task* t);

// Logs "notify_event: <text>" and releases the sync semaphore by one; any
// thread. The I/O threads say "TIO", the shutdown road "SHUTDOWN", the
// timers "TIMER".
void notify_event(const char* text);
// notify_event, but only when the idle task waits or is on its way into
// its wait; any thread, after a post to the kernel's mailbox. A server
// thread busy with tasks runs the post at its next scheduler pass anyway,
// and is spared the unit and the wake-up.
void notify_event_when_idle(const char* text);
// Drops the sync semaphore (clean-up); a notify_event racing with it finds
// none and does nothing.
void notify_event_close();

// Server thread: the worker in slot uses sock, so that a report of sock
// reaches it (session_start binds every connection's socket). 0, or -1 when
// the binding could not be kept (the connection must then be refused).
int worker_socket_bind(int sock, int slot);

// The idle task's body (priority 10): while no task can run it waits for a
// unit of the sync semaphore or the sockets' readiness, in one poll, and
// hands socket events to the workers.
void idle_thread();
// From a task, when work from other threads keeps the server thread busy
// (requests handed in by the network threads): the idle task runs only when
// no other task can, so when its last pass ended more than a millisecond
// ago it takes a turn among the workers now (priority 5 for one pass). It
// accepts, serves the sockets it watches, answers a pause and checks the
// log's size even while the server is saturated.
void idle_turn_if_due();
// The idle task's TCP step, when its poll reported work: accepts, wakes
// workers whose socket is readable, closes broken ones, and lets the poll
// go on once no woken worker still has to read.
void handle_tcp_events();
// The yield hook of the kernel (thread_set_yield_hook): a task that keeps
// yielding (a long scan, an erase, a backup) stays runnable, and the idle
// task would not look at the sockets until it stops, so other connections'
// requests would wait for its end. From any runnable task but the idle
// task, at most every quarter millisecond: the idle task's TCP step, after a poll
// that does not wait when the server polls the sockets itself.
void serve_sockets_at_yield();

// An HTTP connection while an http task serves it (that task's data).
inline constexpr uint32_t HTTP_MAGIC = 0x48555550;
struct HttpSession {
  uint32_t magic;
  int sockfd;
  uint32_t peer_addr;  // IPv4, host order
  uint16_t port;
  char* host;         // the dotted address, or the peer's name once found
  uint64_t name_key;  // of its name lookup; 0 none
  time_t connect_time;
  // The http task's wait for the socket (reading the request, draining
  // after the answer): the socket is in the master set only while waiting
  // is set; the idle task wakes the task when it turns readable (counted
  // pending like a worker's wake-up), the deadline's timer when the wait
  // has lasted too long.
  bool waiting;
  bool counted;
  bool timed_out;
  uint64_t deadline_ms;  // monotonic; 0 none
  int timer;             // the deadline's timer, -1 none
};

// Idle task: HTTP connections' sockets were reported readable or broken
// while their http tasks wait for them: wakes each such task, counted
// pending until it has read (client_request_taken).
void http_socket_events();

// Idle task: the HTTP listen socket is readable. Hands one connection to a
// free http task; with every one busy (or none made) the connection is
// answered 503 without waiting and closed.
void accept_http_connection();
// An http task, after each answer: closes its connection.
void close_http_connection();
// "%d.%d.%d.%d" of a host-order IPv4 address into buf (at least 16 bytes).
const char* format_ipv4(uint32_t addr, char* buf);

// A connection just taken from a listen socket, with its peer: host is the
// dotted address; with NoDNS off a lookup of its name is under way (key).
struct AcceptedPeer {
  int sock;
  uint32_t addr;  // IPv4, host order
  uint16_t port;
  time_t when;
  char host[16];
  uint64_t name_key;  // names the lookup; 0 when none was asked for
};
// Accepts one connection on listen_sock and finds its peer's address; asks
// the resolver thread for its name without waiting (name_lookup.h). 0, or
// -1 after logging "accept failed - ignoring connection request" or "Unable
// to obtain peer address - dropping connection" (the socket is then closed).
int accept_peer(int listen_sock, AcceptedPeer* out);
// Posted work, server thread: the name of the peer whose lookup has key was
// found; the connection with that key, if it is still there, takes it.
void peer_name_found(uint64_t key, const char* name);

// "%c" of t in local time, as the connection log lines show it; returns buf.
const char* local_time_text(time_t t, char* buf, size_t size);
