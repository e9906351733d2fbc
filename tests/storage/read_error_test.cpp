// Pages the disk cannot read (EIO).
//
// While serving: the request that needs such a page fails with status 20
// (a record read, one that must first walk the file's used-cluster list,
// an iteration, a put that meets a free slot's page, which stays listed),
// the cause is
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
#include "storage/disk_export.h"
#include "storage/fixrec_server_run.h"
#include "support/log_capture.h"
#include "support/set_check.h"

namespace {

using fixrec_test::check_records;
using fixrec_test::commit_puts;
using fixrec_test::record;
using fixrec_test::run;
using fixrec_test::run_paths;

const char* const kRoot = fixrec_test::kRunRoot;
constexpr uint32_t kPerCluster = 13;  // records of 600 bytes in a one-page cluster

// 0 and the record's bytes, or the read's result.
int read_record(uint32_t recno, std::vector<uint8_t>* out) {
  out->assign(run()->size, 0);
  return FixRec_Get(run()->file, recno, out->data(), nullptr, nullptr);
}

class ReadError : public fixrec_test::ServerRunFixture {
 protected:
  void make() { ServerRunFixture::make(400, 0, 600); }
};

// --- While serving ----------------------------------------------------------------------------

// A record of cluster 5, deleted: its slot is the free list's only item.
constexpr uint32_t kFreed = 4 * kPerCluster + 3;

void fill_body() {
  commit_puts(static_cast<int>(kPerCluster) * 6);
  fixrec_test::ServerRun* r = run();
  std::vector<uint8_t> b(r->size);
  ASSERT_EQ(Tlog_Begin(r->tx, "d", 1), 0);
  ASSERT_EQ(FixRec_GetLock(r->file, kFreed, b.data(), nullptr, r->tx, r->locks), 0);
  ASSERT_EQ(FixRec_Delete(r->file, kFreed, nullptr, r->tx), 0);
  ASSERT_EQ(Tlog_Commit(r->tx), 0);
  ASSERT_EQ(Tlog_FinalCommit(r->tx), 0);
  Node_ReleaseAllAdvLocks(r->locks);
  r->acked.erase(kFreed);
  r->served = true;
}

// A put in a transaction of its own: its result; a put that fails is
// rolled back, its status code in *status.
int put_one(uint32_t* recno, uint32_t* status = nullptr) {
  fixrec_test::ServerRun* r = run();
  const uint32_t tag = ++r->tag;
  if (Tlog_Begin(r->tx, "p", 1) != 0) return -1;
  if (FixRec_Put(r->file, recno, record(r->size, tag).data(), nullptr, r->tx) != 0) {
    if (status != nullptr) *status = error_code(get_error());
    EXPECT_EQ(Tlog_Rollback(r->tx, 0), 0);
    return -1;
  }
  if (Tlog_Commit(r->tx) != 0 || Tlog_FinalCommit(r->tx) != 0) return -1;
  r->acked[*recno] = tag;
  return 0;
}

void unreadable_body() {
  // Nothing of the file has been read since the start: the read that must
  // walk its used-cluster list first fails, and so does the next one.
  std::vector<uint8_t> b;
  run()->disk.fail_reads(kRoot, EIO);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_record(1, &b), -1) << round;
    EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE) << round;
  }
  run()->disk.fail_reads(kRoot, 0);
  // Cluster 1 (records 1..13) is read before the disk goes bad again; the
  // others have not been read since the start.
  ASSERT_EQ(read_record(1, &b), 0);
  run()->disk.fail_reads(kRoot, EIO);
  const uint32_t far = 3 * kPerCluster + 2;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_record(far, &b), -1) << round;
    EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE) << round;
    EXPECT_EQ(read_record(far + kPerCluster, &b), -1) << round;
  }
  // A put that meets the free slot's page fails; the slot stays listed.
  uint32_t recno = 0, status = 0;
  EXPECT_EQ(put_one(&recno, &status), -1);
  EXPECT_EQ(status, static_cast<uint32_t>(VOL_E_NO_SPACE));
  // A walk stops where it meets the page.
  FixRec_ITER it;
  FixRec_InitIter(&it);
  int rc = FixRec_First(run()->file, &recno, b.data(), &it, nullptr);
  while (rc == 0) rc = FixRec_Next(run()->file, &recno, b.data(), &it, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(recno, kPerCluster);
  FixRec_ReleaseIter(&it);
  // What is at hand is served: reads, and a transaction updating them.
  for (uint32_t r = 1; r <= kPerCluster; ++r) {
    ASSERT_EQ(read_record(r, &b), 0) << r;
    EXPECT_TRUE(b == record(run()->size, run()->acked[r])) << r;
  }
  std::map<uint32_t, uint32_t> updated;
  fixrec_test::updates_precommitted(5, &updated);
  ASSERT_EQ(Tlog_FinalCommit(run()->tx), 0);
  fixrec_test::acknowledge(updated);
  // The disk reads again: so does the request.
  run()->disk.fail_reads(kRoot, 0);
  ASSERT_EQ(read_record(far, &b), 0);
  EXPECT_TRUE(b == record(run()->size, run()->acked[far]));
  ASSERT_EQ(put_one(&recno), 0);
  EXPECT_EQ(recno, kFreed);
  commit_puts(5);
  EXPECT_EQ(Tlog_Checkpoint("disk reads again"), 0);
  run()->served = true;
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
  ASSERT_TRUE(run()->served);
  run()->served = false;
  stop();  // the next start reads every page anew
  start();
  ASSERT_FALSE(HasFatalFailure());
  run()->disk.set_nowait(GetParam().nowait);
  // Logged once for the file and error, whichever page.
  const std::string text = serve_logged(unreadable_body);
  ASSERT_FALSE(HasFailure());
  const std::string cause = strerror(EIO);
  ASSERT_NE(text.find(cause), std::string::npos) << text;
  EXPECT_EQ(text.find(cause), text.rfind(cause)) << text;
  run()->disk.set_nowait(true);
  cut_recover_and_check(GetParam().name);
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
  storage_test::save_disk(run()->disk, run_paths(), false);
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
  const std::map<uint32_t, uint32_t> acked = run()->acked;
  cut();  // the commits are in the log only
  EXPECT_EXIT(
      {
        debug_set_stream(stderr);
        debug_set_flags("*0");
        open();
        panic_set_stop_handler(save_and_stop);
        run()->disk.fail_reads(c.path, EIO);
        Tlog_Recover();
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "cannot be read - the start stops");
  // The disk as the stopped start left it, reading again.
  const uint32_t file_id = run()->file_id;
  fresh_disk();
  run()->file_id = file_id;
  storage_test::load_disk(run()->disk, run_paths());
  ASSERT_FALSE(HasFatalFailure());
  run()->acked = acked;
  start();
  ASSERT_FALSE(HasFatalFailure());
  check_records("after the later start");
  stop();
  testsupport::expect_set_consistent(run_paths(), c.name);
}

INSTANTIATE_TEST_SUITE_P(Storage, ReadErrorInRecovery,
                         ::testing::Values(RecoveryCase{"DataPage", "/v/root.vol"},
                                           RecoveryCase{"LogPage", "/v/log.vol"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
