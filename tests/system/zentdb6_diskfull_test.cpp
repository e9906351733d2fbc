// The real server on a file system that fills up: its volumes live on a
// small tmpfs mounted for the test (which needs root; elsewhere the test
// is skipped and the engine tests with the file double stand in). With the
// timed checkpoints held off, a large transaction needs the LOG volume to
// grow; the file system is filled first, so the growth is refused. The put
// that finds no room fails with an error status, the client rolls back,
// and the server serves on: reads, and small commits. Once there is room
// again and the server has started anew, the large transaction commits;
// a kill and a restart later every acknowledged record reads back and
// spacecheck finds the set clean.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/sample_server.h"
#include "support/server_process.h"
#include "support/spacecheck_report.h"
#include "support/zent_client.h"

namespace {

using testsupport::Bytes;
using testsupport::DbmlStatus;
using testsupport::PayloadReader;
using testsupport::PayloadWriter;
using testsupport::ZentClient;

class DiskFullServer : public testsupport::ServerProcessFixture {
 protected:
  void SetUp() override {
    ServerProcessFixture::SetUp();
    stop_ms_ = 60000;
    fs_ = dir_.file("fs");
    ASSERT_EQ(mkdir(fs_.c_str(), 0700), 0);
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    if (mount("tmpfs", fs_.c_str(), "tmpfs", 0, "size=12m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted_ = true;
    volumes_ = testsupport::write_sample_environment(fs_ + "/root.vol");
    ASSERT_FALSE(volumes_.empty()) << "the environment";
  }
  void TearDown() override {
    ServerProcessFixture::TearDown();
    if (mounted_) umount2(fs_.c_str(), MNT_DETACH);
  }
  // Synchronous, timed checkpoints held off: the log grows until it runs
  // short, and only then is a checkpoint taken.
  void start() {
    write_config("SyncMode = 1\nCheckPtFreq = 1000000\nCheckPtSize = 0\n[Volumes]\n" + volumes_);
    start_server("D1", 30000);
  }
  bool open(ZentClient& c, uint16_t* db) {
    testsupport::StartupReply reply;
    if (!connect_client(c, &reply) || c.logon(reply.challenge, "boss", "boss-pw") != 0)
      return false;
    DbmlStatus st;
    if (c.dbopen("sample", "", 1, &st) != 0) return false;
    *db = static_cast<uint16_t>(st.words[9]);
    return true;
  }
  // Fills the file system to its last byte; the bytes written.
  size_t fill() {
    FILE* f = fopen((fs_ + "/filler").c_str(), "wb");
    if (f == nullptr) return 0;
    setvbuf(f, nullptr, _IONBF, 0);
    std::vector<char> chunk(4096, 'f');
    size_t n = 0;
    while (fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) n += chunk.size();
    fclose(f);
    return n;
  }
  static std::string key_of(char phase, int seq) {
    char k[9];
    snprintf(k, sizeof k, "%c%07d", phase, seq);
    return k;
  }
  // DBPUT of a CUSTOMER {key, name}: status word 0.
  static int32_t put(ZentClient& c, uint16_t db, const std::string& key) {
    const std::string rec = key + "a customer put here  ";
    PayloadWriter w = testsupport::dbml_writer(20, 6);
    w.u16(db).u16(1).u8(1).str("@;").align(4).u32(28).raw(Bytes(rec.begin(), rec.begin() + 28));
    return c.dbml(w.bytes());
  }
  static int32_t begin(ZentClient& c) {
    PayloadWriter b = testsupport::dbml_writer(2, 15);
    b.u8(1).u8(0).u32(1).str("big");
    return c.dbml(b.bytes());
  }
  // Pre-commit and final commit, as a client that commits in two steps.
  static int32_t commit(ZentClient& c) {
    PayloadWriter pc = testsupport::dbml_writer(3, 17);
    pc.u8(1).u8(1);
    const int32_t rc = c.dbml(pc.bytes());
    if (rc != 0) return rc;
    return c.dbml(testsupport::dbml_writer(3, 18).bytes());
  }
  static int32_t rollback(ZentClient& c) {
    PayloadWriter r = testsupport::dbml_writer(4, 16);
    r.u8(1).u8(1).u32(0);
    return c.dbml(r.bytes());
  }
  // Puts keys from..to in one transaction: the number put before one
  // failed (to - from when all went in and committed, then *committed).
  int big_transaction(ZentClient& c, uint16_t db, char phase, int from, int to, bool* committed) {
    *committed = false;
    EXPECT_EQ(begin(c), 0);
    for (int i = from; i < to; ++i) {
      if (put(c, db, key_of(phase, i)) != 0) {
        EXPECT_EQ(rollback(c), 0);
        return i - from;
      }
      if (i % 500 == 0) server_->stderr_so_far();  // the log pipe never fills
    }
    if (commit(c) != 0) {
      EXPECT_EQ(rollback(c), 0);
      return to - from;
    }
    *committed = true;
    return to - from;
  }
  std::vector<std::string> missing(ZentClient& c, uint16_t db,
                                   const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const std::string& key : keys) {
      Bytes data;
      DbmlStatus st;
      if (c.dbget(db, 1, 7, 28, Bytes(key.begin(), key.end()), &st, &data) != 0 ||
          std::string(data.begin(), data.begin() + 8) != key)
        out.push_back(key);
    }
    return out;
  }
  // spacecheck finds nothing but the free-list items a rolled-back put
  // leaves, which the server mends as it runs.
  void expect_clean(const std::string& at) {
    const testsupport::ProcessResult check =
        testsupport::run_process(SPACECHECK_PATH, {"-c", dir_.file("zentdb6.cfg")}, {}, 120000);
    ASSERT_FALSE(check.timed_out) << at;
    EXPECT_TRUE(testsupport::spacecheck_unknown_problems(check.out).empty())
        << at << "\n"
        << check.out << check.err;
  }

  std::string fs_;
  bool mounted_ = false;
  std::string volumes_;
};

TEST_F(DiskFullServer, ALogThatCannotGrowRefusesTheTransactionAndTheServerServesOn) {
  start();
  ZentClient c;
  uint16_t db = 0;
  ASSERT_TRUE(open(c, &db));
  std::vector<std::string> acked;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(put(c, db, key_of('A', i)), 0) << i;
    acked.push_back(key_of('A', i));
  }
  ASSERT_GT(fill(), 0u);
  // Far more than the LOG volume holds: it must grow, and cannot.
  bool committed = false;
  const int put_before = big_transaction(c, db, 'B', 0, 60000, &committed);
  EXPECT_FALSE(committed) << put_before << " puts went in";
  server_->stderr_so_far();
  EXPECT_NE(server_->stderr_so_far().find("No space left on device"), std::string::npos)
      << server_->stderr_so_far();
  // Serving on: what was acknowledged reads back, and small commits go in.
  EXPECT_TRUE(missing(c, db, acked).empty());
  EXPECT_EQ(missing(c, db, {key_of('B', 0)}).size(), 1u) << "a rolled-back put reads back";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(begin(c), 0);
    ASSERT_EQ(put(c, db, key_of('C', i)), 0) << i;
    ASSERT_EQ(commit(c), 0) << i;
    acked.push_back(key_of('C', i));
  }
  c.close();
  stop_server();
  // Room again: the next run grows the LOG volume and takes the large
  // transaction.
  ASSERT_EQ(unlink((fs_ + "/filler").c_str()), 0);
  start();
  ASSERT_TRUE(open(c, &db));
  ASSERT_EQ(big_transaction(c, db, 'D', 0, put_before + 2000, &committed), put_before + 2000);
  EXPECT_TRUE(committed);
  for (int i = 0; i < put_before + 2000; i += 97) acked.push_back(key_of('D', i));
  server_->send_signal(SIGKILL);
  server_->wait(60000);
  server_.reset();
  c.close();
  start();
  ASSERT_TRUE(open(c, &db));
  EXPECT_TRUE(missing(c, db, acked).empty());
  c.close();
  stop_server();
  expect_clean("after the full file system, a kill and a restart");
}

}  // namespace
