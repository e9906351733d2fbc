// pool_recover.cpp - a pool's free list brought into line with its
// clusters after a crash (see pool.h, Pool_RecoverFreeList).
//
// The system pool's free list is in no log record, and its pages are
// written through without a flush: a crash can leave it naming blocks in
// use, of another size, or twice, or in a cluster the pool no longer lists
// (another node's page by now), and leave free blocks that no item names.
// Recovery mends it once, instead of allocations meeting the bad items one
// by one (they still drop any they meet).
//
// Context: the server thread, recovery only, under the pool's node lock.
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/debug_log.h"
#include "storage/node_flist.h"
#include "storage/pool.h"
#include "storage/pool_access.h"

using namespace pools;

namespace {

using BlockKey = std::pair<uint32_t, uint32_t>;  // cluster, offset of the header

bool used(const Pool_HEADER& h) { return Pool_TestFlag(Pool_BLOCKUSED, &h); }

// The free blocks (by place, with their header size) of every cluster the
// used-cluster list names whose block chain reads whole and ends inside it.
std::map<BlockKey, uint16_t> free_blocks(Node* node) {
  std::map<BlockKey, uint16_t> blocks;
  uint32_t start = 0, count = 0;
  Node_ITER it;
  for (int rc = Node_FirstCluster(node, &start, &count, &it); rc == 0;
       rc = Node_NextCluster(node, &start, &count, &it)) {
    PoolAccess pa;
    init_access(&pa, node, nullptr);
    pa.defensive = true;
    const Pool_CLUSTER_HEAD head = read_cluster_head(&pa, start);
    std::vector<std::pair<uint32_t, uint16_t>> found;
    bool whole = !pa.corrupt && head.num_pages == count;
    const uint32_t end = cluster_bytes(count);
    for (uint32_t at = Pool_CLUSTER_HEAD_SIZE; whole;) {
      if (at + Pool_HEADER_SIZE > end) {
        whole = false;
        break;
      }
      const Pool_HEADER h = read_header(&pa, start, at);
      if (pa.corrupt) {
        whole = false;
        break;
      }
      if (!used(h) && h.size != 0) found.emplace_back(at, h.size);
      if (h.next == 0) break;
      at += h.next;
    }
    release_window(&pa);
    if (!whole) {
      debug_log('L', 1, "volume recovery: node %s: cluster 0x%x does not read as a pool cluster",
                Node_Name(node), start);
      continue;
    }
    for (const auto& [at, size] : found) blocks.emplace(BlockKey{start, at}, size);
  }
  return blocks;
}

std::vector<Node_ADDR> listed_items(Node* node) {
  std::vector<Node_ADDR> items;
  std::set<uint32_t> seen;
  for (uint32_t page = node->node.flist.head; page != 0 && seen.insert(page).second;) {
    Node_PGVEC v;
    Node_GetFlistPageReadOnly(node, page, &v);
    const auto* image = reinterpret_cast<const uint8_t*>(v.buf);
    const Node_FLIST h = Node_DecodeFlist(image);
    for (uint32_t i = h.first_item; i < h.last_item; ++i) {
      const Node_ADDR a = Node_DecodeAddr(image + Node_FitemOffset(static_cast<int>(i)));
      if (a.cluster != 0) items.push_back(a);
    }
    Node_ReleaseCluster(node, 1, &v);
    page = h.next_page;
  }
  return items;
}

// The blocks the meta data addresses of the pool's root name.
std::set<BlockKey> named_blocks(Node* node) {
  std::set<BlockKey> named;
  Node_VisitById(
      Node_TestFlag(Node_LOGNODE, node) ? 1 : 0,
      [](Node* n, void* ctx) {
        if (Node_AddrValid(&n->node.meta_addr))
          static_cast<std::set<BlockKey>*>(ctx)->emplace(n->node.meta_addr.cluster,
                                                         n->node.meta_addr.offset);
        return 0;
      },
      &named);
  return named;
}

}  // namespace

int Pool_RecoverFreeList(Node* node, uint32_t* dropped, uint32_t* listed) {
  *dropped = *listed = 0;
  const std::map<BlockKey, uint16_t> free = free_blocks(node);
  const std::set<BlockKey> named = named_blocks(node);
  std::set<BlockKey> kept;
  std::vector<Node_ADDR> drop;
  for (const Node_ADDR& a : listed_items(node)) {
    const BlockKey key{a.cluster, a.offset};
    const auto f = free.find(key);
    const bool good =
        f != free.end() && f->second == a.size && named.count(key) == 0 && kept.insert(key).second;
    if (!good) drop.push_back(a);
  }
  for (Node_ADDR& a : drop) {
    Node_DeleteItemFromFlist(node, &a, 1, nullptr);
    ++*dropped;
  }
  for (const auto& [key, size] : free) {
    if (kept.count(key) != 0) continue;
    if (named.count(key) != 0) {
      debug_log('L', 0,
                "volume recovery: node %s: block 0x%x:%u some node's meta data name is "
                "marked free",
                Node_Name(node), key.first, key.second);
      continue;
    }
    const Node_ADDR a{key.first, static_cast<uint16_t>(key.second), size};
    if (Node_AddItemToFlist(node, &a) != 0) return -1;
    ++*listed;
  }
  return 0;
}
