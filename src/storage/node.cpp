// node.cpp - node handles: accessors, labels, locks, the subsystem table,
// lookups and block statistics. See node.h; the roots and mempages are in
// node_root.cpp.
//
// Context: the server thread. Only the lock functions may suspend a task.
#include "storage/node.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/debug_log.h"
#include "base/panic.h"
#include "storage/node_state.h"
#include "storage/ssn.h"
#include "storage/volume_set.h"

namespace nodes {
// This is the node layer's single shared state; in this file only its subsystem table is read and
// written.
NodeLayer g;
}  // namespace nodes

using namespace nodes;

namespace {

void check_node(const Node* node) { ZENT_ASSERT(node != nullptr && "node"); }

// This is a linear scan of every mempage of the root. An id of 0 is refused up front, so handles
// whose descriptor is still zeroed (as init_handle leaves them) are never matched.
Node* find_in_root(bool log, uint32_t node_id) {
  Node_ROOT* root = get_root(log);
  if (root == nullptr || node_id == 0) return nullptr;
  for (Node_MEMPAGE* mp = root->page_head; mp != nullptr; mp = mp->next)
    for (Node& n : mp->nodes)
      if (n.node.node_id == node_id) return &n;
  return nullptr;
}

// Log nodes allocate from the LOG volumes; the map is bound on lookup.
Node* bind(Node* node) {
  // The LOG allocation map is attached lazily, and only once, the first time a log node is looked
  // up through these functions.
  if (node != nullptr && is_log(node) && node->alloc_map == nullptr)
    node->alloc_map = Vol_GetTlogAldesc();
  return node;
}

Node* sys_find(bool log, uint32_t node_id) {
  ZENT_ASSERT(node_id > 0 && node_id < Node_FIRSTNODE && "system node id");
  Node_ROOT* root = get_root(log);
  if (root == nullptr) return nullptr;
  // The cache has one entry per system id, indexed by id - 1. An entry is trusted only if its
  // handle still carries that id; otherwise a full scan refills it. When the scan finds nothing,
  // the entry stays empty and the next call scans again.
  Node*& cached = root->sys_cache[node_id - 1];
  if (cached == nullptr || cached->node.node_id != node_id) cached = find_in_root(log, node_id);
  return bind(cached);
}

}  // namespace

namespace nodes {

void init_handle(Node* node, Node_MEMPAGE* mp) {
  node->change_count = 0;
  node->ref_count = 0;
  node->reserved = nullptr;
  node->alloc_map = nullptr;
  node->node = Node_DESC{};
  node->mempage = mp;
  node->meta_data = nullptr;
  Llist_Init(&node->log_clusters);
  node->lock = Semaphore{};
  // A full count of units means nobody holds the node lock; the meta lock starts with its single
  // unit free.
  node->lock.count = Node_LOCK_UNITS;
  node->meta_lock = Semaphore{};
  node->meta_lock.count = 1;
  node->wait = WaitQueue{};
  node->owner = nullptr;
  node->handle_id = 0;
}

// Handle numbers: index + 1 in the low 20 bits, the slot's generation in
// the high 12. A slot's generation moves on whenever its handle goes.
namespace {
// With 20 index bits, at most 1048575 slots can be numbered, because index + 1 must fit and a low
// part of 0 means no handle. The generation keeps 12 bits.
constexpr uint32_t kHandleIndexBits = 20;
constexpr uint32_t kHandleIndexMask = (1u << kHandleIndexBits) - 1;
struct HandleSlot {
  Node* node;
  uint32_t gen;
};
std::vector<HandleSlot> g_handles;
std::vector<uint32_t> g_free_handles;
}  // namespace

void release_handle_id(Node* node) {
  const uint32_t id = node->handle_id;
  if (id == 0) return;
  node->handle_id = 0;
  const uint32_t index = (id & kHandleIndexMask) - 1;
  // A number whose slot is out of range or now holds another handle changes nothing in the table,
  // though the node's own number is still cleared.
  if (index >= g_handles.size() || g_handles[index].node != node) return;
  g_handles[index].node = nullptr;
  // Bumping the generation makes old numbers for this slot fail in Node_FromHandleId once the slot
  // is reused. It wraps from 4095 to 0, so a number 4096 releases old could match again.
  g_handles[index].gen = (g_handles[index].gen + 1) & 0xFFFu;
  g_free_handles.push_back(index);
}

}  // namespace nodes

// An existing number is reused as is. Freed slots are taken last-in first-out, and a new slot is
// added only while the table is below the index limit. Past that limit 0 is returned and the node
// stays unnumbered.
uint32_t Node_HandleId(Node* node) {
  if (node->handle_id != 0) return node->handle_id;
  uint32_t index;
  if (!g_free_handles.empty()) {
    index = g_free_handles.back();
    g_free_handles.pop_back();
  } else {
    if (g_handles.size() >= kHandleIndexMask) return 0;
    index = static_cast<uint32_t>(g_handles.size());
    g_handles.push_back(HandleSlot{nullptr, 0});
  }
  g_handles[index].node = node;
  // For example, slot index 4 at generation 3 gives (3 << 20) | 5 = 3145733. The first number ever
  // issued, index 0 at generation 0, is 1.
  node->handle_id = (g_handles[index].gen << kHandleIndexBits) | (index + 1);
  return node->handle_id;
}

Node* Node_FromHandleId(uint32_t handle_id, uint32_t node_id) {
  // Checks run in order: the low part must be nonzero and in range, the slot must be occupied and
  // of the same generation, and its node must still hold node_id. A slot reused for another
  // descriptor therefore does not answer an old number.
  const uint32_t low = handle_id & kHandleIndexMask;
  if (low == 0 || low > g_handles.size()) return nullptr;
  const HandleSlot& slot = g_handles[low - 1];
  if (slot.node == nullptr || slot.gen != (handle_id >> kHandleIndexBits)) return nullptr;
  if (slot.node->node.node_id != node_id || node_id == 0) return nullptr;
  return slot.node;
}

// --- Lookup ---------------------------------------------------------------------------

Node* Node_Find(uint32_t node_id) { return bind(find_in_root(false, node_id)); }
Node* Node_FindLog(uint32_t node_id) { return bind(find_in_root(true, node_id)); }
Node* Node_SysFind(uint32_t node_id) { return sys_find(false, node_id); }
Node* Node_SysFindLog(uint32_t node_id) { return sys_find(true, node_id); }

// --- Accessors --------------------------------------------------------------------------

uint32_t Node_GetId(const Node* node) {
  check_node(node);
  return node->node.node_id;
}

uint16_t Node_GetType(const Node* node) {
  check_node(node);
  return node->node.node_type;
}

void Node_SetType(Node* node, uint16_t type) {
  check_node(node);
  ZENT_ASSERT(type != 0 && "type");
  // A type can be set only once; a second call asserts rather than overwriting it.
  ZENT_ASSERT(node->node.node_type == 0 && "node->node.node_type == 0");
  node->node.node_type = type;
  Node_SetDirty(node);
}

int Node_GetClusterSize(const Node* node) {
  check_node(node);
  return node->node.cluster_size;
}

int Node_RefCount(const Node* node) {
  check_node(node);
  return node->ref_count;
}

uint32_t Node_GetChangeCount(const Node* node) {
  check_node(node);
  return node->change_count;
}

void Node_IncChangeCount(Node* node) {
  check_node(node);
  node->change_count++;
}

void Node_SetFlag(int bit, Node* node) {
  check_node(node);
  node->node.flags |= 1u << bit;
}

void Node_ClearFlag(int bit, Node* node) {
  check_node(node);
  node->node.flags &= ~(1u << bit);
}

int Node_TestFlag(int bit, const Node* node) {
  check_node(node);
  return (node->node.flags >> bit) & 1u;
}

void Node_SetDirty(Node* node) {
  check_node(node);
  Node_SetFlag(Node_DESC_CHANGED, node);
  mark_changed(node->mempage);
}

int Node_IsDirty(const Node* node) { return Node_TestFlag(Node_DESC_CHANGED, node); }

void Node_SetNotifyPending(Node* node) { Node_SetFlag(Node_NOTIFY_PENDING, node); }

uint16_t Node_GetMinBlockSize(const Node* node) {
  check_node(node);
  return node->node.min_block_size;
}

uint16_t Node_GetAvgBlockSize(const Node* node) {
  check_node(node);
  return node->node.avg_block_size;
}

void Node_AddrClear(Node_ADDR* addr) { *addr = Node_ADDR{}; }
int Node_AddrValid(const Node_ADDR* addr) { return addr->cluster != 0 ? 1 : 0; }

void Node_UpdateBlockStats(Node* node, uint32_t size) {
  check_node(node);
  ZENT_ASSERT(size != 0 && "size");
  Node_DESC& d = node->node;
  const uint16_t s = static_cast<uint16_t>(size);
  // The minimum is floored at 64: a first size of 40 stores 64, and later sizes lower it only when
  // they are at least 64 and smaller.
  if (d.min_block_size == 0)
    d.min_block_size = size > 64 ? s : 64;
  else if (size < d.min_block_size && size >= 64)
    d.min_block_size = s;
  if (d.avg_block_size == 0) {
    d.avg_block_size = s;
  } else {
    // In 32 bits: blocks reach 65516 bytes, and a 16-bit difference of two
    // such sizes wraps and throws the average far off.
    int32_t avg = d.avg_block_size;
    // The average moves halfway toward each new size. For example, an average of 1000 and a size
    // of 2000 give 1000 - (-1000 >> 1) = 1500. The result is clamped to 1..65535.
    avg -= (avg - static_cast<int32_t>(size)) >> 1;
    d.avg_block_size = static_cast<uint16_t>(avg < 1 ? 1 : (avg > 0xFFFF ? 0xFFFF : avg));
  }
  Node_SetDirty(node);
}

// --- Labels --------------------------------------------------------------------------------

const char* Node_FormatName(const Node* node, char* out) {
  check_node(node);
  // snprintf's count positions the suffix right after "#<id>". The suffix is added only when one
  // of the three flags is set, so a plain node prints as "#7".
  int n = snprintf(out, Node_NAME_SIZE, "#%u", node->node.node_id);
  const bool sys = Node_TestFlag(Node_SYSNODE, node);
  const bool log = Node_TestFlag(Node_LOGNODE, node);
  const bool pool = Node_TestFlag(Node_POOLNODE, node);
  if (sys || log || pool) {
    snprintf(out + n, static_cast<size_t>(Node_NAME_SIZE - n), ":%s%s%s", sys ? "S" : "",
             log ? "L" : "", pool ? "P" : "");
  }
  return out;
}

// A ring of buffers: a label stays valid while seven more are made.
const char* Node_Name(const Node* node) {
  static char ring[8][Node_NAME_SIZE];
  static unsigned next = 0;
  // The counter is unsigned and wraps at a multiple of 8, so the ring order stays unbroken across
  // the wrap. The static buffers are shared by every caller of the thread.
  char* out = ring[next++ % 8];
  return Node_FormatName(node, out);
}

// --- Locks ----------------------------------------------------------------------------------

int Node_Lock(Node* node, const char* file, int line) {
  check_node(node);
  // The exclusive lock takes all Node_LOCK_UNITS units in one wait. A nonzero result means the
  // wait was cut short, and status 27 is recorded.
  if (down_count(&node->lock, Node_LOCK_UNITS, file, line) != 0) {
    debug_log('N', 0, "Node_Lock(node=%s) failed: wait aborted, file %s, line %d", Node_Name(node),
              file, line);
    NODE_ERROR(Node_E_LOCK);
    return -1;
  }
  return 0;
}

void Node_Unlock(Node* node) {
  check_node(node);
  up_count(&node->lock, Node_LOCK_UNITS);
}

int Node_LockShared(Node* node, const char* file, int line) {
  check_node(node);
  // A shared lock takes one unit, so a held exclusive lock blocks it while other shared holders do
  // not.
  if (down(&node->lock, file, line) != 0) {
    debug_log('N', 0, "Node_LockShared(node=%s) failed: wait aborted, file %s, line %d",
              Node_Name(node), file, line);
    NODE_ERROR(Node_E_LOCK);
    return -1;
  }
  return 0;
}

void Node_UnlockShared(Node* node) {
  check_node(node);
  up(&node->lock);
}

int Node_LockState(const Node* node) {
  check_node(node);
  // A full count means free, and a count between 1 and Node_LOCK_UNITS - 1 means shared. For
  // example, three shared holders leave 9997, giving 2. A count of 0 or less gives 1.
  if (node->lock.count >= Node_LOCK_UNITS) return 0;
  return node->lock.count >= 1 ? 2 : 1;
}

// The lists of the node must be reached whatever happens to the task: a
// sleep cut short (its session being closed) sleeps again.
void Node_MetaLock(Node* node, const char* file, int line) {
  check_node(node);
  while (down(&node->meta_lock, file, line) != 0)
    debug_log('N', 2, "Node_MetaLock(node=%s): wait cut short, waiting again", Node_Name(node));
}

void Node_MetaUnlock(Node* node) {
  check_node(node);
  up(&node->meta_lock);
}

int Node_Wait(Node* node, const char* file, int line) {
  check_node(node);
  // The sleep is charged to the node's owner task with the session deadlock weight, and its result
  // is passed on unchanged.
  return sleep_on_task(&node->wait, node->owner, ssn_deadlock_weight, file, line);
}

void Node_WakeUp(Node* node) {
  check_node(node);
  // wake_up is called only when some task is actually queued.
  if (node->wait.head != nullptr) wake_up(&node->wait);
}

// --- Subsystems ----------------------------------------------------------------------------

int Node_RegisterSubsystem(uint16_t type, Node_NotifyFn notify) {
  Subsystem* free_entry = nullptr;
  // One pass both rejects a type already installed anywhere in the table and remembers the first
  // free entry. A free slot sitting before a duplicate therefore never lets the duplicate in.
  for (Subsystem& s : g.subsystems) {
    if (s.notify != nullptr && s.type == type) {
      debug_log('N', 0, "Node_RegisterSubsystem() failed: subsystem [%c%c] is already installed",
                type >> 8, type & 0xFF);
      NODE_ERROR(Node_E_SUBSYSTEM);
      return -1;
    }
    if (s.notify == nullptr && free_entry == nullptr) free_entry = &s;
  }
  if (free_entry == nullptr) {
    debug_log('N', 0,
              "Node_RegisterSubsystem() failed: exceeded maximum number of subsystems (%d), "
              "file %s, line %d",
              Node_MAX_SUBSYSTEMS, __FILE__, __LINE__);
    NODE_ERROR(Node_E_SUBSYSTEM);
    return -1;
  }
  free_entry->type = type;
  free_entry->notify = notify;
  debug_log('N', 2, "Node_RegisterSubsystem() registered subsystem [%c%c]", type >> 8, type & 0xFF);
  return 0;
}

bool Node_SubsystemRegistered(Node_NotifyFn notify) {
  for (const Subsystem& s : g.subsystems)
    if (s.notify != nullptr && s.notify == notify) return true;
  return false;
}

void Node_UnregisterSubsystem(Node_NotifyFn notify) {
  for (Subsystem& s : g.subsystems) {
    if (s.notify != nullptr && s.notify == notify) {
      debug_log('N', 2, "Node_UnregisterSubsystem() unregistered subsystem [%c%c]", s.type >> 8,
                s.type & 0xFF);
      // The entry is cleared in place and later reused; the table is never compacted, so
      // notification order follows slot positions.
      s = Subsystem{};
      return;
    }
  }
  debug_log('N', 1,
            "Node_UnregisterSubsystem() note: requested subsystem not found, file %s, line %d",
            __FILE__, __LINE__);
}

int Node_NotifySubsystems(Node* node, int event) {
  for (const Subsystem& s : g.subsystems) {
    if (s.notify == nullptr) continue;
    if (node != nullptr) {
      // The first entry of the node's type decides, and its result, 0 included, is returned.
      // Entries of other types are never called for a node.
      if (s.type == node->node.node_type) return s.notify(node, event);
      continue;
    }
    // Without a node, every installed entry is called in table order until one returns nonzero.
    if (int rc = s.notify(nullptr, event)) return rc;
  }
  return 0;
}

int Node_CheckpointNotify() {
  int result = 0;
  // The data root goes first, then the log root; a root that is not set up is skipped.
  for (bool log : {false, true}) {
    Node_ROOT* root = get_root(log);
    if (root == nullptr) continue;
    // The subsystems may suspend; the chain lock keeps the pages in place.
    lock_chain(root, false);
    for_each_node(root, [&](Node* n) {
      if (!Node_TestFlag(Node_NOTIFY_PENDING, n)) return;
      // The flag is cleared before the call, so a node whose subsystem fails is not notified again
      // unless the flag is set anew.
      Node_ClearFlag(Node_NOTIFY_PENDING, n);
      // Only the first failure is kept as the result, and every remaining pending node is still
      // notified.
      if (int rc = Node_NotifySubsystems(n, Node_EVENT_CHECKPOINT); rc != 0 && result == 0)
        result = rc;
    });
    unlock_chain(root);
  }
  return result;
}
