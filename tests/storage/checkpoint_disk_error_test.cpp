// A server whose data file goes bad during a checkpoint: every write or
// flush of it fails (EIO, or a full file system). The checkpoint fails and
// keeps the log, commits go on, the failure is logged once. A failed write
// leaves its pages dirty, so once the disk is good again the checkpoint
// retried writes them and succeeds. A failed flush may have cost the disk
// pages the cache holds as clean, so the log is kept until a restart
// recovers from it. Either way, after a power cut every acknowledged
// record is there and the consistency check finds nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "storage/fixrec_server_run.h"

namespace {

using fixrec_test::check_records;
using fixrec_test::commit_puts;
using fixrec_test::run;

const char* const kRoot = fixrec_test::kRunRoot;

// The errors of the data file's writes and flushes during the first
// failed checkpoint, then during the second.
struct Fault {
  int write_err;
  int flush_err;
};

struct Case {
  const char* name;
  Fault first;
  Fault second;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case* g_case = nullptr;

void serve_body() {
  const Case& c = *g_case;
  commit_puts(30);
  run()->disk.fail_file(kRoot, c.first.write_err, c.first.flush_err);
  EXPECT_NE(Tlog_Checkpoint("disk failing"), 0);
  commit_puts(30);
  run()->disk.fail_file(kRoot, c.second.write_err, c.second.flush_err);
  EXPECT_NE(Tlog_Checkpoint("disk still failing"), 0);
  commit_puts(10);
  run()->disk.fail_file(kRoot, 0, 0);
  commit_puts(10);
  EXPECT_EQ(Tlog_Checkpoint("disk good again"), 0);
  commit_puts(10);
  run()->served = true;
}

// The power goes while the data file still fails: the failed checkpoint
// left its interval in the log, and the frees it took at its rotation were
// never applied.
void serve_until_cut() {
  const Case& c = *g_case;
  commit_puts(30);
  run()->disk.fail_file(kRoot, c.first.write_err, c.first.flush_err);
  EXPECT_NE(Tlog_Checkpoint("disk failing"), 0);
  commit_puts(20);
  run()->disk.crash_at(1, platform::PowerLoss::DropUnflushed);
  run()->served = true;
}

class CheckpointDiskError : public fixrec_test::ServerRunFixture,
                            public ::testing::WithParamInterface<Case> {};

TEST_P(CheckpointDiskError, ServerServesOnAndLosesNoAcknowledgedRecord) {
  g_case = &GetParam();
  // Power cut after serving: only what was flushed stays, and recovery has
  // the log.
  std::string text;
  serve_cut_and_check(2000, 0, 600, serve_body, "after a bad data disk", &text);
  ASSERT_FALSE(HasFailure());
  // The first failure of each kind is logged; the ones after it are not.
  const Case& c = GetParam();
  for (const auto& [err, what] :
       {std::pair{c.first.write_err | c.second.write_err, "WriteFile() failed"},
        std::pair{c.first.flush_err | c.second.flush_err, "Unable to flush"}}) {
    if (err == 0) continue;
    const std::string line = std::string(what);
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_NE(text.find(strerror(err)), std::string::npos) << text;
  }
}

// The next start recovers from the log the failed checkpoint kept, with
// the disk good again: every acknowledged record, and a set whose free
// lists name no page the map calls free.
TEST_P(CheckpointDiskError, APowerCutWhileTheDiskStillFailsLosesNothing) {
  g_case = &GetParam();
  make(2000, 0, 600);
  ASSERT_FALSE(HasFatalFailure());
  start();
  ASSERT_FALSE(HasFatalFailure());
  serve_logged(serve_until_cut);
  ASSERT_FALSE(HasFailure());
  // Nothing reaches the disk any more; the disk is good at the next start.
  run()->disk.fail_file(kRoot, 0, 0);
  stop();
  run()->disk.lose_power(platform::PowerLoss::DropUnflushed);
  start();
  ASSERT_FALSE(HasFatalFailure());
  check_records("after recovery");
  commit_puts(10);
  check_records("after more commits");
  stop();
  testsupport::expect_set_consistent(fixrec_test::run_paths(), "power cut on a failing data disk");
}

INSTANTIATE_TEST_SUITE_P(Storage, CheckpointDiskError,
                         ::testing::Values(Case{"WritesFailEIO", {EIO, 0}, {EIO, 0}},
                                           Case{"WritesFailNoSpace", {ENOSPC, 0}, {ENOSPC, 0}},
                                           Case{"FlushesFailEIO", {0, EIO}, {0, EIO}},
                                           Case{"FlushesThenWritesFail", {0, EIO}, {EIO, 0}}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
