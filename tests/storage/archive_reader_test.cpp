// The archive reader and node restore: a round trip of pools, a node of
// 3-page clusters, a node of more than 1019 clusters and an empty node into
// a fragmented set, compared after normalising ids and addresses; a table
// of corrupted archives, each refused with its status, the set left as it
// was and the next restore working; the restore functions by node type and
// the cluster map by range; the header readers; the restore semaphore
// given back after a failure.
#include "storage/node_restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error_status.h"
#include "storage/archive_grammar.h"
#include "storage/archive_roundtrip.h"
#include "storage/archive_writer.h"
#include "storage/fragment_set.h"
#include "storage/node_fixture.h"
#include "storage/node_flist.h"
#include "storage/pool.h"
#include "storage/storage_testing.h"
#include "storage/task_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;
using archive_test::Archive;
using archive_test::parse_archive;
using archive_test::Tags;

// The type given to make_xy's nodes; the round trip checks that the type comes back unchanged.
constexpr uint16_t kTypeXY = Node_Type('X', 'Y');

// Each test gets a started set and three nodes: a pool with a free list, a node of six 3-page
// clusters with meta data, and an empty node.
class ArchiveReaderTest : public node_test::NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    start(4096, 256, 64);
    pool_node_ = make_pool();
    xy_node_ = make_xy(6);
    // Never given a cluster, so it is archived with no used list and no cluster tags.
    empty_node_ = Node_Create(2);
    ASSERT_NE(empty_node_, nullptr);
  }
  void TearDown() override {
    // Removes any fixed-record restore function a test installed, so no test sees another's.
    Node_SetRestoreClusterFn(NodeType_FR, nullptr);
    NodeFixture::TearDown();
  }

  // A pool with blocks of the sizes of a table, every third freed.
  Node* make_pool() {
    // Four rounds of these 11 sizes make 44 blocks; freeing indices 1, 4, …, 43 frees 15 of them,
    // so the pool's archive carries an FLIST.
    static const uint32_t kSizes[] = {1, 64, 100, 300, 1000, 4000, 9000, 20000, 65516, 77, 8000};
    Node* pn = Pool_Create();
    EXPECT_NE(pn, nullptr);
    std::vector<Node_ADDR> addrs;
    for (int round = 0; round < 4; ++round)
      for (uint32_t size : kSizes) {
        Node_ADDR a;
        EXPECT_EQ(Pool_Alloc(pn, size, &a, nullptr), 0);
        // Each block is filled with its own letter, so a block restored in the wrong place changes
        // the cluster bytes compared later.
        std::string fill(size, static_cast<char>('a' + addrs.size() % 26));
        EXPECT_EQ(Pool_Write(pn, &a, fill.data(), size, nullptr), static_cast<int>(size));
        addrs.push_back(a);
      }
    for (size_t i = 1; i < addrs.size(); i += 3) EXPECT_EQ(Pool_Free(pn, &addrs[i], nullptr), 0);
    set_meta(pn, 24);
    return pn;
  }
  // A node of 3-page clusters whose pages carry a pattern.
  Node* make_xy(int clusters) {
    Node* n = Node_Create(3);
    EXPECT_NE(n, nullptr);
    Node_SetType(n, kTypeXY);
    for (int c = 0; c < clusters; ++c) {
      Node_PGVEC vec[3];
      EXPECT_EQ(Node_AllocCluster(n, 0, vec, Node_MODE_DATA, nullptr), 0);
      for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 8192; ++i) vec[p].buf[i] = static_cast<char>((c * 3 + p) * 7 + i);
      Node_ReleaseClusterDirty(n, 3, vec);
    }
    set_meta(n, 10);
    return n;
  }
  // A node of n one-page clusters, without meta data.
  Node* make_many(int clusters) {
    Node* n = Node_Create(1);
    EXPECT_NE(n, nullptr);
    for (int c = 0; c < clusters; ++c) {
      Node_PGVEC v;
      EXPECT_EQ(Node_AllocCluster(n, 1, &v, Node_MODE_DATA, nullptr), 0);
      memset(v.buf, 0, 8192);
      le_put32(reinterpret_cast<uint8_t*>(v.buf), static_cast<uint32_t>(c));
      Node_ReleaseClusterDirty(n, 1, &v);
    }
    return n;
  }
  // Fills size bytes of meta data with 1, 2, …, size, marked dirty while the node is open, so the
  // archived META tag has known contents.
  static void set_meta(Node* n, uint32_t size) {
    ASSERT_EQ(Node_Open(n), 0);
    auto* meta = static_cast<uint8_t*>(Node_SetupMetaData(n, size));
    for (uint32_t i = 0; i < size; ++i) meta[i] = static_cast<uint8_t>(i + 1);
    Node_SetMetaDirty(n);
    Node_Close(n);
  }

  static Bytes store(const std::vector<Node*>& nodes, uint32_t num_items = 2) {
    return archive_test::store_nodes(nodes, num_items);
  }
  static int restore(const Bytes& bytes, std::vector<Node_RESTORED>* out,
                     Node_DB_HEADER* db = nullptr) {
    return archive_test::restore_nodes(bytes, out, db);
  }

  // Frees the pages a checkpoint would free.
  static void settle() { Vol_FreeDelayedList(Vol_TakeDelayedFrees()); }
  // What a failed restore must leave as it was: the nodes, the meta data
  // blocks and the free pages.
  struct SetState {
    uint32_t nodes;
    size_t meta_blocks;
    uint32_t free;
  };
  // Settles first, so pages freed by earlier deletions count as free before states are compared.
  SetState set_state() {
    settle();
    return {num_nodes(), pool.blocks.size(), free_pages()};
  }
  // Deleting a pool whose free list is not empty loses one page to the
  // volume today (a fault of the node layer's reset, not of the restore),
  // so a restore that got as far as a pool may leave one page less.
  static void expect_same(const SetState& before, const SetState& after) {
    EXPECT_EQ(after.nodes, before.nodes);
    EXPECT_EQ(after.meta_blocks, before.meta_blocks);
    EXPECT_LE(after.free, before.free);
    EXPECT_GE(after.free + 1, before.free);
  }
  // Deletes restored nodes, then settles so their pages are free before the next set_state.
  void drop(const std::vector<Node_RESTORED>& nodes) {
    for (const Node_RESTORED& n : nodes) ASSERT_EQ(Node_Delete(n.node), 0);
    settle();
  }

  Node* pool_node_ = nullptr;
  Node* xy_node_ = nullptr;
  Node* empty_node_ = nullptr;
};

// A node block with its addresses replaced by their places: used-list
// entries by their index, free-list items by {index, offset, size}, sorted
// (the restored list is built in another order).
struct Normal {
  Node_ARCHIVE_DESC desc;
  Bytes meta;
  std::vector<uint8_t> counts;
  std::vector<std::tuple<size_t, uint16_t, uint16_t>> flist;
  std::vector<Bytes> clusters;
};
// node_id is zeroed because a restore gives new ids, and only the low 16 bits of flags are
// compared. A free-list item becomes the index of the used-list entry with its cluster address,
// e.g. offset 100, size 64 in the third listed cluster gives {2, 100, 64}, or SIZE_MAX when no
// entry matches.
Normal normalise(const archive_test::NodeBlock& nb) {
  Normal n;
  n.desc = nb.desc;
  n.desc.node_id = 0;
  n.desc.flags &= 0xFFFFu;
  n.meta = nb.meta;
  for (const auto& [addr, count] : nb.ulist) n.counts.push_back(count);
  for (size_t i = 0; i + 8 <= nb.flist.size(); i += 8) {
    const Node_ADDR a = Node_DecodeAddr(nb.flist.data() + i);
    size_t idx = SIZE_MAX;
    for (size_t k = 0; k < nb.ulist.size(); ++k)
      if (nb.ulist[k].first == a.cluster) idx = k;
    n.flist.emplace_back(idx, a.offset, a.size);
  }
  std::sort(n.flist.begin(), n.flist.end());
  for (const auto& [addr, bytes] : nb.clusters) n.clusters.push_back(bytes);
  return n;
}

// Store, fragment the set, restore, store the restored nodes again, then compare the two archives
// node by node after normalising.
TEST_F(ArchiveReaderTest, ARestoredSetStoresAsTheOriginalDid) {
  Node* many = make_many(1030);
  const std::vector<Node*> originals = {pool_node_, xy_node_, many, empty_node_};
  const Bytes first = store(originals, 200);  // more items than 776 bytes hold
  // Fragmenting before the restore makes the restored clusters land at other addresses, which
  // `moved` checks below.
  storage_test::fragment_set(300);
  std::vector<Node_RESTORED> restored;
  Node_DB_HEADER db;
  ASSERT_EQ(restore(first, &restored, &db), 0);
  EXPECT_EQ(db.name, "db");
  EXPECT_EQ(db.items.size(), 200u);
  EXPECT_EQ(db.items[199], 597u);
  ASSERT_EQ(restored.size(), originals.size());
  std::vector<Node*> again;
  for (size_t i = 0; i < restored.size(); ++i) {
    // Each restored node keeps its archived id for mapping, is a new node, and holds no reference.
    EXPECT_EQ(restored[i].archived_id, Node_GetId(originals[i]));
    EXPECT_NE(restored[i].node, originals[i]);
    EXPECT_EQ(Node_RefCount(restored[i].node), 0);
    EXPECT_EQ(Node_GetType(restored[i].node), Node_GetType(originals[i]));
    again.push_back(restored[i].node);
  }
  const Bytes second = store(again, 200);
  Archive a, b;
  ASSERT_EQ(parse_archive(first, &a), "");
  ASSERT_EQ(parse_archive(second, &b), "");
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  bool moved = false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const Normal x = normalise(a.nodes[i]);
    const Normal y = normalise(b.nodes[i]);
    // The second archive names the new node's id, which normalise zeroes before the descriptors
    // are compared.
    EXPECT_EQ(b.nodes[i].desc.node_id, Node_GetId(again[i])) << i;
    uint8_t dx[32], dy[32];
    Node_EncodeArchiveDesc(x.desc, dx);
    Node_EncodeArchiveDesc(y.desc, dy);
    // Compared as the encoded 32 bytes, so every field the archive holds is covered.
    EXPECT_EQ(Bytes(dx, dx + 32), Bytes(dy, dy + 32)) << i;
    EXPECT_EQ(x.meta, y.meta) << i;
    EXPECT_EQ(x.counts, y.counts) << i;
    EXPECT_EQ(x.flist, y.flist) << i;
    EXPECT_EQ(x.clusters == y.clusters, true) << i;
    for (size_t k = 0; k < a.nodes[i].ulist.size(); ++k)
      moved |= a.nodes[i].ulist[k].first != b.nodes[i].ulist[k].first;
  }
  EXPECT_TRUE(moved);
  // These checks show the cases the round trip covered: a pool with a free list, a node of 1030
  // clusters without meta data, and a node with no clusters.
  EXPECT_GT(a.nodes[0].flist.size(), 0u);
  EXPECT_EQ(a.nodes[2].ulist.size(), 1030u);
  EXPECT_TRUE(a.nodes[3].ulist.empty());
  EXPECT_TRUE(a.nodes[2].meta.empty());
  // The restored pool serves its blocks: the free list holds real blocks.
  Node_ADDR fresh;
  ASSERT_EQ(Pool_Alloc(again[0], 90, &fresh, nullptr), 0);
  EXPECT_EQ(Pool_Free(again[0], &fresh, nullptr), 0);
}

// A case either edits the split tags (edit set) or cuts the good archive to cut_after bytes (edit
// null); code is the status the restore must leave, and bad_magic changes a magic byte after
// joining.
struct Corruption {
  const char* name;
  std::function<void(Tags*)> edit;  // on the tags; none: cut the archive
  size_t cut_after;                 // bytes kept of a cut archive
  int code;
  bool bad_magic = false;
};

TEST_F(ArchiveReaderTest, CorruptedArchivesAreRefusedAndLeaveTheSetAsItWas) {
  // Each element of Tags is one whole tag: a type byte, a 32-bit little-endian size, then the
  // data.
  const Bytes good = store({pool_node_, xy_node_, empty_node_});
  Tags base = Tags::split(good);
  // Node 0: the pool; node 1: 3-page clusters; node 2: empty.
  const auto desc = [](Tags* t, int node) { return t->data(Node_ATT_NODE_DESC, node); };
  const auto ulist = [](Tags* t, int node) { return t->data(Node_ATT_NODE_ULIST, node); };
  // Counting the pool's CLUSTER tags before node 1's descriptor gives the index of node 1's first
  // cluster tag among all cluster tags.
  int xy_cluster0 = 0;  // the first cluster tag of node 1
  for (size_t i = 0; i < base.find(Node_ATT_NODE_DESC, 1); ++i)
    xy_cluster0 += base.tags[i][0] == Node_ATT_NODE_CLUSTER;
  // The descriptor edits use these offsets: 8 type, 10 cluster size in pages, 12 flags, 16
  // used-cluster count, 20 free-list count. Used-list byte 5k+4 is entry k's page count. Adding
  // 0x20000000 to the free-list count makes count*8 wrap back to the old size in 32 bits. 9000
  // bytes into a 3-page cluster tag is past its first page.
  const std::vector<Corruption> cases = {
      {"magic", [](Tags*) {}, 0, Node_E_ARCHIVE, true},
      {"cut in the magic", nullptr, 10, Node_E_ARCHIVE_READ},
      {"cut in the archive header", nullptr, base.offset(Node_ATT_HEAD_HEAD) + 9,
       Node_E_ARCHIVE_READ},
      {"cut in a descriptor", nullptr, base.offset(Node_ATT_NODE_DESC, 1) + 12,
       Node_E_ARCHIVE_READ},
      {"cut in a used list", nullptr, base.offset(Node_ATT_NODE_ULIST, 1) + 8, Node_E_ARCHIVE_READ},
      {"cut in a cluster", nullptr, base.offset(Node_ATT_NODE_CLUSTER, xy_cluster0 + 1) + 9000,
       Node_E_ARCHIVE_READ},
      {"cut before EOF", nullptr, good.size() - 5, Node_E_ARCHIVE_READ},
      {"archive header in the other byte order",
       [](Tags* t) {
         // The HEAD_HEAD size and its first value, 1234, are written byte-swapped, as a big-endian
         // writer would write them.
         const size_t i = t->find(Node_ATT_HEAD_HEAD);
         const uint32_t size = le_get32(t->tags[i].data() + 1);
         t->set_size(i, __builtin_bswap32(size));
         le_put32(t->tags[i].data() + 5, __builtin_bswap32(1234));
       },
       0, Node_E_ARCHIVE},
      {"database header size one less than its fields",
       [](Tags* t) {
         // The tag's bytes include its 5-byte head, so size()-6 is one less than the data size.
         t->set_size(t->find(Node_ATT_HEAD_DB),
                     static_cast<uint32_t>(t->tags[t->find(Node_ATT_HEAD_DB)].size() - 6));
       },
       0, Node_E_ARCHIVE},
      {"block tag of size 2", [](Tags* t) { t->set_size(t->find(Node_ATT_BEGIN, 3), 2); }, 0,
       Node_E_ARCHIVE},
      {"block of an unknown type", [](Tags* t) { t->tags[t->find(Node_ATT_BEGIN, 3)][5] = 21; }, 0,
       Node_E_ARCHIVE},
      {"descriptor of 31 bytes", [](Tags* t) { t->set_size(t->find(Node_ATT_NODE_DESC, 1), 31); },
       0, Node_E_ARCHIVE},
      {"cluster size 0", [&](Tags* t) { le_put16(desc(t, 1) + 10, 0); }, 0, Node_E_ARCHIVE},
      {"cluster size 9", [&](Tags* t) { le_put16(desc(t, 1) + 10, 9); }, 0, Node_E_ARCHIVE},
      {"a log node's type", [&](Tags* t) { le_put16(desc(t, 1) + 8, NodeType_TL); }, 0,
       Node_E_ARCHIVE},
      {"a type that is no letters", [&](Tags* t) { le_put16(desc(t, 1) + 8, 0x0102); }, 0,
       Node_E_ARCHIVE},
      {"a pool of 3-page clusters",
       [&](Tags* t) { le_put32(desc(t, 1) + 12, 1u << Node_POOLNODE); }, 0, Node_E_ARCHIVE},
      {"no used-cluster list kept",
       [&](Tags* t) { le_put32(desc(t, 1) + 12, 1u << Node_NO_ULIST); }, 0, Node_E_ARCHIVE},
      {"one used cluster more than listed",
       [&](Tags* t) { le_put32(desc(t, 1) + 16, le_get32(desc(t, 1) + 16) + 1); }, 0,
       Node_E_ARCHIVE},
      {"used list of an empty node", [&](Tags* t) { le_put32(desc(t, 1) + 16, 0); }, 0,
       Node_E_ARCHIVE},
      {"a listed cluster of 0 pages", [&](Tags* t) { ulist(t, 1)[4] = 0; }, 0, Node_E_ARCHIVE},
      {"a listed cluster of 9 pages", [&](Tags* t) { ulist(t, 1)[4] = 9; }, 0, Node_E_ARCHIVE},
      {"a cluster listed with more pages than its tag holds",
       [&](Tags* t) { ulist(t, 1)[5 * 5 + 4] = 4; }, 0, Node_E_ARCHIVE},
      {"a cluster listed with fewer pages than its tag holds", [&](Tags* t) { ulist(t, 1)[4] = 2; },
       0, Node_E_ARCHIVE},
      {"a cluster listed twice", [&](Tags* t) { le_put32(ulist(t, 1) + 5, le_get32(ulist(t, 1))); },
       0, Node_E_ARCHIVE},
      {"clusters that overlap",
       [&](Tags* t) { le_put32(ulist(t, 1) + 5, le_get32(ulist(t, 1)) + 2); }, 0, Node_E_ARCHIVE},
      {"a cluster tag repeated",
       [&](Tags* t) {
         // The second cluster tag gets the first one's address, so one listed cluster is stored
         // twice and another never.
         const size_t i = t->find(Node_ATT_NODE_CLUSTER, xy_cluster0 + 1);
         le_put32(t->tags[i].data() + 5, le_get32(t->tags[i - 1].data() + 5));
       },
       0, Node_E_ARCHIVE},
      {"a cluster tag not in the used list",
       [&](Tags* t) { le_put32(t->data(Node_ATT_NODE_CLUSTER, xy_cluster0), 0x7777); }, 0,
       Node_E_ARCHIVE},
      {"a cluster tag with a page remainder",
       [&](Tags* t) {
         // 24579 bytes: one short of the address plus three pages.
         const size_t i = t->find(Node_ATT_NODE_CLUSTER, xy_cluster0);
         t->set_size(i, 4 + 3 * 8192 - 1);
       },
       0, Node_E_ARCHIVE},
      {"a cluster tag too small",
       [&](Tags* t) { t->set_size(t->find(Node_ATT_NODE_CLUSTER, xy_cluster0), 8195); }, 0,
       Node_E_ARCHIVE},
      {"a cluster tag missing",
       [&](Tags* t) {
         // Node 1 is left with one cluster tag fewer than its used list names.
         t->tags.erase(t->tags.begin() +
                       static_cast<long>(t->find(Node_ATT_NODE_CLUSTER, xy_cluster0)));
       },
       0, Node_E_ARCHIVE},
      {"free-list count that wraps in 32 bits",
       [&](Tags* t) { le_put32(desc(t, 0) + 20, le_get32(desc(t, 0) + 20) + 0x20000000u); }, 0,
       Node_E_ARCHIVE},
      {"free-list item in no listed cluster",
       [&](Tags* t) { le_put32(t->data(Node_ATT_NODE_FLIST), 0x12345); }, 0, Node_E_ARCHIVE},
      {"free-list item past its cluster's end",
       [&](Tags* t) { le_put16(t->data(Node_ATT_NODE_FLIST) + 4, 65535); }, 0, Node_E_ARCHIVE},
      {"free list of a node that is no pool", [&](Tags* t) { le_put32(desc(t, 0) + 12, 0); }, 0,
       Node_E_ARCHIVE},
      {"an unknown tag type", [](Tags* t) { t->tags[t->find(Node_ATT_NODE_META, 1)][0] = 26; }, 0,
       Node_E_ARCHIVE},
      {"meta data of 0 bytes",
       [](Tags* t) {
         // Only the 5-byte head is kept, with a size of 0.
         const size_t i = t->find(Node_ATT_NODE_META, 1);
         t->tags[i].resize(5);
         t->set_size(i, 0);
       },
       0, Node_E_ARCHIVE},
      {"meta data twice",
       [](Tags* t) {
         const size_t i = t->find(Node_ATT_NODE_META, 1);
         t->tags.insert(t->tags.begin() + static_cast<long>(i), t->tags[i]);
       },
       0, Node_E_ARCHIVE},
      {"free list before meta data",
       [](Tags* t) {
         // The first META tag is the pool's, followed by its FLIST; swapping them puts the free
         // list first.
         const size_t i = t->find(Node_ATT_NODE_META);
         std::swap(t->tags[i], t->tags[i + 1]);
       },
       0, Node_E_ARCHIVE},
      {"a cluster before the used list",
       [](Tags* t) {
         // Puts node 1's first CLUSTER tag ahead of its ULIST.
         const size_t i = t->find(Node_ATT_NODE_ULIST, 1);
         std::swap(t->tags[i], t->tags[i + 1]);
       },
       0, Node_E_ARCHIVE},
      {"a descriptor that is not first",
       [](Tags* t) {
         // Puts node 1's META ahead of its descriptor.
         const size_t i = t->find(Node_ATT_NODE_DESC, 1);
         std::swap(t->tags[i], t->tags[i + 1]);
       },
       0, Node_E_ARCHIVE},
      {"EOF with contents",
       [](Tags* t) { t->tags.back() = Bytes{Node_ATT_EOF, 3, 0, 0, 0, 1, 2, 3}; }, 0,
       Node_E_ARCHIVE},
  };
  // Every case must fail with -1, no output, its status and the set unchanged; a good restore must
  // then work, showing the failure left nothing held that blocks the next one.
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    SetState before = set_state();
    Bytes bytes;
    if (c.edit) {
      Tags t = base;
      c.edit(&t);
      bytes = t.join();
      // Byte 3 falls inside the magic at the start of the stream.
      if (c.bad_magic) bytes[3] = 'X';
    } else {
      bytes.assign(good.begin(), good.begin() + static_cast<long>(c.cut_after));
    }
    // Cleared so that the status checked is the one this restore set.
    thread_set_error(0);
    std::vector<Node_RESTORED> out;
    EXPECT_EQ(restore(bytes, &out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(get_error(), make_error_status(ERR_MOD_VOL, ERR_SEV_E, c.code));
    expect_same(before, set_state());
    // Taken again because the failed restore may have left one page less, within expect_same's
    // tolerance.
    before = set_state();
    ASSERT_EQ(restore(good, &out), 0);
    EXPECT_EQ(out.size(), 3u);
    drop(out);
    expect_same(before, set_state());
  }
}

TEST_F(ArchiveReaderTest, RestoreFunctionsRenumberByTypeAndByRange) {
  // Without the fixed-record files' function a node of theirs is refused:
  // its pages would keep addresses nobody renumbers.
  Node* fr = Node_Create(3);
  ASSERT_NE(fr, nullptr);
  Node_SetType(fr, NodeType_FR);
  for (int c = 0; c < 2; ++c) {
    Node_PGVEC vec[3];
    ASSERT_EQ(Node_AllocCluster(fr, 0, vec, Node_MODE_DATA, nullptr), 0);
    for (int p = 0; p < 3; ++p) memset(vec[p].buf, 0, 8192);
    Node_ReleaseClusterDirty(fr, 3, vec);
  }
  set_meta(fr, 4);
  Tags t = Tags::split(store({fr}));
  // Archived addresses that share their low 16 bits (one bucket), the
  // first page of each naming a page inside the other cluster.
  uint8_t* ul = t.data(Node_ATT_NODE_ULIST);
  // The two archived addresses share their low 16 bits. Each cluster tag's data starts with its
  // address, and 4 bytes later comes the first word of its page 0, which names a page inside the
  // other cluster.
  le_put32(ul, 0x10005);
  le_put32(ul + 5, 0x20005);
  le_put32(t.data(Node_ATT_NODE_CLUSTER, 0), 0x10005);
  le_put32(t.data(Node_ATT_NODE_CLUSTER, 0) + 4, 0x20007);
  le_put32(t.data(Node_ATT_NODE_CLUSTER, 1), 0x20005);
  le_put32(t.data(Node_ATT_NODE_CLUSTER, 1) + 4, 0x10006);
  const Bytes bytes = t.join();
  std::vector<Node_RESTORED> out;
  // No function is registered for the fixed-record type yet, so the node is refused.
  EXPECT_EQ(restore(bytes, &out), -1);
  EXPECT_EQ(error_code(get_error()), Node_E_ARCHIVE);

  struct Call {
    uint32_t page_addr, cluster_idx, named, mapped;
  };
  // Static because the callback is a captureless lambda passed as a plain function pointer.
  static std::vector<Call> calls;
  calls.clear();
  Node_SetRestoreClusterFn(
      NodeType_FR, [](Node*, int count, uint8_t* const* pages, uint32_t page_addr, uint32_t idx,
                      Node_MapClusterFn map) {
        // Returning -1 on any count other than 3 catches a cluster that was not passed whole.
        if (count != 3) return -1;
        const uint32_t named = le_get32(pages[0]);
        const uint32_t mapped = map(named);
        // 0 from the map is treated here as an address found in no archived cluster.
        if (mapped == 0) return -1;
        le_put32(pages[0], mapped);
        calls.push_back({page_addr, idx, named, mapped});
        return 0;
      });
  ASSERT_EQ(restore(bytes, &out), 0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cluster_idx, 0u);
  EXPECT_EQ(calls[1].cluster_idx, 1u);
  // Page 2 of the second cluster, page 1 of the first.
  EXPECT_EQ(calls[0].mapped, calls[1].page_addr + 2);
  // 0x20007 is cluster 1's address + 2 and 0x10006 is cluster 0's + 1, so each mapped value is the
  // other cluster's new page address plus the same offset.
  EXPECT_EQ(calls[1].mapped, calls[0].page_addr + 1);
  // The map holds one node at a time: empty once the restore is over.
  EXPECT_EQ(Node_RestoreMapCluster(0x10005), 0u);
  // The renumbered pages were kept.
  Node_PGVEC v;
  // Reads page 0 of the first restored cluster back to check that it holds the renumbered value.
  ASSERT_EQ(Node_GetClusterReadOnly(out[0].node, calls[0].page_addr, 1, &v, Node_MODE_DATA), 0);
  EXPECT_EQ(le_get32(reinterpret_cast<uint8_t*>(v.buf)), calls[0].mapped);
  Node_ReleaseCluster(out[0].node, 1, &v);

  // A function that fails fails the restore, with nothing left behind.
  Node_SetRestoreClusterFn(NodeType_FR, [](Node*, int, uint8_t* const*, uint32_t, uint32_t,
                                           Node_MapClusterFn) { return -1; });
  // The archive holds no pool, so the failed restore must leave the free pages exactly equal, not
  // one less.
  const SetState before = set_state();
  EXPECT_EQ(restore(bytes, &out), -1);
  EXPECT_EQ(error_code(get_error()), Node_E_ARCHIVE);
  const SetState after = set_state();
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.meta_blocks, before.meta_blocks);
  EXPECT_EQ(after.free, before.free);  // no pool: not a page lost
}

TEST_F(ArchiveReaderTest, HeadersAndTheSummary) {
  EXPECT_EQ(hash_init(1000), 1999);
  EXPECT_EQ(hash_init(40000), 65521);
  EXPECT_EQ(hash_init(2), 3);
  const Bytes good = store({empty_node_});
  Archive_MEMSTREAM s;
  Archive_InitMemStream(&s);
  s.bytes = good;
  std::string info;
  // The INFO text comes first, then the header fields, one per line.
  ASSERT_EQ(Node_ArchiveInfo(&s, &info), 0);
  EXPECT_EQ(info,
            "stored by a test\nArchive version: 1\nVolume revision: WIN32 A.06.00\n"
            "Platform       : WIN32\nCharacter set  : iso-8859-1\nDatabase name  : db");
  // A wrong first byte is not an error: the call returns 0 with this message.
  s.bytes[0] = 'X';
  s.pos = 0;
  ASSERT_EQ(Node_ArchiveInfo(&s, &info), 0);
  EXPECT_EQ(info, "This does not seem to be a valid archive.");
  // 40 bytes end inside the header, which gives a read error rather than a format error.
  s.bytes.assign(good.begin(), good.begin() + 40);
  s.pos = 0;
  EXPECT_EQ(Node_ArchiveInfo(&s, &info), -1);
  EXPECT_EQ(error_code(get_error()), Node_E_ARCHIVE_READ);
  // A header of another version.
  Tags t = Tags::split(good);
  // The second 32-bit value of HEAD_HEAD is the version; 2 is refused.
  le_put32(t.data(Node_ATT_HEAD_HEAD) + 4, 2);
  s.bytes = t.join();
  s.pos = 0;
  EXPECT_EQ(Node_ArchiveInfo(&s, &info), -1);
  EXPECT_EQ(error_code(get_error()), Node_E_ARCHIVE);
}

TEST_F(ArchiveReaderTest, CollatingSequencesGoToTheCatalogsFunction) {
  Archive_MEMSTREAM m;
  Archive_InitMemStream(&m);
  const uint8_t map[] = {9, 8, 7};
  // 42 is the archived id, then three values and a 3-byte map; the callback below receives 0 as
  // type and 4 as flags.
  ASSERT_EQ(Node_StoreColl(&m, 42, "german.iso", 0, 4, 2, 3, map), 0);
  m.pos = 0;
  Node_TAGHEAD h;
  uint32_t old_id = 0, new_id = 0;
  ASSERT_EQ(Node_RestoreTagHead(&m, &h), 0);
  // With no catalog function registered the collation cannot be restored.
  EXPECT_EQ(Node_RestoreColl(&m, &h, &old_id, &new_id, nullptr), -1);  // no catalog
  static std::string seen;
  Node_SetRestoreCollFn(
      [](const char* name, uint32_t type, uint32_t flags, const uint8_t* mp, uint32_t n, Node*) {
        seen = std::string(name) + ":" + std::to_string(type) + ":" + std::to_string(flags) + ":" +
               std::to_string(n) + ":" + std::to_string(mp[2]);
        return 7;
      });
  m.pos = 0;
  ASSERT_EQ(Node_RestoreTagHead(&m, &h), 0);
  ASSERT_EQ(Node_RestoreColl(&m, &h, &old_id, &new_id, nullptr), 0);
  EXPECT_EQ(old_id, 42u);
  EXPECT_EQ(new_id, 7u);
  EXPECT_EQ(seen, "german.iso:0:4:3:7");
  // A map size that does not match the tag is refused before it is read.
  le_put32(m.bytes.data() + 5 + 4 + 11 + 12, 0xFFFFFFF0u);
  m.pos = 0;
  ASSERT_EQ(Node_RestoreTagHead(&m, &h), 0);
  EXPECT_EQ(Node_RestoreColl(&m, &h, &old_id, &new_id, nullptr), -1);
  EXPECT_EQ(error_code(get_error()), Node_E_ARCHIVE);
  // Cleared so that later tests see no catalog function.
  Node_SetRestoreCollFn(nullptr);
}

// A restore that fails gives the restore semaphore back: the next one,
// in another task, runs instead of waiting for ever.
TEST_F(ArchiveReaderTest, AFailedRestoreLetsTheNextOneRun) {
  // Static because the tasks are captureless lambdas turned into function pointers by the unary
  // plus.
  static Bytes good, cut;
  static int results[2];
  good = store({pool_node_, xy_node_});
  cut.assign(good.begin(), good.end() - 100);
  storage_test::TaskRunner runner;
  ASSERT_EQ(tio_setup(), 0);
  // Preset to 1, so a task that never ran shows neither -1 nor 0.
  results[0] = results[1] = 1;
  // The cut restore is given first and the good one second, with 5000 as the limit; done is false
  // if the second task never finished.
  const bool done = runner.run(
      {+[] {
        std::vector<Node_RESTORED> out;
        results[0] = restore(cut, &out);
      }},
      +[] {
        std::vector<Node_RESTORED> out;
        results[1] = restore(good, &out);
      },
      5000);
  tio_cleanup();
  EXPECT_TRUE(done);
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], 0);
}

}  // namespace
