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
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/panic.h"
#include "storage/crash_file_system.h"
#include "storage/crash_point.h"
#include "storage/disk_export.h"
#include "storage/fixrec_server_run.h"
#include "storage/page_io.h"
#include "storage/storage_testing.h"
#include "support/log_capture.h"
#include "support/set_check.h"

namespace {

using fixrec_test::acknowledge;
using fixrec_test::check_records;
using fixrec_test::commit_puts;
using fixrec_test::record;
using fixrec_test::run;
using fixrec_test::run_paths;
using fixrec_test::updates_precommitted;

const char* const kLog = fixrec_test::kRunLog;

int commit(Node* tx) {
  if (Tlog_Commit(tx) != 0) return -1;
  return Tlog_FinalCommit(tx);
}

using LogDiskError = fixrec_test::ServerRunFixture;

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
  EXPECT_EQ(Tlog_FinalCommit(run()->tx), -1);
  EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE);
  EXPECT_EQ(Tlog_TxDepth(run()->tx), 1u);
  EXPECT_EQ(Tlog_Rollback(run()->tx, 0), 0);
  EXPECT_EQ(Tlog_TxDepth(run()->tx), 0u);
  Node_ReleaseAllAdvLocks(run()->locks);
  for (const auto& [recno, tag] : tried) {
    std::vector<uint8_t> b(run()->size);
    ASSERT_EQ(FixRec_Get(run()->file, recno, b.data(), nullptr, nullptr), 0);
    EXPECT_TRUE(b == record(run()->size, run()->acked[recno])) << "recno " << recno;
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
    run()->disk.fail_file(kLog, c.err, 0);
  else
    run()->disk.fail_write(1, c.err);
  if (!c.persistent) {
    // Written again before the link: the commit stands.
    EXPECT_EQ(Tlog_FinalCommit(run()->tx), 0);
    EXPECT_EQ(Vol_FailedWrites() - failed, 1u);
    acknowledge(tried);
  } else {
    expect_refused_and_roll_back(tried);
    EXPECT_GT(Vol_FailedWrites() - failed, 1u);
    // Serving on: reads, and the next commit is refused the same way.
    check_records("while the LOG fails");
    updates_precommitted(3, &tried);
    expect_refused_and_roll_back(tried);
    run()->disk.fail_file(kLog, 0, 0);
    updates_precommitted(5, &tried);
    EXPECT_EQ(Tlog_FinalCommit(run()->tx), 0);
    acknowledge(tried);
  }
  commit_puts(10);
  EXPECT_EQ(Tlog_Checkpoint("after the fault"), 0);
  commit_puts(5);
  run()->served = true;
}

TEST_P(LogUnitWriteFails, CommitIsRefusedBeforeTheLinkAndTheServerServesOn) {
  const RefusedCase& c = GetParam();
  g_case = &c;
  std::string text;
  serve_cut_and_check(400, 0, 600, unit_write_body, std::string("after ") + c.name, &text);
  ASSERT_FALSE(HasFailure());
  // The cause is logged once while it repeats.
  const std::string cause = strerror(c.err);
  ASSERT_NE(text.find(cause), std::string::npos) << text;
  EXPECT_EQ(text.find(cause), text.rfind(cause)) << text;
}

INSTANTIATE_TEST_SUITE_P(Storage, LogUnitWriteFails,
                         ::testing::Values(RefusedCase{"EveryWriteEIO", EIO, true},
                                           RefusedCase{"EveryWriteNoSpace", ENOSPC, true},
                                           RefusedCase{"OneWriteEIO", EIO, false},
                                           RefusedCase{"OneWriteNoSpace", ENOSPC, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// A unit too large for the room behind the root's last block is linked
// whole, its pages written at the link, its seal among them. A disk that
// fails from there refuses the commit: nothing is linked, and the seal made
// for it is dropped, so the next seal chains from the last one written. Were
// it kept, recovery would end the chain before every later commit.
constexpr int kUnitLinkedWhole = 14;  // updates of 600 bytes: more than a page

void fail_log_writes(const char*) { run()->disk.fail_file(kLog, EIO, 0); }

void link_write_body() {
  commit_puts(20);
  std::map<uint32_t, uint32_t> tried;
  updates_precommitted(kUnitLinkedWhole, &tried);
  const uint32_t root_pages = Tlog_RootPages();
  storage_test::ArmedCrashPoint point("final_commit.before_link", fail_log_writes);
  expect_refused_and_roll_back(tried);
  EXPECT_TRUE(point.disarm());
  EXPECT_EQ(Tlog_RootPages(), root_pages) << "linked";
  run()->disk.fail_file(kLog, 0, 0);
  updates_precommitted(kUnitLinkedWhole, &tried);
  EXPECT_EQ(Tlog_FinalCommit(run()->tx), 0);
  EXPECT_GT(Tlog_RootPages(), root_pages) << "not linked whole";
  acknowledge(tried);
  commit_puts(5);
  run()->served = true;
}

TEST_F(LogDiskError, AUnitTheDiskRefusesAtTheLinkIsRefusedAndItsSealDropped) {
  serve_cut_and_check(400, 0, 600, link_write_body, "after a unit refused at the link");
}

// A write of the root log's chain that fails once is written again at once:
// nothing built on the page yet, the server serves on.
void root_write_once_body() {
  commit_puts(13);  // the first cluster full: the next put adds one, logged in the root
  const uint32_t failed = Vol_FailedWrites();
  run()->disk.fail_write(1, EIO);
  commit_puts(1);
  EXPECT_EQ(Vol_FailedWrites() - failed, 1u);
  commit_puts(5);
  EXPECT_EQ(Tlog_Checkpoint("after the fault"), 0);
  run()->served = true;
}

TEST_F(LogDiskError, ARootLogWriteThatFailsOnceIsWrittenAgain) {
  serve_cut_and_check(400, 0, 600, root_write_once_body, "after a root log write failed once");
}

// --- A LOG volume that cannot grow ------------------------------------------------------------

// Bytes the double's files hold now.
uint64_t disk_bytes() {
  uint64_t n = 0;
  for (const std::string& p : run_paths()) n += run()->disk.contents(p).size();
  return n;
}

void log_full_body() {
  commit_puts(5);
  // The file system is full: the LOG volume cannot grow past its size.
  run()->disk.set_capacity(disk_bytes() + 3000);
  int refused = 0;
  for (int i = 0; i < 2000 && refused == 0; ++i) {
    const uint32_t tag = ++run()->tag;
    uint32_t recno = 0;
    int rc = Tlog_Begin(run()->tx, "t", 1);
    if (rc == 0)
      rc = FixRec_Put(run()->file, &recno, record(run()->size, tag).data(), nullptr, run()->tx);
    if (rc == 0) rc = commit(run()->tx);
    if (rc == 0) {
      run()->acked[recno] = tag;
      continue;
    }
    ++refused;
    EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE);
    // The rollback finds the pages it needs.
    if (Tlog_TxDepth(run()->tx) > 0) {
      EXPECT_EQ(Tlog_Rollback(run()->tx, 0), 0);
    }
  }
  ASSERT_EQ(refused, 1) << "the LOG never ran short";
  check_records("with the LOG full");
  // A checkpoint gives the log's pages back: commits go on, still full.
  EXPECT_EQ(Tlog_Checkpoint("log full"), 0);
  commit_puts(20);
  run()->disk.set_capacity(0);
  commit_puts(20);
  EXPECT_EQ(Tlog_Checkpoint("space again"), 0);
  run()->served = true;
}

TEST_F(LogDiskError, LogThatCannotGrowRefusesAndTheServerServesOn) {
  // Records of nearly a page: the LOG fills after a few hundred commits.
  serve_cut_and_check(400, 64, 8000, log_full_body, "after a full LOG file system");
}

// --- After the link: the server stops, the next start recovers ---------------------------------

enum class Stop { FlushAfterTheLink, FlushesFailingBeforeTheCommit, RootLogWrite };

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
  storage_test::save_disk(run()->disk, run_paths(), true);
  storage_test::save_numbers(run()->acked, "acked");
  storage_test::save_numbers(run()->in_flight, "in_flight");
  fprintf(stderr, "stopped: %s\n", expression);
  _exit(3);
}

void fail_log_flushes(const char*) { run()->disk.fail_file(kLog, 0, EIO); }

Stop g_stop = Stop::FlushAfterTheLink;

void stop_body() {
  commit_puts(20);
  switch (g_stop) {
    case Stop::FlushAfterTheLink:
      updates_precommitted(5, &run()->in_flight);
      setenv("ZENT_CRASH_POINT", "final_commit.before_force", 1);
      crash_point_arm_from_env();
      crash_point_set_action(fail_log_flushes);
      Tlog_FinalCommit(run()->tx);
      break;
    case Stop::FlushesFailingBeforeTheCommit:
      updates_precommitted(5, &run()->in_flight);
      run()->disk.fail_file(kLog, 0, EIO);
      Tlog_FinalCommit(run()->tx);
      break;
    case Stop::RootLogWrite:
      run()->disk.fail_file(kLog, EIO, 0);
      Tlog_Checkpoint("LOG failing");
      break;
  }
  ADD_FAILURE() << "the server did not stop";
}

TEST_P(LogFailureStops, WithoutAcknowledgingAndTheNextStartRecovers) {
  const StopCase& c = GetParam();
  g_stop = c.where;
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
  const uint32_t file_id = run()->file_id;
  fresh_disk();
  run()->file_id = file_id;
  storage_test::load_disk(run()->disk, run_paths());
  ASSERT_FALSE(HasFatalFailure());
  run()->acked = storage_test::load_numbers("acked");
  run()->in_flight = storage_test::load_numbers("in_flight");
  ASSERT_FALSE(run()->acked.empty());
  start();
  ASSERT_FALSE(HasFatalFailure());
  check_records("after the restart");
  stop();
  testsupport::expect_set_consistent(run_paths(), std::string("after ") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Storage, LogFailureStops,
    ::testing::Values(StopCase{"FlushAfterTheLink", Stop::FlushAfterTheLink, "failed a flush"},
                      StopCase{"FlushesFailingBeforeTheCommit", Stop::FlushesFailingBeforeTheCommit,
                               "failed a flush"},
                      StopCase{"RootLogWrite", Stop::RootLogWrite, "write of the root log failed"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
