// fixrec_server_run.h - a server run over a set of a root and a LOG volume
// on the file double, holding one fixed-record file, for the tests of disk
// errors: the set made, the start (with recovery) and the stop, task bodies
// run with the I/O threads, transactions of puts, and the records read back
// against those acknowledged.
//
// Task bodies take no arguments: they reach the run through run(), which
// the fixture sets for the length of a test.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "platform/fault_file.h"
#include "platform/platform_testing.h"
#include "storage/fixrec.h"
#include "storage/fixrec_fixture.h"
#include "storage/node_logrec.h"
#include "storage/server_stop.h"
#include "storage/task_runner.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/volume_set.h"
#include "support/log_capture.h"
#include "support/set_check.h"

namespace fixrec_test {

inline const char* const kRunRoot = "/v/root.vol";
inline const char* const kRunLog = "/v/log.vol";

struct ServerRun {
  platform::FaultFileSystem disk;
  uint32_t file_id = 0;
  uint32_t size = 600;  // record size
  int nbufs = 64;
  Node* file = nullptr;
  Node* tx = nullptr;
  Node_ADVLOCK* locks = nullptr;
  uint32_t tag = 0;
  std::map<uint32_t, uint32_t> acked;      // recno -> tag, committed
  std::map<uint32_t, uint32_t> in_flight;  // recno -> tag of a commit a stop cut
  bool served = false;
};

inline ServerRun*& run() {
  static ServerRun* r = nullptr;
  return r;
}

inline const std::vector<std::string>& run_paths() {
  static const std::vector<std::string> paths = {kRunRoot, kRunLog};
  return paths;
}

// n transactions of one put each, every one acknowledged.
inline void commit_puts(int n) {
  ServerRun* r = run();
  for (int i = 0; i < n; ++i) {
    const uint32_t tag = ++r->tag;
    ASSERT_EQ(Tlog_Begin(r->tx, "t", 1), 0);
    uint32_t recno = 0;
    ASSERT_EQ(FixRec_Put(r->file, &recno, record(r->size, tag).data(), nullptr, r->tx), 0);
    ASSERT_EQ(Tlog_Commit(r->tx), 0);
    ASSERT_EQ(Tlog_FinalCommit(r->tx), 0) << "put " << tag;
    r->acked[recno] = tag;
  }
}

// One transaction that updates the first n acknowledged records to new
// tags, left pre-committed; *to gets them.
inline void updates_precommitted(int n, std::map<uint32_t, uint32_t>* to) {
  ServerRun* r = run();
  to->clear();
  ASSERT_EQ(Tlog_Begin(r->tx, "u", 1), 0);
  for (const auto& [recno, old] : r->acked) {
    if (static_cast<int>(to->size()) == n) break;
    std::vector<uint8_t> before(r->size);
    ASSERT_EQ(FixRec_GetLock(r->file, recno, before.data(), nullptr, r->tx, r->locks), 0);
    const uint32_t tag = ++r->tag;
    ASSERT_EQ(FixRec_Update(r->file, recno, record(r->size, tag).data(), nullptr, r->tx), 0);
    (*to)[recno] = tag;
  }
  ASSERT_EQ(Tlog_Commit(r->tx), 0);
}

// The updates of a transaction committed: acknowledged, its locks let go.
inline void acknowledge(const std::map<uint32_t, uint32_t>& done) {
  for (const auto& [recno, tag] : done) run()->acked[recno] = tag;
  Node_ReleaseAllAdvLocks(run()->locks);
}

// Exactly the acknowledged records, each whole; of the commit a stop cut
// (in_flight), all of its records or none.
inline void check_records(const std::string& at) {
  SCOPED_TRACE(at);
  ServerRun* r = run();
  std::map<uint32_t, uint32_t> found;
  int took = -1;  // the cut commit: -1 unseen, 0 not there, 1 there
  for (uint32_t n = 1; n <= FixRec_MaxRecno(r->file); ++n) {
    std::vector<uint8_t> b(r->size);
    const int rc = FixRec_Get(r->file, n, b.data(), nullptr, nullptr);
    ASSERT_GE(rc, 0) << "recno " << n;
    if (rc != 0) continue;
    auto it = r->acked.find(n);
    ASSERT_NE(it, r->acked.end()) << "recno " << n << " was never acknowledged";
    found[n] = it->second;
    auto fl = r->in_flight.find(n);
    if (fl != r->in_flight.end()) {
      const bool there = b == record(r->size, fl->second);
      EXPECT_NE(took, there ? 0 : 1) << "recno " << n << ": the cut commit is there in part";
      took = there ? 1 : 0;
      if (there) continue;
    }
    EXPECT_TRUE(b == record(r->size, it->second)) << "recno " << n << " not whole";
  }
  EXPECT_EQ(found, r->acked);
  EXPECT_EQ(meta_counts(r->file), counted(r->file));
}

class ServerRunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    run() = new ServerRun;
    platform::set_file_system(&run()->disk);
  }
  void TearDown() override {
    if (Vol_GetRootVol() != nullptr) stop();
    platform::set_file_system(nullptr);
    delete run();
    run() = nullptr;
  }
  // A new set: a LOG volume of log_pages growing by log_ext, a record file
  // of records of size bytes; closed.
  void make(uint32_t log_pages, uint32_t log_ext, uint32_t size) {
    run()->size = size;
    create_fixrec_set(kRunRoot, kRunLog, log_pages, log_ext, size, &run()->file_id);
    if (HasFatalFailure()) return;
    stop();
  }
  // The start up to recovery (the set opened, the log and the record
  // files set up), then the rest of it.
  void open() {
    const char* paths[] = {kRunRoot, kRunLog};
    ASSERT_NE(Vol_OpenSet(2, paths), nullptr);
    ASSERT_EQ(Vol_SetSyncMode(1), 0);
    ASSERT_EQ(buf_Init(run()->nbufs, run()->nbufs), 0);
    ASSERT_EQ(Engine_StartLog(), 0);
    ASSERT_EQ(FixRec_Init(), 0);
  }
  void recover() {
    ServerRun* r = run();
    ASSERT_EQ(Tlog_Recover(), 0);
    ASSERT_EQ(Tlog_Checkpoint("Server startup"), 0);
    r->file = Node_Find(r->file_id);
    ASSERT_NE(r->file, nullptr);
    ASSERT_EQ(Node_Open(r->file), 0);
    r->tx = Tlog_Create();
    ASSERT_NE(r->tx, nullptr);
    r->locks = Node_InitAdvLock(64, 64);
  }
  void start() {
    open();
    if (HasFatalFailure()) return;
    recover();
  }
  void stop() {
    ServerRun* r = run();
    if (r->locks != nullptr) {
      Node_ReleaseAllAdvLocks(r->locks);
      Node_FreeAdvLock(r->locks);
      r->locks = nullptr;
    }
    if (r->file != nullptr && Node_RefCount(r->file) > 0) Node_Close(r->file);
    r->file = nullptr;
    if (r->tx != nullptr && Node_RefCount(r->tx) > 0) Node_Close(r->tx);
    r->tx = nullptr;
    storage_test::stop_as_server(r->disk.crashed());
  }
  // Runs body as a task with the I/O threads; false when it stalled.
  static bool serve(storage_test::TaskRunner::Body body) {
    if (tio_setup() != 0) return false;
    storage_test::TaskRunner runner;
    const bool ran = runner.run({body});
    // The threads may still notify until they stop.
    tio_cleanup();
    return ran;
  }
  // Runs body, which sets served once it gets to its end, with the lines
  // logged at level 0 captured: those lines.
  std::string serve_logged(storage_test::TaskRunner::Body body) {
    testsupport::LogCapture log("*0");
    const bool ran = serve(body);
    const std::string text = log.text();
    EXPECT_TRUE(ran && run()->served) << text;
    return text;
  }
  // A set made as make says and started, body served (the lines it logged
  // at level 0 in *logged), then the power cut, recovery and the check.
  void serve_cut_and_check(uint32_t log_pages, uint32_t log_ext, uint32_t size,
                           storage_test::TaskRunner::Body body, const std::string& what,
                           std::string* logged = nullptr) {
    make(log_pages, log_ext, size);
    if (HasFatalFailure()) return;
    start();
    if (HasFatalFailure()) return;
    const std::string text = serve_logged(body);
    if (logged != nullptr) *logged = text;
    if (HasFailure()) return;
    cut_recover_and_check(what);
  }
  // A power cut: only what was flushed stays.
  void cut() {
    run()->disk.crash_at(1, platform::PowerLoss::DropUnflushed);
    stop();
    run()->disk.lose_power(platform::PowerLoss::DropUnflushed);
  }
  // The records while serving, a power cut, the start that recovers, the
  // records again and the consistency check.
  void cut_recover_and_check(const std::string& what) {
    check_records("while serving");
    cut();
    start();
    ASSERT_FALSE(HasFatalFailure());
    check_records("after recovery");
    stop();
    testsupport::expect_set_consistent(run_paths(), what);
  }
  // The process's disk replaced by a fresh one (the parent of a death test
  // takes on what its child left).
  void fresh_disk() {
    platform::set_file_system(nullptr);
    delete run();
    run() = new ServerRun;
    platform::set_file_system(&run()->disk);
  }
};

}  // namespace fixrec_test
