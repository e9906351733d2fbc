// net_threads.h - the network threads: a small pool of threads that send
// client sessions' replies and receive their next requests while the server
// thread serves other sessions.
//
// A worker whose reply is finished while the server thread is bound by its
// processor and other work waits for it hands its session over
// (net_hand_over; the choice is client_session's). A network thread sends the
// reply, waits for the next request (epoll, one-shot) and reads it whole
// into the session's buffer, then gives the session back: the worker is
// unblocked through the kernel's mailbox and the idle task woken only when
// it waits. What is not the common case goes back as it stands and the
// worker goes on with it on the server thread, as without these threads: a
// reply the peer's socket cannot take (the send wait and its time-out), a
// frame that arrives in pieces (the frame time-out), a socket the thread
// cannot watch. A failed send or receive and a refused frame go back after
// the same log lines, and the worker closes the connection.
//
// While a network thread holds a session it alone uses the session's socket
// and the fields of the reply in flight and the frame being received; the
// worker blocks until the session comes back (NetRelay.owner cleared with
// release after the last use). A close asks for it back (net_drop): the
// thread gives it back at once, and the socket is closed on the server
// thread only after that, so no send or receive ever meets a closed or
// reused descriptor. No allocation on the way: the queue and the wait list
// are links in the sessions.
//
// Contexts: net_threads_start and net_threads_stop on the server thread
// before and after the kernel runs (stop also from the clean-up on another
// thread, which leaves the thread it runs on alone); net_hand_over, net_drop
// and net_returned from the session's worker or the server thread's other
// tasks and posted work; everything else on the network threads.
#pragma once
#include <cstdint>

struct ClientSession;

// The pool for this machine: half its processors, at least one and at most
// four; none on a single processor.
int net_threads_default_count();
// Starts count threads (at most 4). 0, or the errno of the first thread
// that could not be started (those started before it run).
int net_threads_start(int count);
// Stops and joins every thread but the calling one; sessions they still
// hold stay as they are (the kernel no longer runs).
void net_threads_stop();
// Threads running.
int net_threads_running();

// The test switches of server_testing.h: every finished reply relayed, the
// server thread taken as bound by its processor.
bool net_threads_relay_always();
bool net_threads_assume_saturated();

// Server thread: the session's reply is finished (AS_XMIT, nothing sent
// yet); a network thread sends it and takes the next request.
void net_hand_over(ClientSession* session);
// Server thread: a network thread holds the session; it gives it back as
// soon as it can (NET_DROPPED unless it has just given it back otherwise).
void net_drop(ClientSession* session);
// Server thread: the session handed over has come back.
bool net_returned(const ClientSession* session);
