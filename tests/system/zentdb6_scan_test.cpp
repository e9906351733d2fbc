// zentdb6 over TCP with the sample database: scan contexts with a field
// bitmap of two bytes, a serial scan whose reply is cut to the area used,
// unknown and deleted handles, refusals that keep the connection (no
// logon, a data area under its head) and requests that close it, a server
// configured with DisableScan, and a whole-file scan of 100,000 records
// beside another connection's no-ops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sample_server.h"
#include "support/server_process.h"
#include "support/zent_client.h"

namespace {

using testsupport::Bytes;
using testsupport::DbmlStatus;
using testsupport::ScanReply;
using testsupport::ZentClient;

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class ScanServer : public testsupport::ServerProcessFixture {
 protected:
  // The server on the sample (with the ledger when ledger_entries >= 0)
  // with extra keys of [Server].
  void start(const std::string& extra, int ledger_entries = -1) {
    ASSERT_NO_FATAL_FAILURE(write_sample_config(extra, "", ledger_entries));
    ASSERT_NO_FATAL_FAILURE(start_server("D1P2"));
  }
  // Logged on as alice with database db open in mode 1: the dbid.
  uint16_t open_db(ZentClient& c, const char* db = testsupport::kSampleDbName) {
    testsupport::StartupReply reply;
    EXPECT_TRUE(connect_client(c, &reply));
    EXPECT_EQ(c.logon(reply.challenge, "alice", "secret"), 0);
    DbmlStatus st;
    EXPECT_EQ(c.dbopen(db, "", 1, &st), 0);
    return static_cast<uint16_t>(st.words[9]);
  }
};

TEST_F(ScanServer, ContextsSerialScansAndHandles) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  ZentClient c;
  const uint16_t dbid = open_db(c);
  // ORDERS (set 3), 9 fields considered: a 2-byte bitmap selecting
  // ORDER-NO and REGION (bits 0 and 2); bit 8 lies past the record.
  ScanReply rep;
  ASSERT_TRUE(c.scan(
      testsupport::scan_new_context_request(7, static_cast<int16_t>(dbid), 3, 0, 9, {0x05, 0x01}),
      &rep));
  ASSERT_TRUE(rep.ok()) << rep.text;
  EXPECT_EQ(rep.request_id, 7);
  ASSERT_EQ(rep.rest.size(), 4u);
  const uint32_t h = le32(rep.rest, 0);
  EXPECT_NE(h, 0u);

  Bytes reply;
  ASSERT_TRUE(c.request(testsupport::scan_seq_request(8, h, 4096, 0).bytes(), &reply));
  // Five records of 4 + 4 + 4 bytes after the 12-byte head.
  const uint32_t used = 12 + 5 * 12;
  ASSERT_EQ(reply.size(), 8u + 4 + used);
  ASSERT_TRUE(testsupport::decode_scan_reply(reply, &rep));
  ASSERT_TRUE(rep.ok());
  const Bytes area(rep.rest.begin() + 4, rep.rest.end());
  EXPECT_EQ(le32(area, 0), 0u);  // the end was met
  EXPECT_EQ(le32(area, 4), 5u);
  EXPECT_EQ(le32(area, 8), 5u * 12);
  EXPECT_EQ(le32(area, 12 + 3 * 12), 4u);        // record 4
  EXPECT_EQ(le32(area, 12 + 3 * 12 + 4), 104u);  // its ORDER-NO
  EXPECT_EQ(std::string(area.begin() + 12 + 3 * 12 + 8, area.begin() + 12 + 4 * 12), "east");

  // Continued after record 3: records 4 and 5.
  ASSERT_TRUE(c.scan(testsupport::scan_seq_request(9, h, 4096, 3), &rep));
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(le32(rep.rest, 4 + 4), 2u);

  // A data area under its head is refused with -21; the connection stays.
  ASSERT_TRUE(c.scan(testsupport::scan_seq_request(10, h, 8, 0), &rep));
  EXPECT_EQ(rep.code, static_cast<uint32_t>(-21));
  EXPECT_EQ(rep.text, "Failure during sequential SCAN");

  // Unknown handle; DEL_CONTEXT; then the handle is unknown.
  ASSERT_TRUE(c.scan(testsupport::scan_seq_request(11, h + 100, 4096, 0), &rep));
  EXPECT_EQ(rep.code, 0xffffffffu);
  EXPECT_EQ(rep.text, "SCAN handle " + std::to_string(h + 100) + " not found");
  ASSERT_TRUE(c.scan(testsupport::scan_writer(12, 2).u32(h), &rep));
  EXPECT_TRUE(rep.ok());
  EXPECT_TRUE(rep.rest.empty());
  ASSERT_TRUE(c.scan(testsupport::scan_seq_request(13, h, 4096, 0), &rep));
  EXPECT_EQ(rep.text, "SCAN handle " + std::to_string(h) + " not found");
  ASSERT_TRUE(c.scan(testsupport::scan_writer(14, 9), &rep));
  EXPECT_EQ(rep.text, "Unsupported SCAN request 9");
  EXPECT_TRUE(c.noop(15));
}

TEST_F(ScanServer, NoLogonIsRefusedAndBadCountsClose) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  ZentClient anon;
  testsupport::StartupReply reply;
  ASSERT_TRUE(connect_client(anon, &reply));
  EXPECT_EQ(reply.capabilities, 62u);
  ScanReply rep;
  ASSERT_TRUE(anon.scan(testsupport::scan_seq_request(1, 1, 4096, 0), &rep));
  EXPECT_EQ(rep.text, "client failure: no logon");

  struct Case {
    const char* name;
    testsupport::PayloadWriter w;
  };
  const Case cases[] = {
      {"negative fld_cnt", testsupport::scan_new_context_request(1, 1, 3, 0, -1, {})},
      {"short bitmap", testsupport::scan_new_context_request(1, 1, 3, 0, 9, {0x01})},
      {"negative record count",
       testsupport::scan_writer(1, 4).u16(1).u32(1).u32(4096).u32(0xffffffffu)},
      {"record count beyond the bytes",
       testsupport::scan_writer(1, 4).u16(1).u32(1).u32(4096).u32(3).u32(1).u32(2)},
      {"key size other than its object", testsupport::scan_writer(1, 6)
                                             .u32(1)
                                             .u8(0)
                                             .u8(3)
                                             .u32(4096)
                                             .u16(1)
                                             .u16(0)
                                             .align(4)
                                             .u32(2)
                                             .obj({'E', 'A', 'S'})},
      {"negative key size",
       testsupport::scan_writer(1, 6).u32(1).u8(0).u8(3).u32(4096).u16(1).u16(0).align(4).u32(
           0xfffffff0u)},
  };
  for (const Case& t : cases) {
    ZentClient c;
    open_db(c);
    ASSERT_TRUE(c.send_frame(t.w.bytes())) << t.name;
    EXPECT_TRUE(c.closed_without_reply()) << t.name;
  }
}

TEST_F(ScanServer, DisableScanRefusesEveryRequest) {
  ASSERT_NO_FATAL_FAILURE(start("DisableScan = 1\n"));
  ZentClient c;
  testsupport::StartupReply reply;
  ASSERT_TRUE(connect_client(c, &reply));
  EXPECT_EQ(reply.capabilities, 46u);
  ASSERT_EQ(c.logon(reply.challenge, "alice", "secret"), 0);
  ScanReply rep;
  for (uint16_t type = 1; type <= 7; ++type) {
    ASSERT_TRUE(c.scan(testsupport::scan_writer(type, type).u32(1).u32(4096).u32(0), &rep));
    EXPECT_EQ(rep.text, "SCAN API has been disabled") << type;
  }
}

// The ledger's master key ACCT-NO (item 1) is a 4-byte number: a KEY or
// CHAIN key that cuts it answers -21 and the connection stays; a chain
// by master number cut by its area goes on with NEXT.
TEST_F(ScanServer, AKeyThatCutsANumericMasterKeyAnswersMinus21) {
  ASSERT_NO_FATAL_FAILURE(start("", 3));
  ZentClient c;
  const auto dbid = static_cast<int16_t>(open_db(c, testsupport::kLedgerDbName));
  ScanReply rep;
  ASSERT_TRUE(c.scan(testsupport::scan_new_context_request(1, dbid, 1, 0, 0, {}), &rep));
  const uint32_t accounts = le32(rep.rest, 0);
  ASSERT_TRUE(c.scan(testsupport::scan_new_context_request(2, dbid, 2, 0, 0, {}), &rep));
  const uint32_t entries = le32(rep.rest, 0);
  auto key = [&](const Bytes& k) {
    return testsupport::scan_writer(3, 6)
        .u32(accounts)
        .u8(0)
        .u8(3)
        .u32(4096)
        .u16(0)
        .u16(1)
        .align(4)
        .u32(static_cast<uint32_t>(k.size()))
        .obj(k);
  };
  auto chain = [&](const Bytes& k) {
    return testsupport::scan_writer(4, 7).u32(entries).u8(0).u32(0).u16(1).u32(4096).obj(k);
  };
  struct Case {
    const char* name;
    testsupport::PayloadWriter w;
    uint32_t code;
    const char* text;
    uint32_t records;
  };
  const Case cases[] = {
      {"key, whole", key({1, 0, 0, 0}), 0, "", 1},
      {"key, two bytes", key({1, 0}), static_cast<uint32_t>(-21), "Failure during key SCAN", 0},
      {"chain, whole", chain({1, 0, 0, 0}), 0, "", 3},
      {"chain, three bytes", chain({1, 0, 0}), static_cast<uint32_t>(-21),
       "Failure during chain SCAN", 0},
  };
  for (const Case& t : cases) {
    ASSERT_TRUE(c.scan(t.w, &rep)) << t.name;
    EXPECT_EQ(rep.code, t.code) << t.name;
    EXPECT_EQ(rep.text, t.text) << t.name;
    if (rep.ok()) {
      EXPECT_EQ(le32(rep.rest, 4 + 4), t.records) << t.name;
    }
  }
  // A chain cut by a small area goes on with NEXT: entries 1 and 2, then 3.
  ASSERT_TRUE(c.scan(
      testsupport::scan_writer(5, 7).u32(entries).u8(0).u32(1).u16(1).u32(12 + 8).obj({}), &rep));
  ASSERT_TRUE(rep.ok()) << rep.text;
  EXPECT_EQ(Bytes(rep.rest.begin() + 4, rep.rest.end()),
            (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_TRUE(c.scan(testsupport::scan_writer(6, 5).u32(entries).u32(4096), &rep));
  ASSERT_TRUE(rep.ok()) << rep.text;
  EXPECT_EQ(Bytes(rep.rest.begin() + 4, rep.rest.end()),
            (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_TRUE(c.noop(7));
}

// One connection scans the ledger's 100,000 entries again and again, each
// scan one SEQ call whose data area holds every record number; another
// connection times its no-ops meanwhile. The scan yields before every
// 102nd record and the server looks at its sockets there at most every
// quarter millisecond, so a no-op waits little longer than that (median
// well under 1 ms, 99th percentile a few ms under ASan). A scan that kept the sockets unserved
// to its end would make a no-op wait for a whole scan (about 90 ms under
// ASan, reported as scan_ms), once per scan: the 99th percentile of 200
// and more no-ops over 3 and more scans would then be that. The bound of
// 50 ms leaves room for a loaded machine of 2 cores descheduling the
// server or the client now and then.
TEST_F(ScanServer, AWholeFileScanLeavesOtherSessionsNoOpsAnswered) {
  constexpr int kEntries = 100000;
  ASSERT_NO_FATAL_FAILURE(start("", kEntries));
  ZentClient scanner;
  const uint16_t dbid = open_db(scanner, testsupport::kLedgerDbName);
  ScanReply rep;
  // ENTRIES (set 2) without fields: 4 bytes per record.
  ASSERT_TRUE(scanner.scan(
      testsupport::scan_new_context_request(1, static_cast<int16_t>(dbid), 2, 0, 0, {}), &rep));
  ASSERT_TRUE(rep.ok()) << rep.text;
  const uint32_t handle = le32(rep.rest, 0);
  const uint32_t data_sz = 12 + 4 * kEntries;

  ZentClient pinger;
  ASSERT_TRUE(connect_client(pinger));

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<int> scans{0};
  std::atomic<int> bad_scans{0};
  std::atomic<int64_t> scan_us{0};
  std::thread scan_thread([&] {
    for (uint16_t id = 2; !stop.load(); ++id) {
      const auto t0 = Clock::now();
      started.store(true);
      Bytes reply;
      if (!scanner.request(testsupport::scan_seq_request(id, handle, data_sz, 0).bytes(), &reply) ||
          reply.size() != 8 + 4 + 12 + 4u * kEntries || le32(reply, 4) != 0 ||
          le32(reply, 12) != 0 || le32(reply, 16) != static_cast<uint32_t>(kEntries)) {
        bad_scans.fetch_add(1);
        return;
      }
      scan_us.fetch_add(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
      scans.fetch_add(1);
    }
  });
  while (!started.load()) std::this_thread::yield();
  std::vector<double> ms;
  bool noops_answered = true;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // At least 3 whole scans overlapped, and enough no-ops for a percentile.
  for (uint16_t id = 1;
       (scans.load() < 3 || ms.size() < 200) && bad_scans.load() == 0 && Clock::now() < deadline;
       ++id) {
    const auto t0 = Clock::now();
    noops_answered = pinger.noop(id);
    if (!noops_answered) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  stop.store(true);
  scan_thread.join();
  ASSERT_TRUE(noops_answered);
  ASSERT_EQ(bad_scans.load(), 0);
  ASSERT_GE(scans.load(), 3) << "the scans did not finish within a minute";
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[ms.size() * 99 / 100];
  const double scan_ms = static_cast<double>(scan_us.load()) / 1000.0 / scans.load();
  RecordProperty("noop_p50_us", static_cast<int>(ms[ms.size() / 2] * 1000));
  RecordProperty("noop_p99_us", static_cast<int>(p99 * 1000));
  RecordProperty("noop_max_us", static_cast<int>(ms.back() * 1000));
  RecordProperty("scan_ms", static_cast<int>(scan_ms));
  EXPECT_LT(p99, 50.0) << ms.size() << " no-ops, median " << ms[ms.size() / 2] << " ms, max "
                       << ms.back() << " ms; one scan " << scan_ms << " ms";
}

}  // namespace
