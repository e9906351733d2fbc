// Page I/O on the file double: short pages and their filler, clusters in one
// transfer despite short and interrupted calls, zero fill refused by a full
// file system, flushes that survive a power loss, and the statistics.
#include "storage/page_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "platform/fault_file.h"
#include "platform/file.h"
#include "platform/platform_testing.h"
#include "storage/storage_testing.h"
#include "storage/tio.h"
#include "storage/volume_set.h"
#include "support/log_capture.h"

namespace {

using platform::FaultFileSystem;

// Every test starts from a 32-page file filled with 0x33, so any page that still reads as all 0x33
// was never written by the code under test.
constexpr uint32_t kPage = Vol_PAGESIZE;
const char* const kPath = "/v/data.vol";

// Installs the fault-injecting file double, opens the volume file through it as data volume 2 and
// initializes the volume layer; TearDown undoes these in reverse order, detaching the file system
// only after the handle opened through it is closed.
class PageIo : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_file_system(&fs);
    fs.put_file(kPath, std::vector<uint8_t>(32 * kPage, 0x33));
    ASSERT_EQ(platform::file_open(kPath, platform::FILE_WRITE, &vol.fhandle), 0);
    vol.volume_id = 2;
    vol.type = VolType_DATA;
    ASSERT_EQ(Vol_Initialize(), 0);
  }
  void TearDown() override {
    Vol_Cleanup();
    Vol_ForgetFailures(vol.fhandle);
    platform::file_close(vol.fhandle);
    platform::set_file_system(nullptr);
  }
  // Reads the raw file bytes through the double rather than the volume layer; page 4, for example,
  // is bytes 4*kPage up to 5*kPage.
  std::vector<uint8_t> disk_page(uint32_t page) {
    std::vector<uint8_t> all = fs.contents(kPath);
    return std::vector<uint8_t>(all.begin() + page * kPage, all.begin() + (page + 1) * kPage);
  }

  FaultFileSystem fs;
  VOLUME vol;
};

// A 100-byte write must pad the rest of page 4 with 0xAA, and a 40-byte read returns only the
// page's first 40 bytes; io_count of 2 is the one write plus the one read.
TEST_F(PageIo, ShortWriteFillsThePageAndShortReadTakesItsStart) {
  std::vector<uint8_t> data(100, 0x5C);
  ASSERT_EQ(Vol_WriteTagged(&vol, 4, data.data(), 100, nullptr), 0);
  std::vector<uint8_t> page = disk_page(4);
  for (size_t i = 0; i < kPage; ++i) ASSERT_EQ(page[i], i < 100 ? 0x5C : 0xAA) << i;
  std::vector<uint8_t> back(40, 0);
  ASSERT_EQ(Vol_Read(&vol, 4, back.data(), 40), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(40, 0x5C));
  EXPECT_EQ(vol.io_count, 2u);
  EXPECT_EQ(vol.write_count, 1u);
  EXPECT_EQ(vol.read_count, 1u);
}

// eintr and limit are handed to the double's interrupted-call and per-call size faults; count
// pages are written starting at page 9.
struct ClusterCase {
  const char* name;
  int eintr;
  size_t limit;
  int count;
};

// Makes gtest print only the case name instead of the raw struct bytes.
void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

class Cluster : public PageIo, public ::testing::WithParamInterface<ClusterCase> {};

TEST_P(Cluster, TravelsAsOneTransferAndArrivesWhole) {
  const ClusterCase& c = GetParam();
  // Each outgoing page is filled with 0x80+i, so a page landing at the wrong offset shows up as a
  // mismatch.
  std::vector<std::vector<uint8_t>> out(c.count), in(c.count, std::vector<uint8_t>(kPage));
  const void* obufs[Vol_MAXCLUST];
  void* ibufs[Vol_MAXCLUST];
  for (int i = 0; i < c.count; ++i) {
    out[i].assign(kPage, static_cast<uint8_t>(0x80 + i));
    obufs[i] = out[i].data();
    ibufs[i] = in[i].data();
  }
  fs.limit_transfer(kPath, c.limit);
  fs.inject_eintr(kPath, c.eintr);
  const uint64_t written = Vol_PagesWritten();
  ASSERT_EQ(Vol_WriteVector(&vol, 9, c.count, obufs), 0);
  // Armed again before the read so the read meets interrupted calls as well.
  fs.inject_eintr(kPath, c.eintr);
  ASSERT_EQ(Vol_ReadVector(&vol, 9, c.count, ibufs), 0);
  EXPECT_EQ(in, out);
  for (int i = 0; i < c.count; ++i) EXPECT_EQ(disk_page(9 + i), out[i]);
  // The page right after the cluster (page 17 for eight pages) must keep its 0x33 fill, showing no
  // transfer overran.
  EXPECT_EQ(disk_page(9 + c.count), std::vector<uint8_t>(kPage, 0x33));
  // Only with an unlimited transfer size must the whole cluster go out in one write call; with a
  // limit the double splits it into pieces.
  if (c.limit == 0) {
    EXPECT_EQ(fs.counts(kPath).writes, 1u);
  }
  // Vol_PagesWritten counts pages, not calls, and io_count counts every page of the write and the
  // read: eight pages give 16.
  EXPECT_EQ(Vol_PagesWritten() - written, static_cast<uint64_t>(c.count));
  EXPECT_EQ(vol.io_count, 2u * c.count);
}

INSTANTIATE_TEST_SUITE_P(PageIo, Cluster,
                         ::testing::Values(ClusterCase{"OnePage", 0, 0, 1},
                                           ClusterCase{"FullCluster", 0, 0, 8},
                                           ClusterCase{"Interrupted", 4, 0, 8},
                                           ClusterCase{"ShortPieces", 0, 5000, 8},
                                           ClusterCase{"ShortAndInterrupted", 3, 777, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

// Each case arms one fault on the double, which the fill of page 33 then meets.
struct FillFault {
  const char* name;
  void (*inject)(FaultFileSystem& fs);
};

void PrintTo(const FillFault& c, std::ostream* os) { *os << c.name; }

class FillRefused : public PageIo, public ::testing::WithParamInterface<FillFault> {};

TEST_P(FillRefused, IsAnErrorAndLeavesTheRestAlone) {
  // Filling page 32 grows the file from 32 to 33 pages, all zero.
  ASSERT_EQ(Vol_FillPage(&vol, Vol_PageAddr(2, 32)), 0);
  EXPECT_EQ(fs.contents(kPath).size(), 33u * kPage);
  EXPECT_EQ(disk_page(32), std::vector<uint8_t>(kPage, 0));
  GetParam().inject(fs);
  // The failed fill may leave the file partly grown, but never past 34 pages, and page 32 must
  // stay intact.
  EXPECT_EQ(Vol_FillPage(&vol, Vol_PageAddr(2, 33)), -1);
  EXPECT_LE(fs.contents(kPath).size(), 34u * kPage);
  // The page already there is still whole, and writes inside the file go on.
  EXPECT_EQ(disk_page(32), std::vector<uint8_t>(kPage, 0));
  std::vector<uint8_t> p(kPage, 1);
  EXPECT_EQ(Vol_WriteTagged(&vol, 3, p.data(), kPage, nullptr), 0);
}

// The faults are: a capacity only 4096 bytes past 33 pages, a file size cap of exactly 33 pages,
// and one write failing with EIO.
INSTANTIATE_TEST_SUITE_P(
    PageIo, FillRefused,
    ::testing::Values(
        FillFault{"FileSystemFull", [](FaultFileSystem& f) { f.set_capacity(33 * kPage + 4096); }},
        FillFault{"FileTooLarge", [](FaultFileSystem& f) { f.set_max_file_size(33 * kPage); }},
        FillFault{"WriteFails", [](FaultFileSystem& f) { f.fail_write(1, EIO); }}),
    [](const auto& i) { return std::string(i.param.name); });

// An ENOSPC write returns -1, leaves write_count at 0 and leaves page 3 at its 0x33 fill.
TEST_F(PageIo, FailedPageWriteIsReportedAndNotCounted) {
  std::vector<uint8_t> p(kPage, 9);
  fs.fail_write(1, ENOSPC);
  EXPECT_EQ(Vol_WriteTagged(&vol, 3, p.data(), kPage, nullptr), -1);
  EXPECT_EQ(vol.write_count, 0u);
  EXPECT_EQ(disk_page(3), std::vector<uint8_t>(kPage, 0x33));
}

// A data page the file fails to write is kept back like one refused in
// backup mode: the caller keeps it and writes it again; the disk is left as
// it was, and a cause that repeats is logged once.
struct KeptCase {
  const char* name;
  int err;
  bool cluster;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// The page path calls Vol_WriteOrKeep; the cluster path writes the same buffer to pages 3 and 4
// with Vol_WriteVector.
class KeptWrite : public PageIo, public ::testing::WithParamInterface<KeptCase> {
 protected:
  // 0 written; else the caller keeps its pages.
  int write(uint8_t fill) {
    std::vector<uint8_t> p(kPage, fill);
    if (!GetParam().cluster) return Vol_WriteOrKeep(&vol, 3, p.data(), kPage, nullptr);
    const void* bufs[2] = {p.data(), p.data()};
    return Vol_WriteVector(&vol, 3, 2, bufs);
  }
};

// Each of the two rounds arms one failure, so the refused and failed counters both rise by 2, and
// the error is VOL_E_NO_SPACE even when the cause was EIO.
TEST_P(KeptWrite, IsKeptBackCountedAndLoggedOncePerCause) {
  const KeptCase& c = GetParam();
  testsupport::LogCapture log("V0");
  const uint32_t refused = Vol_RefusedWrites(), failed = Vol_FailedWrites();
  for (int round = 0; round < 2; ++round) {
    fs.fail_write(1, c.err);
    EXPECT_NE(write(0x77), 0) << round;
    EXPECT_EQ(error_code(get_error()), VOL_E_NO_SPACE) << round;
  }
  EXPECT_EQ(Vol_RefusedWrites() - refused, 2u);
  EXPECT_EQ(Vol_FailedWrites() - failed, 2u);
  EXPECT_EQ(vol.write_count, 0u);
  EXPECT_EQ(disk_page(3), std::vector<uint8_t>(kPage, 0x33));
  const std::string text = log.text();
  const std::string cause = strerror(c.err);
  ASSERT_NE(text.find(cause), std::string::npos) << text;
  // find equal to rfind means the cause text appears exactly once, although the write failed
  // twice.
  EXPECT_EQ(text.find(cause), text.rfind(cause)) << text;
  // The fault cleared: the page kept goes out.
  EXPECT_EQ(write(0x78), 0);
  EXPECT_EQ(disk_page(3), std::vector<uint8_t>(kPage, 0x78));
}

INSTANTIATE_TEST_SUITE_P(PageIo, KeptWrite,
                         ::testing::Values(KeptCase{"PageEIO", EIO, false},
                                           KeptCase{"PageENOSPC", ENOSPC, false},
                                           KeptCase{"ClusterEIO", EIO, true},
                                           KeptCase{"ClusterENOSPC", ENOSPC, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// Vol_ReadFile returns 1 for page 31, the last page of the 32-page file, and 0 for page 32, which
// lies past the end.
TEST_F(PageIo, ReadFileReportsAPageBeyondTheEnd) {
  std::vector<uint8_t> p(kPage);
  EXPECT_EQ(Vol_ReadFile(vol.fhandle, 31, p.data(), kPage), 1);
  EXPECT_EQ(Vol_ReadFile(vol.fhandle, 32, p.data(), kPage), 0);
}

// Flushed pages survive a power loss; pages written after the flush, torn
// or not, never leave a page mixed below 4 KiB.
TEST_F(PageIo, SyncedPagesSurvivePowerLoss) {
  std::vector<uint8_t> a(kPage, 0xA1), b(kPage, 0xB2);
  ASSERT_EQ(Vol_WriteTagged(&vol, 1, a.data(), kPage, nullptr), 0);
  ASSERT_EQ(Vol_SyncFile(&vol, Vol_TIO_SYNC), 0);
  ASSERT_EQ(Vol_WriteTagged(&vol, 1, b.data(), kPage, nullptr), 0);
  ASSERT_EQ(Vol_WriteTagged(&vol, 2, b.data(), kPage, nullptr), 0);
  fs.lose_power(platform::PowerLoss::TearUnflushed, 3);
  for (uint32_t page : {1u, 2u}) {
    std::vector<uint8_t> got = disk_page(page);
    const uint8_t before = page == 1 ? 0xA1 : 0x33;
    for (size_t half = 0; half < 2; ++half) {
      const uint8_t first = got[half * 4096];
      EXPECT_TRUE(first == before || first == 0xB2);
      for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(got[half * 4096 + i], first);
    }
  }
}

// With Vol_REDIRECT_PAGES set, the sync succeeds without the double seeing a single flush.
TEST_F(PageIo, RedirectedVolumeIsNotFlushed) {
  Vol_SetFlag(Vol_REDIRECT_PAGES, &vol.header);
  EXPECT_EQ(Vol_SyncFile(&vol, Vol_TIO_SYNC), 0);
  EXPECT_EQ(fs.counts(kPath).flushes, 0u);
}

// The threadsafe style re-executes the test binary for each death statement instead of forking the
// running process.
class PageIoDeathTest : public PageIo {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PageIo::SetUp();
  }
};

// A single EIO from the flush must end the process with the named message rather than return an
// error.
TEST_F(PageIoDeathTest, FailedFlushIsFatal) {
  fs.fail_flush(1, EIO);
  EXPECT_DEATH(Vol_SyncFile(&vol, Vol_TIO_SYNC),
               "tio_fsync\\(\\) failed on FlushFileBuffers\\(\\)");
}

// A LOG page is kept back as any other: whether it may be given up is for
// the layers that know what names it (a commit is refused, a page of the
// root log's chain stops the server there).
TEST_F(PageIo, FailedLogWriteIsKeptBack) {
  vol.type = VolType_LOG;
  std::vector<uint8_t> p(kPage, 9);
  const void* bufs[1] = {p.data()};
  const uint32_t failed = Vol_FailedWrites();
  fs.fail_write(1, EIO);
  EXPECT_EQ(Vol_WriteOrKeep(&vol, 3, p.data(), kPage, nullptr), 1);
  fs.fail_write(1, EIO);
  EXPECT_EQ(Vol_WriteVector(&vol, 3, 1, bufs), -1);
  EXPECT_EQ(Vol_FailedWrites() - failed, 2u);
  EXPECT_EQ(disk_page(3), std::vector<uint8_t>(kPage, 0x33));
}

// Pages 31 and 32 are read, and 32 lies past the end. The debug stream is pointed at stderr inside
// the death statement so the message reaches the child's stderr, where EXPECT_DEATH matches it.
TEST_F(PageIoDeathTest, ClusterReadPastTheEndIsFatal) {
  std::vector<uint8_t> p(kPage);
  void* bufs[2] = {p.data(), p.data()};
  // Page 31 arrives whole; the message names the page that did not.
  EXPECT_DEATH(
      {
        debug_set_stream(stderr);
        Vol_ReadVector(&vol, 31, 2, bufs);
      },
      "Vol_ReadVector\\(\\) failed on ReadFile\\(\\): size=8192, nbytes=0\n");
}

// --- Statistics ----------------------------------------------------------------

TEST_F(PageIo, UntimedTransfersAreCountedWithoutATime) {
  // Before Vol_InitStatistics, Vol_StatStart returns 0 and updates are counted by type but carry
  // no time.
  Vol_IOSTAT s;
  const uint64_t off = Vol_StatStart();
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(Vol_StatUpdate(Vol_STAT_READ, off, Vol_STAT_AT_ONCE), 0u);
  // A start taken while timing was off stays untimed after it is turned on,
  // rather than measuring from the clock's origin.
  ASSERT_EQ(Vol_InitStatistics(), 0);
  // The zero start was taken before timing began, so this update adds to count but not to timed,
  // sum_us or min_us.
  EXPECT_EQ(Vol_StatUpdate(Vol_STAT_READ, off, Vol_STAT_WAITED), 0u);
  Vol_GetStatistics(Vol_STAT_READ, &s);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.timed, 0u);
  EXPECT_EQ(s.by_type[Vol_STAT_AT_ONCE], 1u);
  EXPECT_EQ(s.by_type[Vol_STAT_WAITED], 1u);
  EXPECT_EQ(s.sum_us, 0u);
  EXPECT_EQ(s.min_us, 0u);

  // With timing on, a 2 ms sleep must measure at least 2000 us.
  const uint64_t start = Vol_StatStart();
  ASSERT_NE(start, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Mode -1 only measures.
  EXPECT_GE(Vol_StatUpdate(-1, start, Vol_STAT_AT_ONCE), 2000u);
  const uint64_t us = Vol_StatUpdate(Vol_STAT_READ, start, Vol_STAT_BY_THREAD);
  EXPECT_GE(us, 2000u);
  Vol_GetStatistics(Vol_STAT_READ, &s);
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.timed, 1u);
  EXPECT_EQ(s.sum_us, us);
  EXPECT_EQ(s.min_us, us);
  EXPECT_EQ(s.max_us, us);
}

// Four threads make 20000 updates each, 80000 in all. Each start is moved back by 1000 to 7000
// clock units, so every update is timed; all three totals must reach 80000, so no update is lost
// between threads.
TEST_F(PageIo, StatisticsFromManyThreadsAddUp) {
  ASSERT_EQ(Vol_InitStatistics(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 20000; ++i)
        Vol_StatUpdate(Vol_STAT_TIO, Vol_StatStart() - 1000 * (1 + i % 7), Vol_STAT_BY_THREAD);
    });
  for (auto& t : threads) t.join();
  Vol_IOSTAT s;
  Vol_GetStatistics(Vol_STAT_TIO, &s);
  EXPECT_EQ(s.count, 80000u);
  EXPECT_EQ(s.timed, 80000u);
  EXPECT_EQ(s.by_type[Vol_STAT_BY_THREAD], 80000u);
  EXPECT_GE(s.min_us, 1u);
  EXPECT_GE(s.max_us, 7u);
  EXPECT_GE(s.sum_us, 80000u);
}

}  // namespace
