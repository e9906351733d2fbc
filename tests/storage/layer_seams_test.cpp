// The tables through which the node layer and the pools call the log and
// the pools above them: with no log bound they act as the log does while it
// is off, the log's binding leaves a test's table in place, and nodes with
// no pools bound stop rather than lose their meta data.
#include <gtest/gtest.h>

#include "storage/node_pool_services.h"
#include "storage/node_tlog_seams.h"
#include "storage/pool_tlog_seams.h"
#include "storage/storage_testing.h"
#include "storage/tlog.h"

namespace {

struct ContextState {
  uint32_t op;
  bool own_tag;
  Node* tag_node;
  vbuf* tag_buf;
  int add, flush;
  bool released;
};

// A node-list context opened, written, flushed and closed while no root
// log node is set, through whatever table is bound.
ContextState run_context() {
  NodeList_LOG ctx;
  ContextState s{};
  EXPECT_EQ(NodeList_InitRootLog(7, &ctx), 0);
  s.op = ctx.op;
  s.own_tag = ctx.tag == &ctx.rec;
  s.tag_node = ctx.rec.node;
  s.tag_buf = ctx.rec.buf;
  const uint8_t data[4] = {1, 2, 3, 4};
  s.add = NodeLog_AddToTagRecord(ctx.tag, nullptr, Tlog_OP_LIST_PAGE, data, sizeof data);
  s.flush = NodeList_FlushLog(&ctx);
  NodeList_ReleaseLog(&ctx);
  s.released = ctx.tag == nullptr;
  return s;
}

TEST(LayerSeams, WithNoLogBoundNodesActAsTheLogDoesWhileItIsOff) {
  Node_BindTlogServices(nullptr);
  const ContextState none = run_context();
  EXPECT_EQ(Node_WriteSnapshot(nullptr), 0);
  EXPECT_EQ(Node_WriteDeletedSnapshot(nullptr), 0);
  EXPECT_EQ(Tlog_IsRecovering(), 0);

  Tlog_BindSeams();
  ASSERT_EQ(Tlog_RootNode(), nullptr);
  const ContextState off = run_context();
  EXPECT_EQ(Node_WriteSnapshot(nullptr), 0);
  EXPECT_EQ(Node_WriteDeletedSnapshot(nullptr), 0);
  EXPECT_EQ(Tlog_IsRecovering(), 0);

  for (const ContextState* s : {&none, &off}) {
    EXPECT_EQ(s->op, 7u);
    EXPECT_TRUE(s->own_tag);
    EXPECT_EQ(s->tag_node, nullptr);
    EXPECT_EQ(s->tag_buf, nullptr);
    EXPECT_EQ(s->add, 0);
    EXPECT_EQ(s->flush, 0);
    EXPECT_TRUE(s->released);
  }
}

TEST(LayerSeams, WithNoLogBoundPoolsWriteNothingAndFindNothing) {
  Pool_BindTlogServices(nullptr);
  Node_ADDR pos{1, 2, 3};
  const uint8_t data[4] = {};
  EXPECT_EQ(PoolLog_WriteRecord(nullptr, Tlog_OP_POOL, Tlog_CHANNEL_LOG, nullptr, data, sizeof data,
                                &pos),
            0);
  EXPECT_FALSE(Node_AddrValid(&pos));
  EXPECT_EQ(PoolLog_SubID(nullptr), 0u);
  EXPECT_EQ(PoolLog_ActionNode(), nullptr);
  EXPECT_EQ(PoolLog_FindLogpoolFlist(nullptr, nullptr), nullptr);
  PoolLog_SealCopy(5);
}

TEST(LayerSeams, TheLogsBindingLeavesATestsTablesInPlaceAndNoneRestoresTheBoundOnes) {
  Node_BindTlogServices(nullptr);
  Pool_BindTlogServices(nullptr);
  NodeTlogServices node_table = *Node_StandInTlogServices();
  node_table.is_recovering = [] { return 1; };
  PoolTlogServices pool_table{};
  pool_table.sub_id = [](Node*) { return 7u; };
  Node_SetTlogServices(&node_table);
  Pool_SetTlogServices(&pool_table);

  Tlog_BindSeams();
  EXPECT_EQ(Tlog_IsRecovering(), 1);
  EXPECT_EQ(PoolLog_SubID(nullptr), 7u);
  EXPECT_EQ(Node_StandInTlogServices()->is_recovering, &Tlog_InRecovery);

  Node_SetTlogServices(nullptr);
  Pool_SetTlogServices(nullptr);
  EXPECT_EQ(Tlog_IsRecovering(), Tlog_InRecovery());
  EXPECT_EQ(PoolLog_SubID(nullptr), Tlog_SubID(nullptr));
}

TEST(LayerSeams, NodesWithNoPoolsBoundStopAtTheirFirstMetaData) {
  Node_SetPoolServices(nullptr);
  Node_BindPoolServices(nullptr);
  Node_ADDR addr;
  EXPECT_DEATH(NodePool_AllocMeta(16, &addr, 0), "no pool services bound");
  EXPECT_DEATH(NodePool_ClearFlist(nullptr), "no pool services bound");
}

}  // namespace
