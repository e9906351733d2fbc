// engine_test.cpp - the owner table and the engine's bring-up: every
// opcode has its owner and every record a commit applies has its redo; a
// record of an opcode nobody owns is passed over by recovery, which goes
// on past it; the engine opens once until it is closed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "platform/fault_file.h"
#include "platform/platform_testing.h"
#include "storage/buffer_cache.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/vnode.h"
#include "storage/volume_set.h"
#include "support/log_capture.h"
#include "support/server_volumes.h"
#include "support/set_check.h"
#include "support/volume_set_close.h"

namespace {

// Whether the table's entries bind opcode to a handler that is called.
bool calls(Tlog_TABLE table, uint32_t opcode) {
  const Tlog_ACTIONTABLE* t = Tlog_GetTable(table);
  for (int i = 0; i < t->count; ++i)
    if (t->entries[i].opcode == opcode) return t->entries[i].handler != nullptr;
  return false;
}

TEST(LogOwners, EveryOpcodeHasOneOwnerAndEveryCommitItsRedo) {
  ASSERT_EQ(Engine_StartLog(), 0);
  std::set<uint32_t> seen;
  for (const Engine_LOG_OWNER& o : Engine_LogOwners()) {
    SCOPED_TRACE(o.opcode);
    EXPECT_TRUE(seen.insert(o.opcode).second) << "listed twice";
    EXPECT_NE(std::string(o.owner), "");
    // What a final commit applies, recovery applies again from the root
    // log: a record without its redo would be lost by a crash.
    if (o.final_commit) {
      EXPECT_TRUE(o.redo);
    }
    // A record a pre-commit prepares can be rolled back.
    if (o.precommit) {
      EXPECT_TRUE(o.rollback);
    }
    // The log's tables hold what the table says, bound by Engine_StartLog.
    EXPECT_EQ(calls(Tlog_TABLE_PRECOMMIT, o.opcode), o.precommit);
    EXPECT_EQ(calls(Tlog_TABLE_FINALCOMMIT, o.opcode), o.final_commit);
    EXPECT_EQ(calls(Tlog_TABLE_ROLLBACK, o.opcode), o.rollback);
    EXPECT_EQ(calls(Tlog_TABLE_REDO, o.opcode), o.redo);
  }
  // Every opcode the log writes, from the first to the last.
  EXPECT_EQ(seen.size(), static_cast<size_t>(Tlog_OP_END - Tlog_OP_CHECKPOINT));
  EXPECT_EQ(*seen.begin(), static_cast<uint32_t>(Tlog_OP_CHECKPOINT));
  EXPECT_EQ(*seen.rbegin(), static_cast<uint32_t>(Tlog_OP_END - 1));
  // The backup passes' records have theirs in the backup tables.
  EXPECT_TRUE(calls(Tlog_TABLE_EXTEND_REDO, Tlog_OP_VOL_EXTEND));
  EXPECT_TRUE(calls(Tlog_TABLE_REDIRECT_REDO, Tlog_OP_VOL_REDIRECT));
  // Tlog_Init alone binds nothing: the table is the only binding.
  ASSERT_EQ(Tlog_Init(), 0);
  for (int t = 0; t < Tlog_NUM_TABLES; ++t)
    EXPECT_EQ(Tlog_GetTable(static_cast<Tlog_TABLE>(t))->count, 0) << t;
  Tlog_ResetTables();
}

class EngineOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_file_system(&disk_);
    ASSERT_FALSE(testsupport::write_server_volumes(kRoot).empty());
    ASSERT_FALSE(Engine_IsOpen());
  }
  void TearDown() override {
    if (Engine_IsOpen()) Engine_Abandon();
    Tlog_ResetTables();
    platform::set_file_system(nullptr);
  }
  Engine_Options server() const {
    Engine_Options o;
    o.volumes = paths_;
    o.sync_mode = 1;
    o.cache_pages = 64;
    return o;
  }
  // The program stops as a crash stops it: no shutdown checkpoint, the set
  // left marked in use, the root log as it was.
  static void crash() {
    testsupport::close_volume_set();
    Engine_Forget();
  }

  static inline const std::string kRoot = "/e/root.vol";
  static inline const std::string kLog = "/e/log.vol";
  const char* paths_[2] = {kRoot.c_str(), kLog.c_str()};
  platform::FaultFileSystem disk_;
};

TEST_F(EngineOpen, ASecondOpenWithoutCloseIsRefused) {
  std::vector<Engine_STEP_ID> steps;
  ASSERT_EQ(Engine_Open(server(),
                        [&](const Engine_STEP& s, Engine_PHASE phase) {
                          if (phase == Engine_BEFORE) steps.push_back(s.id);
                          return phase == Engine_BEFORE ? 0 : -1;
                        }),
            0);
  EXPECT_TRUE(Engine_IsOpen());
  // The server's order: nothing skipped, nothing moved.
  const std::vector<Engine_STEP_ID> server_order = {
      Engine_STEP_OPEN_VOLUMES, Engine_STEP_REQUIRE_LOG, Engine_STEP_SYNC_MODE, Engine_STEP_CACHE,
      Engine_STEP_LOG,          Engine_STEP_OWNER,       Engine_STEP_OWNER,     Engine_STEP_RECOVER,
      Engine_STEP_USED_PAGES,   Engine_STEP_CHECKPOINT,  Engine_STEP_CATALOG};
  EXPECT_EQ(steps, server_order);

  // Refused before any step: the open engine is untouched.
  int called = 0;
  {
    testsupport::LogCapture log("D0");
    EXPECT_EQ(Engine_Open(server(), [&](const Engine_STEP&, Engine_PHASE) { return ++called, 0; }),
              -1);
    EXPECT_TRUE(log.contains("Engine_Open() refused: the engine is open already"));
  }
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(Engine_IsOpen());
  EXPECT_NE(Tlog_RootNode(), nullptr);

  ASSERT_EQ(Engine_Close(), 0);
  EXPECT_FALSE(Engine_IsOpen());
  EXPECT_TRUE(testsupport::expect_set_consistent({kRoot, kLog}, "after the close"));
  // Closed, it opens again.
  ASSERT_EQ(Engine_Open(server()), 0);
  ASSERT_EQ(Engine_Close(), 0);
}

TEST_F(EngineOpen, AFailedStepStopsTheOpenWithTheCallbacksValue) {
  Engine_Options o = server();
  o.sync_mode = 7;  // no such mode: the volume set refuses it
  std::vector<Engine_STEP_ID> failed;
  EXPECT_EQ(Engine_Open(o,
                        [&](const Engine_STEP& s, Engine_PHASE phase) {
                          if (phase == Engine_FAILED) failed.push_back(s.id);
                          return phase == Engine_FAILED ? 3 : 0;
                        }),
            3);
  EXPECT_EQ(failed, std::vector<Engine_STEP_ID>{Engine_STEP_SYNC_MODE});
  // A failed open leaves the engine closed: the caller ends what it did.
  EXPECT_FALSE(Engine_IsOpen());
  Engine_Abandon();
  ASSERT_EQ(Engine_Open(server()), 0);
  ASSERT_EQ(Engine_Close(), 0);
}

TEST_F(EngineOpen, RecoveryPassesOverARecordOfAnUnknownOpcodeAndGoesOn) {
  Engine_Options first = server();
  first.open_catalog = false;  // nothing of it is left open by the crash
  ASSERT_EQ(Engine_Open(first), 0);
  ASSERT_NE(Tlog_RootNode(), nullptr);
  // A record no owner knows (a newer program's, or a damaged opcode byte),
  // then a note that recovery reports when it replays it.
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (uint32_t op : {static_cast<uint32_t>(Tlog_OP_END), 0xFFu})
    ASSERT_EQ(Tlog_WriteRecord(Tlog_RootNode(), static_cast<uint8_t>(op), Tlog_CHANNEL_DO_LOG,
                               nullptr, data, sizeof data, nullptr),
              0);
  uint32_t note = 0;
  ASSERT_EQ(Tlog_BeginNote("past the unknown records", &note), 0);
  ASSERT_NE(note, 0u);
  crash();

  testsupport::LogCapture log("L2");
  ASSERT_EQ(Engine_Open(server()), 0);
  EXPECT_TRUE(log.contains("volume recovery: NOTE: past the unknown records")) << log.text();
  EXPECT_FALSE(log.contains("unknown opcode")) << log.text();
  ASSERT_EQ(Engine_Close(), 0);
  EXPECT_TRUE(testsupport::expect_set_consistent({kRoot, kLog}, "after the recovery"));
}

}  // namespace
