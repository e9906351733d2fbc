// The network threads on the whole road over TCP: replies and the next
// requests through them, in order; hostile input refused as without them;
// a slow reader; closes and the shutdown while a thread holds a session;
// clients coming and going under load; and the choice that keeps a lone
// client's round trip on the server thread.
//
// RelayServer hands every reply to the network threads, so that each case
// takes their road whatever the timing; AdaptiveServer chooses as the
// server does.
#include "server/net_threads.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/client_session.h"
#include "server/server_testing.h"
#include "support/log_capture.h"
#include "support/net_util.h"
#include "support/session_server.h"
#include "support/zent_client.h"

namespace {

using testsupport::Bytes;
using testsupport::LogCapture;
using testsupport::PayloadWriter;
using testsupport::ZentClient;
using Clock = std::chrono::steady_clock;

class RelayServer : public testsupport::SessionServer {
 protected:
  // Room for clients that come and go faster than their workers end.
  void SetUp() override { start(24); }
  int network_threads() const override { return 2; }
  bool relay_always() const override { return true; }
  // Runs fn on the server thread (posted work) and waits for it.
  static void on_server_thread(void (*fn)()) {
    struct Call {
      void (*fn)();
      std::promise<void> done;
    } call{fn, {}};
    std::future<void> done = call.done.get_future();
    thread_post(
        +[](void* p) {
          auto* c = static_cast<Call*>(p);
          c->fn();
          c->done.set_value();
        },
        &call);
    notify_event("TEST");
    done.get();
  }
  // The oldest client's socket on the server's side takes little.
  static void shrink_send_buffer_of_oldest() {
    on_server_thread(+[] {
      const int small = 4096;
      setsockopt(session_of(tc_worker[0])->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
  }
  // Closes the oldest client's session as killthread does.
  static void close_worker_of_oldest() {
    on_server_thread(+[] { close_connection(tc_worker[0]); });
  }
  // Waits (5 s at most) until every worker has ended.
  static bool workers_gone() {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (workers() > 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return workers() == 0;
  }
  // n no-ops sent together, then their replies read, in order.
  static void pipelined_noops(ZentClient& c, uint16_t first, int n) {
    Bytes stream;
    for (int i = 0; i < n; ++i) {
      const Bytes f =
          testsupport::frame(testsupport::encode_request(static_cast<uint16_t>(first + i), 1));
      stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(c.send_raw(stream));
    for (int i = 0; i < n; ++i) {
      Bytes reply;
      ASSERT_EQ(c.recv_frame(&reply), 1) << i;
      ASSERT_EQ(reply, PayloadWriter(false).u16(static_cast<uint16_t>(first + i)).u16(0).bytes());
    }
  }
};

TEST_F(RelayServer, RepliesAndRequestsGoThroughTheThreadsInOrder) {
  const uint64_t before = net_threads_hand_overs();
  ZentClient a, b;
  ASSERT_TRUE(open_session(a));
  ASSERT_TRUE(open_session(b));
  for (uint16_t id = 1; id <= 50; ++id) {
    ASSERT_TRUE(a.noop(id));
    ASSERT_TRUE(b.noop(static_cast<uint16_t>(id + 1000)));
  }
  pipelined_noops(a, 100, 300);
  // A request larger than the session's area comes in pieces: the worker
  // assembles it on the server thread, and the road goes on after it.
  Bytes big = testsupport::encode_request(9, 1);
  big.resize(200000, 0xee);
  ASSERT_TRUE(b.send_frame(big));
  Bytes reply;
  ASSERT_EQ(b.recv_frame(&reply), 1);
  EXPECT_EQ(reply, (Bytes{9, 0, 0, 0}));
  EXPECT_TRUE(b.noop(10));
  // The handshakes' replies and every no-op's.
  EXPECT_GE(net_threads_hand_overs() - before, 2u + 100u + 300u);
}

// The TCP layer's lines, as log readers know them, whichever thread makes
// the call.
TEST_F(RelayServer, ReceivesAndSendsLogTheTcpLinesAsOnTheServerThread) {
  expect_tcp_lines_of_a_session();
}

// What a client sends after its handshake reply reaches a network thread
// first: input the server refuses is refused the same way, with the same
// lines, and nobody else notices.
struct HostileCase {
  const char* name;
  Bytes sent;          // after the handshake
  bool hang_up;        // the client closes after sending
  const char* line;    // logged (P0 or P2), or none
  bool after_timeout;  // closed only by the frame time-out
};

class HostileInput : public RelayServer, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInput, IsRefusedAsOnTheServerThread) {
  const HostileCase& hc = GetParam();
  LogCapture log("P2");
  session_set_frame_timeout_ms(300);
  ZentClient bad, other;
  ASSERT_TRUE(open_session(bad));
  ASSERT_TRUE(open_session(other));
  ASSERT_TRUE(bad.noop(1));
  const auto start = Clock::now();
  ASSERT_TRUE(bad.send_raw(hc.sent));
  if (hc.hang_up) {
    bad.close();
  } else {
    for (uint16_t id = 1; id <= 20; ++id) ASSERT_TRUE(other.noop(id));
    EXPECT_TRUE(bad.closed_without_reply(5000));
  }
  if (hc.after_timeout) {
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  }
  // Only the well-behaved client's worker is left.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (workers() > 1 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(workers(), 1);
  if (hc.line != nullptr) {
    EXPECT_TRUE(log.contains(hc.line)) << log.text();
  }
  EXPECT_FALSE(log.contains("P0: Unexpected")) << log.text();
  EXPECT_TRUE(other.noop(99));
}

Bytes length_word(uint32_t n) { return PayloadWriter(true).u32(n).bytes(); }
Bytes with(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInput,
    ::testing::Values(
        HostileCase{"LengthAboveTheLimit", length_word(0x100001), false,
                    "server message size exceeds limit", false},
        HostileCase{"LargestLengthWord", length_word(0xffffffff), false,
                    "server message size exceeds limit", false},
        HostileCase{"ZeroLength", length_word(0), false, "tcp_recv(): failed", false},
        HostileCase{"UnknownClass", testsupport::frame(testsupport::encode_request(2, 2)), false,
                    nullptr, false},
        HostileCase{"HalfALengthWordThenSilence", Bytes{0, 0}, false,
                    "Receive time-out in the middle of a message", true},
        HostileCase{"PartOfAPayloadThenSilence", with(length_word(8), Bytes{1, 0}), false,
                    "Receive time-out in the middle of a message", true},
        HostileCase{"HangUpInsideTheLengthWord", Bytes{0, 0, 0}, true, "tcp_recv(): failed", false},
        HostileCase{"HangUpInsideThePayload", with(length_word(100), Bytes(10, 7)), true,
                    "tcp_recv(): failed", false}),
    [](const ::testing::TestParamInfo<HostileCase>& p) { return std::string(p.param.name); });

// Sessions a network thread holds when the shutdown comes: idle ones
// waiting there for their next request, busy ones whose replies are on
// their way. Each comes back, its worker ends its database session, and
// nothing is left behind.
TEST_F(RelayServer, TheShutdownTakesBackEverySessionTheThreadsHold) {
  std::vector<ZentClient> idle(3);
  for (ZentClient& c : idle) {
    ASSERT_TRUE(open_session(c));
    ASSERT_TRUE(c.noop(1));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int k = 0; k < 4; ++k)
    busy.emplace_back([this, &done] {
      ZentClient c;
      if (!open_session(c)) return;
      for (uint16_t id = 1; !done && c.noop(id); ++id) {
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop();
  done = true;
  for (std::thread& t : busy) t.join();
  for (ZentClient& c : idle) EXPECT_TRUE(c.closed_without_reply(5000));
}

// A close from another session (killthread's road) of a session a network
// thread holds: the thread gives it back, and only then is its socket
// closed; the client sees its connection end, the others go on.
TEST_F(RelayServer, AClosedSessionComesBackBeforeItsSocketCloses) {
  ZentClient victim, other;
  ASSERT_TRUE(open_session(victim));
  ASSERT_TRUE(open_session(other));
  ASSERT_TRUE(victim.noop(1));  // now waiting in a network thread
  close_worker_of_oldest();
  EXPECT_TRUE(victim.closed_without_reply(5000));
  EXPECT_TRUE(other.noop(2));
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (workers() > 1 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(workers(), 1);
}

// Clients connecting, serving a few requests and going (in order, in the
// middle of a frame, with replies unread) while others keep the server
// busy: every one served is answered right, and no worker is left over.
TEST_F(RelayServer, ClientsComeAndGoUnderLoad) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> busy;
  for (int k = 0; k < 2; ++k)
    busy.emplace_back([this, &stop, &failures] {
      ZentClient c;
      if (!open_session(c)) {
        ++failures;
        return;
      }
      for (uint16_t id = 1; !stop; ++id)
        if (!c.noop(id)) {
          ++failures;
          return;
        }
    });
  std::vector<std::thread> comers;
  for (int k = 0; k < 4; ++k)
    comers.emplace_back([this, k, &failures] {
      for (int round = 0; round < 25; ++round) {
        ZentClient c;
        if (!open_session(c)) {
          ++failures;
          continue;
        }
        for (uint16_t id = 1; id <= 5; ++id)
          if (!c.noop(id)) ++failures;
        switch ((round + k) % 3) {
          case 0: break;  // closes in order
          case 1:         // in the middle of a frame
            c.send_raw(Bytes{0, 0, 0, 8, 1});
            break;
          case 2: {  // requests whose replies it never reads
            Bytes stream;
            for (uint16_t id = 1; id <= 50; ++id) {
              const Bytes f = testsupport::frame(testsupport::encode_request(id, 1));
              stream.insert(stream.end(), f.begin(), f.end());
            }
            c.send_raw(stream);
            break;
          }
        }
        c.close();
      }
    });
  for (std::thread& t : comers) t.join();
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(workers_gone());
}

// --- A reply that waits for room ----------------------------------------------

// The kernel on the test thread with a driver task in place of the idle
// task, every reply through one network thread, and one worker on a socket
// pair whose server end takes little: the client end holds the handshake
// and many no-ops, whose replies pile up while it does not read. (The idle
// task would close a connection whose client sends on while its reply
// waits; here every request is in before the first reply.)
class UnreadRelayedReplies : public testsupport::ServerFrame {
 protected:
  static constexpr int kNoops = 4000;
  void SetUp() override {
    ASSERT_TRUE(log_.start());
    set_up_frame(4);
    net_threads_relay_always(true);
    ASSERT_EQ(net_threads_start(1), 0);
    g_hand_overs_before = net_threads_hand_overs();
    g_client = start_worker();
    const int small = 4096;
    ASSERT_EQ(
        setsockopt(session_of(tc_worker[0])->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
        0);
  }
  void TearDown() override {
    net_threads_stop();
    net_threads_relay_always(false);
    tear_down_frame();
    log_.stop();
  }
  // The handshake and n no-ops, in the client's end at once.
  void send_requests(int n) {
    Bytes stream = testsupport::frame(testsupport::encode_startup({}));
    for (int id = 1; id <= n; ++id) {
      const Bytes f = testsupport::frame(testsupport::encode_request(static_cast<uint16_t>(id), 1));
      stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_EQ(write(g_client, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  }
  // From the driver: the idle task's wake-up for the handshake.
  static void wake_for_handshake() {
    ++client_pending_cnt;
    thread_unblock(tc_worker[0]);
  }
  // The worker's reply waits for room on the server thread's timer.
  static bool reply_waits() {
    Task* t = tc_worker[0];
    if (t == nullptr) return false;
    const ClientSession* s = session_of(t);
    return !s->relay.relayed && s->async_state == AS_XMIT2 && thread_wchan(t) != nullptr;
  }
  // Takes what the client's end holds; the complete replies: the
  // handshake's first, then the no-ops' in order.
  static int take_replies() {
    for (;;) {
      uint8_t chunk[4096];
      const ssize_t n = recv(g_client, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      g_got.insert(g_got.end(), chunk, chunk + n);
    }
    const std::vector<Bytes> replies = testsupport::whole_frames(g_got);
    for (size_t i = 1; i < replies.size(); ++i)
      if (replies[i] != PayloadWriter(false).u16(static_cast<uint16_t>(i)).u16(0).bytes())
        return -1;
    return static_cast<int>(replies.size());
  }

  testsupport::MemoryLog log_;
  static inline int g_client = -1;
  static inline Bytes g_got;
  static inline uint64_t g_hand_overs_before = 0;
};

// The reply that no longer fits comes back to the worker, which waits for
// room as before; once the client reads, every reply goes out whole and in
// order, through the network thread again.
TEST_F(UnreadRelayedReplies, AReplyWaitsForRoomAndGoesOutWhenTheClientReads) {
  send_requests(kNoops);
  g_got.clear();
  static bool waited;
  static int replies;
  waited = false;
  replies = 0;
  run([] {
    wake_for_handshake();
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (replies != kNoops + 1 && replies >= 0 && Clock::now() < end) {
      thread_yield();
      if (!waited && reply_waits()) {
        waited = true;
        // From here on the socket takes what the client reads: the rest
        // flows without a wait for every few replies.
        const int large = 1 << 20;
        setsockopt(session_of(tc_worker[0])->sockfd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
      }
      if (waited) replies = take_replies();
    }
    thread_stop();
  });
  EXPECT_TRUE(waited);
  EXPECT_EQ(replies, kNoops + 1);
  EXPECT_GT(net_threads_hand_overs() - g_hand_overs_before, static_cast<uint64_t>(kNoops / 2));
  EXPECT_EQ(client_pending_cnt, 0);
}

TEST_F(UnreadRelayedReplies, AClientThatTakesNoReplyIsDroppedAfterTheTimeOut) {
  LogCapture log("P0");
  session_set_frame_timeout_ms(300);
  send_requests(kNoops);
  static bool waited, gone;
  static Clock::time_point waiting_since;
  waited = gone = false;
  run([] {
    wake_for_handshake();
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!waited && Clock::now() < end) {
      thread_yield();
      waited = reply_waits();
    }
    waiting_since = Clock::now();
    end = Clock::now() + std::chrono::seconds(5);
    while (tc_worker[0] != nullptr && Clock::now() < end) thread_yield();
    gone = tc_worker[0] == nullptr;
    thread_stop();
  });
  ASSERT_TRUE(waited);
  EXPECT_TRUE(gone);
  EXPECT_GE(Clock::now() - waiting_since, std::chrono::milliseconds(250));
  EXPECT_TRUE(log.contains("Send time-out: the client takes no reply - dropping connection"))
      << log.text();
  EXPECT_EQ(dbml_db_sessions_open(), 0);
}

// The shutdown's close while the network thread holds the session: waiting
// there for the next request, or in the middle of replies the client
// reads as they come. The session comes back, its worker ends at once, and
// the client gets whole replies in order, then the end of the stream.
TEST_F(UnreadRelayedReplies, TheShutdownTakesBackTheSessionWhateverItsThreadDoes) {
  static int delay_us;
  for (const int requests : {0, kNoops}) {
    for (const int d : {0, 50, 500, 3000}) {
      if (requests == 0 && d > 0) continue;
      SCOPED_TRACE(testing::Message() << requests << " requests, close after " << d << " us");
      if (tc_worker[0] == nullptr) {
        g_client = start_worker();
        const int small = 4096;
        ASSERT_EQ(setsockopt(session_of(tc_worker[0])->sockfd, SOL_SOCKET, SO_SNDBUF, &small,
                             sizeof small),
                  0);
      }
      send_requests(requests);
      g_got.clear();
      delay_us = d;
      std::atomic<bool> reading{true};
      std::thread reader([&reading] {
        while (reading) {
          if (take_replies() < 0) return;
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      });
      static double close_seconds;
      static bool held;
      run([] {
        // The idle task's part while the shutdown waits for the worker,
        // which waits for the network thread's post.
        static Task* idle = nullptr;
        if (idle == nullptr)
          idle = thread_create(
              +[] {
                for (;;) thread_yield();
              },
              10);
        wake_for_handshake();
        // Until the handshake's reply has gone through the thread.
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (net_threads_hand_overs() == g_hand_overs_before && Clock::now() < end)
          thread_yield();
        const auto until = Clock::now() + std::chrono::microseconds(delay_us);
        while (Clock::now() < until) thread_yield();
        held = tc_worker[0] != nullptr && session_of(tc_worker[0])->relay.relayed;
        const auto t0 = Clock::now();
        sessions_close_all();
        close_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        thread_stop();
      });
      reading = false;
      reader.join();
      if (requests == 0) {
        EXPECT_TRUE(held);
      }
      EXPECT_LT(close_seconds, 1.0);
      EXPECT_EQ(workers(), 0);
      EXPECT_EQ(dbml_db_sessions_open(), 0);
      EXPECT_GE(take_replies(), 1);  // the handshake's at least, and no torn or stray one
      char byte;
      while (recv(g_client, &byte, 1, 0) > 0) {
      }
      g_hand_overs_before = net_threads_hand_overs();
    }
  }
}

// Chosen as the server does: a lone client's replies go out from the
// server thread (a network thread's wake-up would lengthen its round trip);
// while the server thread is saturated and other work waits, replies go to
// the threads.
class AdaptiveServer : public RelayServer {
 protected:
  bool relay_always() const override { return false; }
};

TEST_F(AdaptiveServer, ALoneClientIsServedByTheServerThreadItself) {
  ZentClient c;
  ASSERT_TRUE(open_session(c));
  const uint64_t before = net_threads_hand_overs();
  for (uint16_t id = 1; id <= 200; ++id) ASSERT_TRUE(c.noop(id));
  EXPECT_EQ(net_threads_hand_overs(), before);
}

// A task that keeps the server thread busy (a long scan would): the server
// thread is saturated and other work waits whenever a reply is done, so
// replies go to the threads, and still come whole and in order. The load
// sample is taken as saturated: on a crowded machine the busy task waits
// for a processor too, and its thread's share stays below the mark.
class SaturatedServer : public AdaptiveServer {
 protected:
  void TearDown() override {
    AdaptiveServer::TearDown();
    thread_set_yield_hook(nullptr);
    net_threads_assume_saturated(false);
  }
  void add_tasks() override {
    net_threads_assume_saturated(true);
    // As the server has it: the sockets are served from the busy task's
    // yields.
    thread_set_yield_hook(serve_sockets_at_yield);
    ASSERT_NE(thread_create(
                  +[] {
                    while (!server_shutdown) {
                      const auto until = Clock::now() + std::chrono::microseconds(200);
                      while (Clock::now() < until) {
                      }
                      thread_yield();
                    }
                  },
                  5),
              nullptr);
  }
};

TEST_F(SaturatedServer, RepliesGoToTheThreadsWhileOtherWorkWaits) {
  ZentClient a, b;
  ASSERT_TRUE(open_session(a));
  ASSERT_TRUE(open_session(b));
  // The first sample of the server thread's load takes a few milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t before = net_threads_hand_overs();
  for (uint16_t id = 1; id <= 100; ++id) {
    ASSERT_TRUE(a.noop(id));
    ASSERT_TRUE(b.noop(static_cast<uint16_t>(id + 500)));
  }
  pipelined_noops(a, 1000, 50);
  EXPECT_GT(net_threads_hand_overs() - before, 100u);
}

}  // namespace
