// syspool.cpp - the system pool of each root (see syspool.h): plain pool
// operations under the pool's own exclusive lock, the descriptor written
// when an allocation or free changed it.
//
// Context: the server thread; the node lock may suspend the task (cut
// short: -1), and so may the cache and the volume set.
#include "storage/syspool.h"

#include <unordered_set>
#include <vector>

#include "base/debug_log.h"
#include "base/panic.h"
#include "storage/node_cluster.h"
#include "storage/node_flist.h"
#include "storage/node_pool_services.h"
#include "storage/node_tlog_seams.h"
#include "storage/node_usecheck.h"
#include "storage/pool.h"
#include "storage/pool_tlog_seams.h"
#include "storage/volume_set.h"

namespace {

constexpr NodePoolServices kSysPool = {
    SysPool_AllocItem, SysPool_FreeItem,          SysPool_ReadItem,         SysPool_WriteItem,
    Node_ClearFlist,   SysPool_DefensiveFreeItem, SysPool_DefensiveReadItem};

Node* pool_of(int log) {
  Node* pool = SysPool_Get(log);
  ZENT_ASSERT(pool != nullptr && "SysPool_Get()");
  return pool;
}

// Runs op on the root's system pool under its lock; with sync, a changed
// descriptor is written before the lock goes.
template <typename Op>
int locked(int log, bool sync, Op op) {
  Node* pool = pool_of(log);
  if (Node_Lock(pool, __FILE__, __LINE__) != 0) return -1;
  int rc = op(pool);
  if (sync && Node_IsDirty(pool) && Node_Sync(pool) != 0) rc = -1;
  Node_Unlock(pool);
  return rc;
}

}  // namespace

void Pool_Init() { Node_BindPoolServices(&kSysPool); }

Node* SysPool_Get(int log) {
  Node* pool = log ? Node_SysFindLog(SysPool_NODEID) : Node_SysFind(SysPool_NODEID);
  if (pool == nullptr && log) pool = Pool_SysCreateLog(SysPool_NODEID);
  if (pool != nullptr && !Node_TestFlag(Node_SYSPOOL, pool)) {
    Node_SetFlag(Node_SYSPOOL, pool);
    Node_SetDirty(pool);
  }
  return pool;
}

int SysPool_AllocItem(uint32_t size, Node_ADDR* addr, int log) {
  return locked(log, true, [&](Node* pool) { return Pool_Alloc(pool, size, addr, nullptr); });
}

int SysPool_Alloc(uint32_t size, Node_ADDR* addr) { return SysPool_AllocItem(size, addr, 0); }

int SysPool_FreeItem(Node_ADDR* addr, int log) {
  return locked(log, true, [&](Node* pool) { return Pool_Free(pool, addr, nullptr); });
}

namespace {

// The data root's system pool's clusters (first pages) as its used list
// stands, for the defensive reads and frees: taken afresh after the pool
// lists or gives up a cluster (SysPool_ClustersChanged), at each recovery
// and for another set.
struct Clusters {
  Node* pool = nullptr;
  uint64_t set = 0;
  bool valid = false;
  std::unordered_set<uint32_t> firsts;
};
Clusters g_clusters;

bool lists(Node* pool, uint32_t cluster) {
  Clusters& c = g_clusters;
  if (!c.valid || c.pool != pool || c.set != Vol_SetSerial()) {
    c.firsts.clear();
    uint32_t start = 0;
    Node_ITER it;
    for (int rc = Node_FirstCluster(pool, &start, nullptr, &it); rc == 0;
         rc = Node_NextCluster(pool, &start, nullptr, &it))
      c.firsts.insert(start);
    c.pool = pool;
    c.set = Vol_SetSerial();
    c.valid = true;
  }
  return c.firsts.count(cluster) != 0;
}

// A block in a cluster the data root's pool does not list is no block of
// the pool: the cluster may be another node's by now, whose bytes a
// defensive read or free must not take for headers. (The log root's is
// made afresh with the log.)
bool owned(Node* pool, const Node_ADDR* addr, const char* who) {
  if (Node_TestFlag(Node_LOGNODE, pool) || lists(pool, addr->cluster)) return true;
  debug_log('N', 0, "%s(node=%s): cluster 0x%x is not the pool's (offset %u, %u bytes)", who,
            Node_Name(pool), addr->cluster, addr->offset, addr->size);
  return false;
}

}  // namespace

int SysPool_DefensiveFreeItem(Node_ADDR* addr, int log) {
  return locked(log, true, [&](Node* pool) {
    if (!owned(pool, addr, "SysPool_DefensiveFreeItem")) return 0;
    const int rc = Pool_DefensiveFree(pool, addr);
    return rc == 1 ? 0 : rc;
  });
}

int SysPool_ReadItem(const Node_ADDR* addr, void* buffer, uint32_t size, int log) {
  return locked(log, false,
                [&](Node* pool) { return Pool_Read(pool, addr, buffer, size, nullptr); });
}

int SysPool_DefensiveReadItem(const Node_ADDR* addr, void* buffer, uint32_t size, int log) {
  // An address read from a damaged descriptor may name any page.
  if (!Node_PageInSet(addr->cluster)) return -1;
  return locked(log, false, [&](Node* pool) {
    if (!owned(pool, addr, "SysPool_DefensiveReadItem")) return -1;
    return Pool_DefensiveRead(pool, addr, buffer, size, nullptr);
  });
}

int SysPool_WriteItem(const Node_ADDR* addr, const void* buffer, uint32_t size, int log) {
  return locked(log, false,
                [&](Node* pool) { return Pool_Write(pool, addr, buffer, size, nullptr); });
}

int SysPool_Write(const Node_ADDR* addr, const void* buffer, uint32_t size) {
  return SysPool_WriteItem(addr, buffer, size, 0);
}

void SysPool_ClustersChanged() { g_clusters.valid = false; }

int SysPool_RecoverFreeList() {
  Node* pool = SysPool_Get(0);
  if (pool == nullptr) return -1;
  uint32_t dropped = 0, listed = 0;
  const int rc =
      locked(0, true, [&](Node* p) { return Pool_RecoverFreeList(p, &dropped, &listed); });
  if (dropped != 0 || listed != 0)
    debug_log('L', 1,
              "volume recovery: system pool free list: %u item(s) that named no free "
              "block dropped, %u free block(s) listed",
              dropped, listed);
  return rc;
}

int SysPool_RecoverMetaAddresses() {
  struct Scan {
    std::vector<uint8_t> buffer;
    uint32_t damaged = 0;
  } scan;
  const int rc = Node_VisitById(
      0,
      [](Node* node, void* context) {
        auto* s = static_cast<Scan*>(context);
        const Node_ADDR addr = node->node.meta_addr;
        if (!Node_AddrValid(&addr) || node->ref_count != 0) return 0;
        s->buffer.resize(addr.size > 0 ? addr.size : 1);
        if (SysPool_DefensiveReadItem(&addr, s->buffer.data(), addr.size, 0) ==
            static_cast<int>(addr.size))
          return 0;
        debug_log('L', 0,
                  "volume recovery: node %s: meta data address 0x%x:%u names no block of "
                  "the system pool - the node cannot be opened",
                  Node_Name(node), addr.cluster, addr.offset);
        Node_SetFlag(Node_META_DAMAGED, node);
        ++s->damaged;
        return 0;
      },
      &scan);
  return rc != 0 ? -1 : static_cast<int>(scan.damaged);
}

int SysPool_Recover() {
  debug_log('O', 3, "SysPool_Recover()");
  SysPool_ClustersChanged();
  Node* pool = SysPool_Get(0);
  return pool == nullptr ? -1 : Node_RecoverUsedPages(pool);
}
