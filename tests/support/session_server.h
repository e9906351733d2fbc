// session_server.h - the whole road of client sessions over TCP in-process:
// the real idle task (polling the sockets itself, as the server does), the
// workers and a task that plays the shutdown's part, with the kernel on a
// thread of its own, a listen socket on loopback, and, where a fixture asks
// for them, the network threads. The test thread plays the clients.
// Header-only; the test links zent_server, zent_volume_create and
// zent_fault_file.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/task_kernel.h"
#include "server/client_session.h"
#include "server/dbml_request.h"
#include "server/net_threads.h"
#include "server/server_main.h"
#include "server/server_tasks.h"
#include "server/server_testing.h"
#include "service/tcp.h"
#include "support/frame_events.h"
#include "support/log_capture.h"
#include "support/memory_log.h"
#include "support/net_util.h"
#include "support/zent_client.h"

namespace testsupport {

class SessionServer : public ServerFrame {
 protected:
  static constexpr int kSlots = 8;
  void SetUp() override { start(kSlots); }
  void TearDown() override {
    stop();
    if (server_listen_socket >= 0) tcp_close(server_listen_socket);
    server_listen_socket = -1;
    tear_down_frame();
    log_.stop();
  }
  MemoryLog log_;
  void start(int slots) {
    // The handshake opens a database session, whose transaction node
    // lives in the log.
    ASSERT_TRUE(log_.start());
    set_up_frame(slots);
    server_listen_socket = tcp_listen(nullptr);
    ASSERT_GE(server_listen_socket, 0);
    ASSERT_EQ(tcp_local_addr(server_listen_socket, nullptr, &port_, nullptr), 0);
    tc_idle = thread_create(idle_thread, 10);
    closer_ = thread_create(closer_body, 3);
    ASSERT_NE(closer_, nullptr);
    add_tasks();
    ASSERT_EQ(master_set_add(server_listen_socket), 0);
    if (network_threads() > 0) {
      net_threads_relay_always(relay_always());
      ASSERT_EQ(net_threads_start(network_threads()), 0);
    }
    kernel_ = std::thread([] { thread_run(); });
  }
  // Further tasks of a fixture, made before the kernel runs.
  virtual void add_tasks() {}
  // Network threads to start (none: the server thread sends and receives
  // everything), and whether every reply goes to them.
  virtual int network_threads() const { return 0; }
  virtual bool relay_always() const { return false; }
  // The shutdown's part: every session is closed and its worker ends
  // before the kernel stops.
  void stop() {
    if (!kernel_.joinable()) return;
    thread_post_unblock(closer_);
    notify_event("SHUTDOWN");
    kernel_.join();
    net_threads_stop();
    net_threads_relay_always(false);
    EXPECT_EQ(workers(), 0);
    EXPECT_EQ(dbml_db_sessions_open(), 0);
  }
  static void closer_body() {
    thread_block(thread_self());
    thread_yield();
    server_shutdown = 1;
    sessions_close_all();
    thread_stop();
  }
  // The TCP layer's lines, as log readers know them, on the road of every
  // request: a no-op's (the length word, then the 4-byte request, then the
  // reply), and a client that goes.
  void expect_tcp_lines_of_a_session() {
    ZentClient c;
    ASSERT_TRUE(open_session(c));
    {
      LogCapture log("X2");
      ASSERT_TRUE(c.noop(1));
      expect_in_order(log.text(), {"X2: tcp_recv, expected 4 bytes\n",
                                   "X2: tcp_recv, expected 4 bytes\n", "X2: tcp_send\n"});
    }
    LogCapture log("X2");
    c.close();
    for (int i = 0; i < 200 && workers() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.contains("X2: tcp_recv, expected 4 bytes\n")) << log.text();
    EXPECT_TRUE(log.contains("X2: tcp_recv: EOF\n")) << log.text();
    EXPECT_FALSE(log.contains("X1:")) << log.text();
  }
  bool connect(ZentClient& c) { return c.connect(port_); }
  // Connected and past the handshake.
  bool open_session(ZentClient& c) { return connect(c) && c.handshake(); }

  uint16_t port_ = 0;
  Task* closer_ = nullptr;
  std::thread kernel_;
};

}  // namespace testsupport
