// net_threads.cpp - the network threads (see net_threads.h).
//
// Each thread has an epoll set, an eventfd in it that wakes the thread, a
// queue of sessions handed over (guarded by its mutex) and a list of the
// sessions whose next request it waits for (its own). A session keeps the
// thread of its first hand-over, so that its socket is known to one epoll
// set only; a socket is armed (EPOLLIN, one-shot) only while the thread
// holds the session and waits for it, so an event always names a session
// the thread holds.
#include "server/net_threads.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/debug_log.h"
#include "base/panic.h"
#include "base/task_kernel.h"
#include "platform/thread.h"
#include "server/client_session.h"
#include "server/server_tasks.h"
#include "server/server_testing.h"
#include "service/tcp.h"

namespace {

constexpr int kMaxThreads = 4;
constexpr int kEvents = 64;

struct NetThread {
  std::thread thread;
  int epfd = -1;
  int wake_fd = -1;
  std::mutex mutex;
  // Guarded by mutex: sessions handed over, first in first out.
  ClientSession* head = nullptr;
  ClientSession* tail = nullptr;
  bool asleep = false;  // in epoll_wait, or on its way there, with the queue empty
  bool stop = false;
  // Drops asked for since the thread last looked.
  std::atomic<int> drops{0};
  // The thread's own: sessions whose next request it waits for.
  ClientSession* waiting = nullptr;
};

NetThread g_threads[kMaxThreads];
// Set before the threads start and after they are joined, on the server
// thread (or the clean-up, which has stopped them first).
std::atomic<int> g_running{0};
int g_next = 0;  // server thread: the thread of the next new session
std::atomic<bool> g_relay_always{false};
std::atomic<bool> g_assume_saturated{false};
std::atomic<uint64_t> g_hand_overs{0};

std::atomic_ref<int> owner_of(ClientSession* s) { return std::atomic_ref<int>(s->relay.owner); }
std::atomic_ref<int> drop_of(ClientSession* s) { return std::atomic_ref<int>(s->relay.drop); }

void wake(NetThread* t) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t rc = write(t->wake_fd, &one, sizeof one);
}

void unlink_waiting(NetThread* t, ClientSession* s) {
  NetRelay& r = s->relay;
  if (r.prev != nullptr)
    r.prev->relay.next = r.next;
  else if (t->waiting == s)
    t->waiting = r.next;
  else
    return;  // not on the list
  if (r.next != nullptr) r.next->relay.prev = r.prev;
  r.next = r.prev = nullptr;
}

// Gives the session back to its worker; the thread must not touch it after
// the owner is cleared (the worker may end it at once).
void give_back(NetThread* t, ClientSession* s, NetResult result) {
  unlink_waiting(t, s);
  s->relay.result = result;
  const TaskHandle worker = s->relay.worker;
  owner_of(s).store(0, std::memory_order_release);
  thread_post_unblock(worker);
  notify_event_when_idle("NET");
}

// Waits for the session's socket (the one-shot arm), unless a drop came
// first: then it goes back at once.
void wait_for_request(NetThread* t, ClientSession* s) {
  NetRelay& r = s->relay;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = s;
  if (epoll_ctl(t->epfd, r.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r.fd, &ev) != 0) {
    // The worker waits for it on the server thread instead.
    const int code = tcp_wsa_error(errno);
    debug_log('X', 1, "network thread: epoll_ctl failed. [%d] %s", code, tcp_error_text(code));
    give_back(t, s, NET_PARTIAL);
    return;
  }
  r.watched = true;
  r.prev = nullptr;
  r.next = t->waiting;
  if (t->waiting != nullptr) t->waiting->relay.prev = s;
  t->waiting = s;
  // A drop asked for before the session was on the list was not looked for
  // there; one asked for after this look finds it there.
  if (drop_of(s).load(std::memory_order_acquire) != 0) {
    epoll_ctl(t->epfd, EPOLL_CTL_DEL, r.fd, nullptr);
    r.watched = false;
    give_back(t, s, NET_DROPPED);
  }
}

// Takes what the socket holds of the next request: a whole one goes back
// to the worker; nothing yet waits for the socket; part of one goes back
// for the worker to finish on the server thread, under its frame time-out.
void receive(NetThread* t, ClientSession* s) {
  switch (rx_message_on(s, s->relay.fd)) {
    case 0: give_back(t, s, NET_REQUEST); return;
    case 2:
      if (rx_frame_started(s))
        give_back(t, s, NET_PARTIAL);
      else
        wait_for_request(t, s);
      return;
    default:  // end of stream or failure, logged
      give_back(t, s, NET_FAILED);
      return;
  }
}

// A session just handed over: its reply goes out, then the next request.
// A close that came meanwhile still lets the reply go as far as the socket
// takes it at once, as it would have gone from the worker before the close.
void take_up(NetThread* t, ClientSession* s) {
  s->relay.next = s->relay.prev = nullptr;
  switch (tx_reply_on(s, s->relay.fd)) {
    case 0:
      session_established(s);
      s->async_state = AS_RECV;
      if (drop_of(s).load(std::memory_order_acquire) != 0)
        give_back(t, s, NET_DROPPED);
      else if (rx_ahead_held(s))
        receive(t, s);  // the client sent it with the last one
      else
        wait_for_request(t, s);  // the arm reports bytes already there at once
      return;
    case 1: give_back(t, s, NET_SEND_WAITS); return;
    default: give_back(t, s, NET_FAILED); return;
  }
}

// Gives back every waiting session whose close asked for it.
void give_back_dropped(NetThread* t) {
  for (ClientSession* s = t->waiting; s != nullptr;) {
    ClientSession* next = s->relay.next;
    if (drop_of(s).load(std::memory_order_acquire) != 0) {
      epoll_ctl(t->epfd, EPOLL_CTL_DEL, s->relay.fd, nullptr);
      s->relay.watched = false;
      give_back(t, s, NET_DROPPED);
    }
    s = next;
  }
}

void thread_body(NetThread* t) {
  epoll_event events[kEvents];
  for (;;) {
    ClientSession* batch;
    bool asleep;
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      if (t->stop) break;
      batch = t->head;
      t->head = t->tail = nullptr;
      asleep = t->asleep = batch == nullptr;
    }
    while (batch != nullptr) {
      ClientSession* s = batch;
      batch = s->relay.next;
      take_up(t, s);
    }
    // With work just done, only what is ready now: more may have been
    // handed over meanwhile, without a wake-up.
    const int n = epoll_wait(t->epfd, events, kEvents, asleep ? -1 : 0);
    if (asleep) {
      std::lock_guard<std::mutex> lock(t->mutex);
      t->asleep = false;
    }
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<ClientSession*>(events[i].data.ptr);
      if (s == nullptr) {
        uint64_t count;
        [[maybe_unused]] const ssize_t rc = read(t->wake_fd, &count, sizeof count);
        continue;
      }
      unlink_waiting(t, s);
      receive(t, s);
    }
    if (t->drops.exchange(0, std::memory_order_acquire) != 0) give_back_dropped(t);
  }
}

}  // namespace

// A loopback send that wakes its client costs several times the server
// thread's own work on a request: keeping up with a saturated server
// thread takes a few senders, not one.
int net_threads_default_count() {
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus <= 1) return 0;
  return std::clamp(static_cast<int>(cpus / 2), 1, kMaxThreads);
}

int net_threads_start(int count) {
  count = std::min(count, kMaxThreads);
  for (int i = g_running; i < count; ++i) {
    NetThread& t = g_threads[i];
    t.epfd = epoll_create1(EPOLL_CLOEXEC);
    t.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int err = t.epfd < 0 || t.wake_fd < 0 ? errno : 0;
    if (err == 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      if (epoll_ctl(t.epfd, EPOLL_CTL_ADD, t.wake_fd, &ev) != 0) err = errno;
    }
    t.stop = false;
    t.head = t.tail = t.waiting = nullptr;
    t.asleep = false;
    t.drops.store(0);
    if (err == 0) err = platform::start_thread(t.thread, "net", [&t] { thread_body(&t); });
    if (err != 0) {
      if (t.epfd >= 0) close(t.epfd);
      if (t.wake_fd >= 0) close(t.wake_fd);
      t.epfd = t.wake_fd = -1;
      return err;
    }
    g_running = i + 1;
  }
  return 0;
}

void net_threads_stop() {
  const int running = g_running.load();
  for (int i = 0; i < running; ++i) {
    NetThread& t = g_threads[i];
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      t.stop = true;
    }
    wake(&t);
  }
  bool all = true;
  for (int i = 0; i < running; ++i) {
    NetThread& t = g_threads[i];
    // From a network thread itself (a panic there) it only learns to stop.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      all = false;
      continue;
    }
    if (t.thread.joinable()) platform::join_thread(t.thread);
    t.thread = std::thread();
    close(t.epfd);
    close(t.wake_fd);
    t.epfd = t.wake_fd = -1;
  }
  if (all) g_running = 0;
}

int net_threads_running() { return g_running.load(std::memory_order_relaxed); }

uint64_t net_threads_hand_overs() { return g_hand_overs.load(std::memory_order_relaxed); }

void net_threads_relay_always(bool on) { g_relay_always.store(on); }
bool net_threads_relay_always() { return g_relay_always.load(std::memory_order_relaxed); }

void net_threads_assume_saturated(bool on) { g_assume_saturated.store(on); }
bool net_threads_assume_saturated() { return g_assume_saturated.load(std::memory_order_relaxed); }

void net_hand_over(ClientSession* s) {
  const int running = g_running.load(std::memory_order_relaxed);
  ZENT_ASSERT(running > 0 && s->async_state == AS_XMIT && !s->relay.relayed);
  NetRelay& r = s->relay;
  if (r.thread < 0 || r.thread >= running) r.thread = g_next++ % running;
  r.fd = s->sockfd;
  r.worker = thread_handle(s->task);
  r.relayed = true;
  r.next = r.prev = nullptr;
  drop_of(s).store(0, std::memory_order_relaxed);
  owner_of(s).store(1, std::memory_order_relaxed);  // published by the queue's mutex
  g_hand_overs.fetch_add(1, std::memory_order_relaxed);
  NetThread& t = g_threads[r.thread];
  bool asleep;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.tail != nullptr)
      t.tail->relay.next = s;
    else
      t.head = s;
    t.tail = s;
    asleep = t.asleep;
    t.asleep = false;
  }
  if (asleep) wake(&t);
}

void net_drop(ClientSession* s) {
  ZENT_ASSERT(s->relay.relayed);
  NetThread& t = g_threads[s->relay.thread];
  drop_of(s).store(1, std::memory_order_release);
  t.drops.fetch_add(1, std::memory_order_release);
  wake(&t);
}

bool net_returned(const ClientSession* s) {
  return std::atomic_ref<int>(const_cast<int&>(s->relay.owner)).load(std::memory_order_acquire) ==
         0;
}
