// Pages the disk cannot read (EIO).
//
// While serving: the request that needs such a page fails with status 20
// (a record read, an iteration, a put that meets the slot), the cause is
// logged once per file and error while it repeats, and every request whose
// pages are at hand is served; once the disk reads again, so are the
// others. A read that fails at once and one that fails on an I/O thread
// take the same road.
//
// While the start recovers: the start stops with a clear line (no
// assertion), having done nothing a later start cannot do again, and the
// next start, with the disk good, recovers every acknowledged record.
//
// Each ends with a power cut or a restart, recovery, the records and the
// consistency check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/panic.h"
#include "platform/fault_file.h"
#include "storage/disk_export.h"
#include "storage/fixrec.h"
#include "storage/fixrec_fixture.h"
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
constexpr uint32_t kSize = 600;       // 13 records a page
constexpr uint32_t kPerCluster = 13;  // one-page clusters

struct World {
  platform::FaultFileSystem disk;
  Node* file = nullptr;
  Node* tx = nullptr;
  Node_ADVLOCK* locks = nullptr;
  uint32_t tag = 0;
  std::map<uint32_t, uint32_t> acked;  // recno -> tag
  bool served = false;
};
World* w = nullptr;

void commit_puts(int n) {
  for (int i = 0; i < n; ++i) {
    const uint32_t tag = ++w->tag;
    ASSERT_EQ(Tlog_Begin(w->tx, "t", 1), 0);
    uint32_t recno = 0;
    ASSERT_EQ(FixRec_Put(w->file, &recno, record(kSize, tag).data(), nullptr, w->tx), 0);
    ASSERT_EQ(Tlog_Commit(w->tx), 0);
    ASSERT_EQ(Tlog_FinalCommit(w->tx), 0);
    w->acked[recno] = tag;
  }
}

// 0 and the record's bytes, or the read's result.
int read_record(uint32_t recno, std::vector<uint8_t>* out) {
  out->assign(kSize, 0);
  return FixRec_Get(w->file, recno, out->data(), nullptr, nullptr);
}

void check_records(const std::string& at) {
  SCOPED_TRACE(at);
  std::map<uint32_t, uint32_t> found;
  for (uint32_t r = 1; r <= FixRec_MaxRecno(w->file); ++r) {
    std::vector<uint8_t> b;
    const int rc = read_record(r, &b);
    ASSERT_GE(rc, 0) << "recno " << r;
    if (rc != 0) continue;
    auto it = w->acked.find(r);
    ASSERT_NE(it, w->acked.end()) << "recno " << r << " was never acknowledged";
    EXPECT_TRUE(b == record(kSize, it->second)) << "recno " << r << " not whole";
    found[r] = it->second;
  }
  EXPECT_EQ(found, w->acked);
  EXPECT_EQ(fixrec_test::meta_counts(w->file), fixrec_test::counted(w->file));
}

class ReadError : public ::testing::Test {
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
  void make() {
    fixrec_test::create_fixrec_set(kRoot, kLog, 400, 0, kSize, &file_id_);
    ASSERT_FALSE(HasFatalFailure());
    stop();
  }
  // The start up to recovery; then recovery and the start-up checkpoint.
  void open() {
    const char* paths[] = {kRoot, kLog};
    ASSERT_NE(Vol_OpenSet(2, paths), nullptr);
    ASSERT_EQ(Vol_SetSyncMode(1), 0);
    ASSERT_EQ(buf_Init(64, 64), 0);
    ASSERT_EQ(Tlog_Init(), 0);
    ASSERT_EQ(FixRec_Init(), 0);
  }
  void recover() {
    ASSERT_EQ(Tlog_Recover(), 0);
    ASSERT_EQ(Tlog_Checkpoint("Server startup"), 0);
    w->file = Node_Find(file_id_);
    ASSERT_NE(w->file, nullptr);
    ASSERT_EQ(Node_Open(w->file), 0);
    w->tx = Tlog_Create();
    ASSERT_NE(w->tx, nullptr);
    w->locks = Node_InitAdvLock(64, 64);
  }
  void start() {
    open();
    if (HasFatalFailure()) return;
    recover();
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
  static bool serve(storage_test::TaskRunner::Body body) {
    if (tio_setup() != 0) return false;
    storage_test::TaskRunner runner;
    const bool ran = runner.run({body});
    tio_cleanup();
    return ran;
  }
  void cut() {
    w->disk.crash_at(1, platform::PowerLoss::DropUnflushed);
    stop();
    w->disk.lose_power(platform::PowerLoss::DropUnflushed);
  }

  uint32_t file_id_ = 0;
};

// --- While serving ----------------------------------------------------------------------------

void fill_body() {
  commit_puts(static_cast<int>(kPerCluster) * 6);
  w->served = true;
}

void unreadable_body() {
  // Cluster 1 (records 1..13) is read before the disk goes bad; the others
  // have not been read since the start.
  std::vector<uint8_t> b;
  ASSERT_EQ(read_record(1, &b), 0);
  w->disk.fail_reads(kRoot, EIO);
  const uint32_t far = 3 * kPerCluster + 2;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_record(far, &b), -1) << round;
    EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE) << round;
    EXPECT_EQ(read_record(far + kPerCluster, &b), -1) << round;
  }
  // A walk stops where it meets the page.
  FixRec_ITER it;
  FixRec_InitIter(&it);
  uint32_t recno = 0;
  int rc = FixRec_First(w->file, &recno, b.data(), &it, nullptr);
  while (rc == 0) rc = FixRec_Next(w->file, &recno, b.data(), &it, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(recno, kPerCluster);
  FixRec_ReleaseIter(&it);
  // What is at hand is served: reads, and a transaction updating them.
  for (uint32_t r = 1; r <= kPerCluster; ++r) {
    ASSERT_EQ(read_record(r, &b), 0) << r;
    EXPECT_TRUE(b == record(kSize, w->acked[r])) << r;
  }
  ASSERT_EQ(Tlog_Begin(w->tx, "u", 1), 0);
  std::map<uint32_t, uint32_t> updated;
  for (uint32_t r = 2; r <= 5; ++r) {
    ASSERT_EQ(FixRec_GetLock(w->file, r, b.data(), nullptr, w->tx, w->locks), 0);
    const uint32_t tag = ++w->tag;
    ASSERT_EQ(FixRec_Update(w->file, r, record(kSize, tag).data(), nullptr, w->tx), 0);
    updated[r] = tag;
  }
  ASSERT_EQ(Tlog_Commit(w->tx), 0);
  ASSERT_EQ(Tlog_FinalCommit(w->tx), 0);
  for (const auto& [r, tag] : updated) w->acked[r] = tag;
  Node_ReleaseAllAdvLocks(w->locks);
  // The disk reads again: so does the request.
  w->disk.fail_reads(kRoot, 0);
  ASSERT_EQ(read_record(far, &b), 0);
  EXPECT_TRUE(b == record(kSize, w->acked[far]));
  commit_puts(5);
  EXPECT_EQ(Tlog_Checkpoint("disk reads again"), 0);
  w->served = true;
}

struct ServeCase {
  const char* name;
  bool nowait;  // reads the system's cache serves at once; else on a thread
};

void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class ReadErrorServing : public ReadError, public ::testing::WithParamInterface<ServeCase> {};

TEST_P(ReadErrorServing, FailsTheRequestThatNeedsThePageAndServesTheOthers) {
  make();
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(serve(fill_body));
  ASSERT_TRUE(w->served);
  w->served = false;
  stop();  // the next start reads every page anew
  start();
  ASSERT_FALSE(HasFatalFailure());
  w->disk.set_nowait(GetParam().nowait);
  {
    testsupport::LogCapture log("*0");
    ASSERT_TRUE(serve(unreadable_body));
    ASSERT_TRUE(w->served) << log.text();
    // Logged once for the file and error, whichever page.
    const std::string text = log.text();
    const std::string cause = strerror(EIO);
    ASSERT_NE(text.find(cause), std::string::npos) << text;
    EXPECT_EQ(text.find(cause), text.rfind(cause)) << text;
  }
  w->disk.set_nowait(true);
  check_records("while serving");
  cut();
  start();
  ASSERT_FALSE(HasFatalFailure());
  check_records("after recovery");
  stop();
  testsupport::expect_set_consistent({kRoot, kLog}, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Storage, ReadErrorServing,
                         ::testing::Values(ServeCase{"AtOnce", true},
                                           ServeCase{"OnAThread", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// --- While the start recovers -----------------------------------------------------------------

struct RecoveryCase {
  const char* name;
  const char* path;  // the file that cannot be read
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class ReadErrorInRecovery : public ReadError, public ::testing::WithParamInterface<RecoveryCase> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ReadError::SetUp();
  }
  void TearDown() override {
    ReadError::TearDown();
    storage_test::remove_export();
  }
};

// The child's stop: the disk as the end of the process leaves it (every
// write the system took), then the exit the stop would make.
void save_and_stop(const char* reason) {
  storage_test::save_disk(w->disk, kPaths, false);
  fprintf(stderr, "stopped: %s\n", reason);
  fflush(nullptr);
  _exit(1);
}

TEST_P(ReadErrorInRecovery, StopsTheStartAndALaterStartRecovers) {
  const RecoveryCase& c = GetParam();
  storage_test::export_dir();
  make();
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(serve(fill_body));
  const std::map<uint32_t, uint32_t> acked = w->acked;
  cut();  // the commits are in the log only
  EXPECT_EXIT(
      {
        debug_set_stream(stderr);
        debug_set_flags("*0");
        open();
        panic_set_stop_handler(save_and_stop);
        w->disk.fail_reads(c.path, EIO);
        Tlog_Recover();
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "cannot be read - the start stops");
  // The disk as the stopped start left it, reading again.
  platform::set_file_system(nullptr);
  delete w;
  w = new World;
  platform::set_file_system(&w->disk);
  storage_test::load_disk(w->disk, kPaths);
  ASSERT_FALSE(HasFatalFailure());
  w->acked = acked;
  start();
  ASSERT_FALSE(HasFatalFailure());
  check_records("after the later start");
  stop();
  testsupport::expect_set_consistent({kRoot, kLog}, c.name);
}

INSTANTIATE_TEST_SUITE_P(Storage, ReadErrorInRecovery,
                         ::testing::Values(RecoveryCase{"DataPage", "/v/root.vol"},
                                           RecoveryCase{"LogPage", "/v/log.vol"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
