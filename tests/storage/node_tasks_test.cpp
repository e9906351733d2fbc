// Nodes under tasks and power loss: a create that adds a node page
// suspends while the new page is flushed, and a second create meanwhile
// waits for it instead of adding a page of its own; a power loss at any
// write or flush of a create leaves node pages that open, with the new
// file there whole (or, made in a transaction that never committed, not at
// all) in a set the consistency check finds sound.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "base/task_kernel.h"
#include "storage/crash_file_system.h"
#include "storage/fixrec_fixture.h"
#include "storage/node_fixture.h"
#include "storage/power_cut_sweep.h"
#include "storage/task_runner.h"
#include "storage/tio.h"
#include "support/set_check.h"

namespace {

using namespace node_test;
using platform::FaultFileSystem;
using platform::PowerLoss;
using storage_test::CrashFileSystem;
using storage_test::PowerCut;
using storage_test::TaskRunner;

// --- Two creates, one page -------------------------------------------------------------

struct TwoCreates {
  FaultFileSystem* fs = nullptr;
  Task* first = nullptr;
  Node* a = nullptr;
  Node* b = nullptr;
  bool b_done = false;
  Task* second = nullptr;
};
TwoCreates g_two;

class NodeTasks : public NodeFixture {
 protected:
  TaskRunner runner;
};

TEST_F(NodeTasks, ASecondCreateWaitsForThePageTheFirstIsAdding) {
  start();
  for (int i = 0; i < Node_PAGE_NUMITEMS; ++i) ASSERT_NE(Node_Create(1), nullptr);
  Vol_Sync(Vol_TIO_SYNC);
  g_two = TwoCreates{};
  g_two.fs = &fs;
  ASSERT_EQ(tio_setup(), 0);
  fs.hold_flushes(true);
  auto first = [] {
    g_two.first = thread_self();
    g_two.a = Node_Create(2);  // adds page 2; sleeps in its flush
  };
  auto second = [] {
    while (g_two.first == nullptr || thread_wchan(g_two.first) == nullptr) thread_yield();
    g_two.second = thread_self();
    g_two.b = Node_Create(3);
    g_two.b_done = true;
  };
  auto releaser = [] {
    while (!g_two.b_done && (g_two.second == nullptr || thread_wchan(g_two.second) == nullptr))
      thread_yield();
    g_two.fs->hold_flushes(false);
  };
  ASSERT_TRUE(runner.run({first, second, releaser}));
  tio_cleanup();
  ASSERT_NE(g_two.a, nullptr);
  ASSERT_NE(g_two.b, nullptr);
  EXPECT_EQ(Node_GetId(g_two.a), 245u);
  EXPECT_EQ(Node_GetId(g_two.b), 246u);
  EXPECT_EQ(Node_PageOf(g_two.a), Node_PageOf(g_two.b));
  EXPECT_EQ(node_pages(), 2u);
  EXPECT_EQ(num_nodes(), 147u);
  reopen();
  EXPECT_EQ(node_pages(), 2u);
  EXPECT_EQ(num_nodes(), 147u);
  EXPECT_EQ(Node_GetClusterSize(Node_Find(245)), 2);
  EXPECT_EQ(Node_GetClusterSize(Node_Find(246)), 3);
}

// A task meeting a log node held by another transaction waits on the node
// for the owner (the task that created it), which wakes it.
struct OwnerWait {
  Node* node = nullptr;
  Task* waiter = nullptr;
  int result = -2;
};
OwnerWait g_wait;

TEST_F(NodeTasks, AWaiterOnALogNodeSleepsUntilItsOwnerWakesIt) {
  start();
  g_wait = OwnerWait{};
  auto owner = [] {
    g_wait.node = Node_CreateLog(1);
    while (g_wait.waiter == nullptr || thread_wchan(g_wait.waiter) == nullptr) thread_yield();
    EXPECT_EQ(thread_wchan(g_wait.waiter), &g_wait.node->wait);
    Node_WakeUp(g_wait.node);
  };
  auto waiter = [] {
    while (g_wait.node == nullptr) thread_yield();
    EXPECT_EQ(g_wait.node->owner, thread_by_id(1));
    g_wait.waiter = thread_self();
    g_wait.result = Node_Wait(g_wait.node, __FILE__, __LINE__);
  };
  ASSERT_TRUE(runner.run({owner, waiter}));
  EXPECT_EQ(g_wait.result, 0);
}

// --- Power loss in a create ------------------------------------------------------------------

// Fixed-record files made as the server makes a database's files: outside
// a transaction (they are there whole or not at all after a power loss),
// or inside one under the uncommitted mark (never there after recovery:
// their transaction did not commit). The create and the checkpoint after
// it run under the cut. Writes torn by the power loss are modelled under
// sync mode 1 only: with syncing off the log itself is not flushed, and
// nothing is promised.
struct CreateCase {
  const char* name;
  int full_pages;  // node pages of the data root filled and made durable before
  bool in_tx;
  PowerLoss mode;
  int sync_mode;
  int seeds;
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kRecSize = 100;
constexpr int kCluster = 5;

class PowerLossInCreate : public fixrec_test::FixRecServerFixture,
                          public ::testing::WithParamInterface<CreateCase> {
 protected:
  // What the disk holds: the chain from the root page is made of node
  // pages inside the set, each marked used, and the counters agree with
  // the slots (checked by the node layer as it reads them).
  void expect_sound_chain(const std::string& at) {
    VOLUME* root = &Vol_GetRootVol()[0];
    std::unordered_set<uint32_t> seen;
    for (uint32_t page = root->first_page; page != 0;) {
      ASSERT_TRUE(seen.insert(page).second) << at;
      ASSERT_LT(PAGE_NUMBER(page), root->curr_size) << at;
      uint32_t bit = 0;
      const Vol_FLMEM* fl = Vol_FlistFor(root, PAGE_NUMBER(page), &bit);
      ASSERT_NE(fl, nullptr) << at;
      EXPECT_FALSE(Vol_FlistIsFree(fl, bit))
          << at << ": node page 0x" << std::hex << page << " is free in the bitmap";
      std::vector<uint8_t> b(Vol_PAGESIZE);
      Vol_ReadPage(page, b.data(), Vol_PAGESIZE);
      const Node_PAGE_HEAD h = Node_DecodePageHead(b.data());
      EXPECT_EQ(Vol_CheckHeader(Vol_PAGE_NODE, page, &h.header), 0) << at;
      page = h.next_page;
    }
    EXPECT_EQ(root->free_size, Vol_CountFreePages(root)) << at;
  }
  // A file found whole: typed, its meta data readable and its own.
  void expect_whole_file(uint32_t id, const std::string& at) {
    Node* f = reopen_file(id, at);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Node_GetType(f), NodeType_FR) << at << ": node " << id;
    EXPECT_EQ(Node_GetClusterSize(f), kCluster) << at << ": node " << id;
    EXPECT_EQ(FixRec_RecordSize(f), kRecSize) << at << ": node " << id;
    EXPECT_EQ(FixRec_NumRecords(f), 0u) << at << ": node " << id;
  }
};

// The power fails before each write and flush of the create and the
// checkpoint after it in turn (and after both). The server's start over
// what the disk holds finds every file made durable before, the new one
// whole or, in a transaction, not at all; the root takes the next create
// and survives another restart; the closed set is consistent.
TEST_P(PowerLossInCreate, LeavesAConsistentSet) {
  const CreateCase& c = GetParam();
  storage_test::sweep_power_failures(
      c.name, c.seeds,
      [&](FaultFileSystem& disk, int n, uint32_t power_seed, const std::string& at, bool* cut) {
        make_set();
        start_server(c.sync_mode);
        if (HasFatalFailure()) return;
        std::vector<uint32_t> files;
        while (num_nodes() < static_cast<uint32_t>(c.full_pages * Node_PAGE_NUMITEMS)) {
          Node* f = FixRec_Create(kRecSize, kCluster);
          ASSERT_NE(f, nullptr);
          files.push_back(Node_GetId(f));
        }
        ASSERT_EQ(Tlog_Checkpoint("before"), 0);
        for (int v = 0; v < Vol_NumVolumes(); ++v) Vol_GetRootVol()[v].fhandle->datasync();
        const uint32_t count = num_nodes();
        const uint32_t new_id = last_id() + 1;
        Node* tx = c.in_tx ? begin() : nullptr;
        disk.crash_at(n, c.mode, power_seed);
        {
          Node_UncommittedScope pending(tx != nullptr);
          ASSERT_NE(FixRec_Create(kRecSize, kCluster), nullptr) << at;
        }
        EXPECT_EQ(node_pages(), static_cast<uint32_t>(c.full_pages + 1)) << at;
        ASSERT_EQ(Tlog_Checkpoint("after"), 0) << at;
        *cut = disk.crashed();
        if (!*cut) {
          EXPECT_GT(n, 1) << c.name << ": the create and checkpoint wrote nothing";
          disk.crash_at(1, c.mode, power_seed);
        }
        stop_server(disk);
        disk.lose_power(c.mode, power_seed);

        start_server(c.sync_mode);
        if (HasFatalFailure()) return;
        expect_sound_chain(at);
        for (uint32_t id : files) expect_whole_file(id, at);
        const bool made = Node_Find(new_id) != nullptr;
        if (c.in_tx) {
          EXPECT_FALSE(made) << at << ": a file of a transaction that never committed";
        } else if (made) {
          expect_whole_file(new_id, at);
        }
        EXPECT_EQ(num_nodes(), count + (made ? 1 : 0)) << at;
        Node* next = FixRec_Create(kRecSize, kCluster);
        ASSERT_NE(next, nullptr) << at;
        // The id of a file recovery deleted may be taken again or not.
        if (made) {
          EXPECT_EQ(Node_GetId(next), new_id + 1) << at;
        } else {
          EXPECT_TRUE(Node_GetId(next) == new_id || Node_GetId(next) == new_id + 1)
              << at << ": id " << Node_GetId(next);
        }
        const uint32_t next_id = Node_GetId(next);
        stop_server(disk);
        start_server(c.sync_mode);
        if (HasFatalFailure()) return;
        EXPECT_EQ(num_nodes(), count + (made ? 2 : 1)) << at;
        expect_sound_chain(at);
        expect_whole_file(next_id, at);
        stop_server(disk);
        // No page in use that no node claims: a new node page whose link the
        // cut lost, the frees of a checkpoint cut after it emptied the log.
        testsupport::expect_set_consistent({node_test::kRoot, node_test::kLog}, at);
      });
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, PowerLossInCreate,
    ::testing::Values(
        CreateCase{"FirstFileUnsynced", 0, false, PowerLoss::DropUnflushed, 0, 1},
        CreateCase{"FirstFileSynced", 0, false, PowerLoss::DropUnflushed, 1, 1},
        CreateCase{"NewNodePageUnsynced", 1, false, PowerLoss::DropUnflushed, 0, 1},
        CreateCase{"NewNodePageSynced", 1, false, PowerLoss::DropUnflushed, 1, 1},
        CreateCase{"NewNodePageTorn", 1, false, PowerLoss::TearUnflushed, 1, 4},
        CreateCase{"ThirdNodePageTorn", 2, false, PowerLoss::TearUnflushed, 1, 4},
        CreateCase{"FirstFileInATransaction", 0, true, PowerLoss::DropUnflushed, 1, 1},
        CreateCase{"NewNodePageInATransactionTorn", 1, true, PowerLoss::TearUnflushed, 1, 4}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
