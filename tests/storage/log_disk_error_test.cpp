// A server whose LOG volume fails while transactions commit.
//
// Before the link: a write of a transaction's own unit that fails (EIO, or
// a file system that is full) refuses the commit before anything of it is
// in the root's chain: status 20, the caller rolls the transaction back,
// the server serves on, and once the fault clears commits go through. A
// write that fails once is written again before the link, and the commit
// stands. A LOG volume that cannot grow (the file system full) refuses the
// change or the commit that needs a page; the rollback still finds pages.
//
// After the link, or a failed flush of the LOG: nothing can be taken back.
// The server stops without acknowledging the commit and the next start
// recovers from what is on disk (a death test whose child saves its disk).
//
// Every scenario ends with a power cut, recovery, every acknowledged record
// there (the one in flight at a stop whole or not at all) and the
// consistency check clean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/panic.h"
#include "platform/fault_file.h"
#include "storage/buffer_cache.h"
#include "storage/crash_point.h"
#include "storage/disk_export.h"
#include "storage/fixrec.h"
#include "storage/fixrec_fixture.h"
#include "storage/page_io.h"
#include "storage/server_stop.h"
#include "storage/task_runner.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/volume_set.h"
#include "support/log_capture.h"
#include "support/set_check.h"

namespace {

using fixrec_test::record;

const char* kRoot = "/v/root.vol";
const char* kLog = "/v/log.vol";
const std::vector<std::string> kPaths = {kRoot, kLog};

// What the task bodies work on (task entries take no arguments).
struct World {
  platform::FaultFileSystem disk;
  Node* file = nullptr;
  Node* tx = nullptr;
  Node_ADVLOCK* locks = nullptr;
  uint32_t size = 600;
  uint32_t tag = 0;
  std::map<uint32_t, uint32_t> acked;     // recno -> tag, committed
  std::map<uint32_t, uint32_t> in_flight;  // recno -> tag of the commit a stop cut
  int param = 0;
  bool served = false;
};
World* w = nullptr;

int commit(Node* tx) {
  if (Tlog_Commit(tx) != 0) return -1;
  return Tlog_FinalCommit(tx);
}

// n transactions of one put each, every one acknowledged.
void commit_puts(int n) {
  for (int i = 0; i < n; ++i) {
    const uint32_t tag = ++w->tag;
    ASSERT_EQ(Tlog_Begin(w->tx, "t", 1), 0);
    uint32_t recno = 0;
    ASSERT_EQ(FixRec_Put(w->file, &recno, record(w->size, tag).data(), nullptr, w->tx), 0);
    ASSERT_EQ(commit(w->tx), 0) << "put " << tag;
    w->acked[recno] = tag;
  }
}

// One transaction that updates the first n acknowledged records to new
// tags, left pre-committed; *to gets them.
void updates_precommitted(int n, std::map<uint32_t, uint32_t>* to) {
  to->clear();
  ASSERT_EQ(Tlog_Begin(w->tx, "u", 1), 0);
  for (const auto& [recno, old] : w->acked) {
    if (static_cast<int>(to->size()) == n) break;
    std::vector<uint8_t> before(w->size);
    ASSERT_EQ(FixRec_GetLock(w->file, recno, before.data(), nullptr, w->tx, w->locks), 0);
    const uint32_t tag = ++w->tag;
    ASSERT_EQ(FixRec_Update(w->file, recno, record(w->size, tag).data(), nullptr, w->tx), 0);
    (*to)[recno] = tag;
  }
  ASSERT_EQ(Tlog_Commit(w->tx), 0);
}

void acknowledge(const std::map<uint32_t, uint32_t>& done) {
  for (const auto& [recno, tag] : done) w->acked[recno] = tag;
  Node_ReleaseAllAdvLocks(w->locks);
}

// Exactly the acknowledged records (and, for the commit a stop cut, either
// all of its new ones or none), each whole.
void check_records(const std::string& at) {
  SCOPED_TRACE(at);
  std::map<uint32_t, uint32_t> found;
  int took = -1;  // the in-flight commit: -1 unseen, 0 not there, 1 there
  for (uint32_t r = 1; r <= FixRec_MaxRecno(w->file); ++r) {
    std::vector<uint8_t> b(w->size);
    const int rc = FixRec_Get(w->file, r, b.data(), nullptr, nullptr);
    ASSERT_GE(rc, 0) << "recno " << r;
    if (rc != 0) continue;
    auto it = w->acked.find(r);
    ASSERT_NE(it, w->acked.end()) << "recno " << r << " was never acknowledged";
    auto fl = w->in_flight.find(r);
    if (fl != w->in_flight.end() && b == record(w->size, fl->second)) {
      EXPECT_NE(took, 0) << "recno " << r << ": the cut commit is there in part";
      took = 1;
      found[r] = it->second;
      continue;
    }
    if (fl != w->in_flight.end()) {
      EXPECT_NE(took, 1) << "recno " << r << ": the cut commit is there in part";
      took = 0;
    }
    EXPECT_TRUE(b == record(w->size, it->second)) << "recno " << r << " not whole";
    found[r] = it->second;
  }
  EXPECT_EQ(found, w->acked);
  EXPECT_EQ(fixrec_test::meta_counts(w->file), fixrec_test::counted(w->file));
}

class LogDiskError : public ::testing::Test {
 protected:
  void SetUp() override {
    w = new World;
    platform::set_file_system(&w->disk);
  }
  void TearDown() override {
    if (Vol_GetRootVol() != nullptr) stop();
    platform::set_file_system(nullptr);
    delete w;
    w = nullptr;
  }
  void make(uint32_t log_pages, uint32_t log_ext, uint32_t size) {
    w->size = size;
    fixrec_test::create_fixrec_set(kRoot, kLog, log_pages, log_ext, size, &file_id_);
    ASSERT_FALSE(HasFatalFailure());
    stop();
  }
  void start() {
    storage_test::start_as_server(kPaths, 64, 1, [] { ASSERT_EQ(FixRec_Init(), 0); });
    if (HasFatalFailure()) return;
    w->file = Node_Find(file_id_);
    ASSERT_NE(w->file, nullptr);
    ASSERT_EQ(Node_Open(w->file), 0);
    w->tx = Tlog_Create();
    ASSERT_NE(w->tx, nullptr);
    w->locks = Node_InitAdvLock(64, 64);
  }
  void stop() {
    if (w->locks != nullptr) {
      Node_ReleaseAllAdvLocks(w->locks);
      Node_FreeAdvLock(w->locks);
      w->locks = nullptr;
    }
    if (w->file != nullptr && Node_RefCount(w->file) > 0) Node_Close(w->file);
    w->file = nullptr;
    if (w->tx != nullptr && Node_RefCount(w->tx) > 0) Node_Close(w->tx);
    w->tx = nullptr;
    storage_test::stop_as_server(w->disk.crashed());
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
  // A power cut, the start that recovers, the records, the check.
  void cut_recover_and_check(const std::string& what) {
    check_records("while serving");
    w->disk.crash_at(1, platform::PowerLoss::DropUnflushed);
    stop();
    w->disk.lose_power(platform::PowerLoss::DropUnflushed);
    start();
    ASSERT_FALSE(HasFatalFailure());
    check_records("after recovery");
    stop();
    testsupport::expect_set_consistent({kRoot, kLog}, what);
  }

  uint32_t file_id_ = 0;
};

// --- Before the link: refused, rolled back, served on ----------------------------------------

struct RefusedCase {
  const char* name;
  int err;
  bool persistent;  // every write of the LOG fails until cleared; else the next one
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class LogUnitWriteFails : public LogDiskError, public ::testing::WithParamInterface<RefusedCase> {};

// The refused transaction's records read as they were; it is rolled back.
void expect_refused_and_roll_back(const std::map<uint32_t, uint32_t>& tried) {
  EXPECT_EQ(Tlog_FinalCommit(w->tx), -1);
  EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE);
  EXPECT_EQ(Tlog_TxDepth(w->tx), 1u);
  EXPECT_EQ(Tlog_Rollback(w->tx, 0), 0);
  EXPECT_EQ(Tlog_TxDepth(w->tx), 0u);
  Node_ReleaseAllAdvLocks(w->locks);
  for (const auto& [recno, tag] : tried) {
    std::vector<uint8_t> b(w->size);
    ASSERT_EQ(FixRec_Get(w->file, recno, b.data(), nullptr, nullptr), 0);
    EXPECT_TRUE(b == record(w->size, w->acked[recno])) << "recno " << recno;
  }
}

const RefusedCase* g_case = nullptr;

void unit_write_body() {
  const RefusedCase& c = *g_case;
  commit_puts(20);
  std::map<uint32_t, uint32_t> tried;
  updates_precommitted(5, &tried);
  const uint32_t failed = Vol_FailedWrites();
  if (c.persistent)
    w->disk.fail_file(kLog, c.err, 0);
  else
    w->disk.fail_write(1, c.err);
  if (!c.persistent) {
    // Written again before the link: the commit stands.
    EXPECT_EQ(Tlog_FinalCommit(w->tx), 0);
    EXPECT_EQ(Vol_FailedWrites() - failed, 1u);
    acknowledge(tried);
  } else {
    expect_refused_and_roll_back(tried);
    EXPECT_GT(Vol_FailedWrites() - failed, 1u);
    // Serving on: reads, and the next commit is refused the same way.
    check_records("while the LOG fails");
    updates_precommitted(3, &tried);
    expect_refused_and_roll_back(tried);
    w->disk.fail_file(kLog, 0, 0);
    updates_precommitted(5, &tried);
    EXPECT_EQ(Tlog_FinalCommit(w->tx), 0);
    acknowledge(tried);
  }
  commit_puts(10);
  EXPECT_EQ(Tlog_Checkpoint("after the fault"), 0);
  commit_puts(5);
  w->served = true;
}

TEST_P(LogUnitWriteFails, CommitIsRefusedBeforeTheLinkAndTheServerServesOn) {
  const RefusedCase& c = GetParam();
  g_case = &c;
  make(400, 0, 600);
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_FALSE(HasFatalFailure());
  {
    testsupport::LogCapture log("*0");
    ASSERT_TRUE(serve(unit_write_body));
    ASSERT_TRUE(w->served) << log.text();
    // The cause is logged once while it repeats.
    const std::string text = log.text();
    const std::string cause = strerror(c.err);
    ASSERT_NE(text.find(cause), std::string::npos) << text;
    EXPECT_EQ(text.find(cause), text.rfind(cause)) << text;
  }
  cut_recover_and_check(std::string("after ") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Storage, LogUnitWriteFails,
    ::testing::Values(RefusedCase{"EveryWriteEIO", EIO, true},
                      RefusedCase{"EveryWriteNoSpace", ENOSPC, true},
                      RefusedCase{"OneWriteEIO", EIO, false},
                      RefusedCase{"OneWriteNoSpace", ENOSPC, false}),
    [](const auto& i) { return std::string(i.param.name); });

// --- A LOG volume that cannot grow ------------------------------------------------------------

// Bytes the double's files hold now.
uint64_t disk_bytes() {
  uint64_t n = 0;
  for (const std::string& p : kPaths) n += w->disk.contents(p).size();
  return n;
}

void log_full_body() {
  commit_puts(5);
  // The file system is full: the LOG volume cannot grow past its size.
  w->disk.set_capacity(disk_bytes() + 3000);
  int refused = 0;
  for (int i = 0; i < 2000 && refused == 0; ++i) {
    const uint32_t tag = ++w->tag;
    uint32_t recno = 0;
    int rc = Tlog_Begin(w->tx, "t", 1);
    if (rc == 0) rc = FixRec_Put(w->file, &recno, record(w->size, tag).data(), nullptr, w->tx);
    if (rc == 0) rc = commit(w->tx);
    if (rc == 0) {
      w->acked[recno] = tag;
      continue;
    }
    ++refused;
    EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE);
    // The rollback finds the pages it needs.
    if (Tlog_TxDepth(w->tx) > 0) { EXPECT_EQ(Tlog_Rollback(w->tx, 0), 0); }
  }
  ASSERT_EQ(refused, 1) << "the LOG never ran short";
  check_records("with the LOG full");
  // A checkpoint gives the log's pages back: commits go on, still full.
  EXPECT_EQ(Tlog_Checkpoint("log full"), 0);
  commit_puts(20);
  w->disk.set_capacity(0);
  commit_puts(20);
  EXPECT_EQ(Tlog_Checkpoint("space again"), 0);
  w->served = true;
}

TEST_F(LogDiskError, LogThatCannotGrowRefusesAndTheServerServesOn) {
  // Records of nearly a page: the LOG fills after a few hundred commits.
  make(400, 64, 8000);
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_FALSE(HasFatalFailure());
  {
    testsupport::LogCapture log("*0");
    ASSERT_TRUE(serve(log_full_body));
    ASSERT_TRUE(w->served) << log.text();
    if (getenv("SHOWLOG")) fprintf(stderr, "%s", log.text().c_str());
  }
  cut_recover_and_check("after a full LOG file system");
}

// --- After the link: the server stops, the next start recovers ---------------------------------

enum class Stop { FlushAfterTheLink, FlushBeforeTheLink, RootLogWrite };

struct StopCase {
  const char* name;
  Stop where;
  const char* line;  // the reason logged
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class LogFailureStops : public LogDiskError, public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LogDiskError::SetUp();
  }
  void TearDown() override {
    LogDiskError::TearDown();
    storage_test::remove_export();
  }
};

// The child's panic handler: the disk as the power cut at the stop leaves
// it, and what was acknowledged.
void save_and_exit(const char* expression, const char*, int) {
  storage_test::save_disk(w->disk, kPaths, true);
  storage_test::save_numbers(w->acked, "acked");
  storage_test::save_numbers(w->in_flight, "in_flight");
  fprintf(stderr, "stopped: %s\n", expression);
  _exit(3);
}

void fail_log_flushes(const char*) { w->disk.fail_file(kLog, 0, EIO); }

void stop_body() {
  commit_puts(20);
  switch (static_cast<Stop>(w->param)) {
    case Stop::FlushAfterTheLink:
      updates_precommitted(5, &w->in_flight);
      setenv("ZENT_CRASH_POINT", "final_commit.before_force", 1);
      crash_point_arm_from_env();
      crash_point_set_action(fail_log_flushes);
      Tlog_FinalCommit(w->tx);
      break;
    case Stop::FlushBeforeTheLink:
      updates_precommitted(5, &w->in_flight);
      w->disk.fail_file(kLog, 0, EIO);
      Tlog_FinalCommit(w->tx);
      break;
    case Stop::RootLogWrite:
      w->disk.fail_file(kLog, EIO, 0);
      Tlog_Checkpoint("LOG failing");
      break;
  }
  ADD_FAILURE() << "the server did not stop";
}

TEST_P(LogFailureStops, WithoutAcknowledgingAndTheNextStartRecovers) {
  const StopCase& c = GetParam();
  w->param = static_cast<int>(c.where);
  storage_test::export_dir();
  make(400, 0, 600);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EXIT(
      {
        debug_set_stream(stderr);
        debug_set_flags("*0");
        start();
        panic_set_handler(save_and_exit);
        serve(stop_body);
        _exit(0);
      },
      ::testing::ExitedWithCode(3), c.line);
  // This process never ran the statement: the disk is the one the child
  // left.
  platform::set_file_system(nullptr);
  delete w;
  w = new World;
  platform::set_file_system(&w->disk);
  storage_test::load_disk(w->disk, kPaths);
  ASSERT_FALSE(HasFatalFailure());
  w->acked = storage_test::load_numbers("acked");
  w->in_flight = storage_test::load_numbers("in_flight");
  ASSERT_FALSE(w->acked.empty());
  start();
  ASSERT_FALSE(HasFatalFailure());
  check_records("after the restart");
  stop();
  testsupport::expect_set_consistent({kRoot, kLog}, std::string("after ") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Storage, LogFailureStops,
    ::testing::Values(StopCase{"FlushAfterTheLink", Stop::FlushAfterTheLink, "failed a flush"},
                      StopCase{"FlushBeforeTheLink", Stop::FlushBeforeTheLink, "failed a flush"},
                      StopCase{"RootLogWrite", Stop::RootLogWrite, "write of the root log failed"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
