// tlog_tx.cpp - log nodes and transactions: the TL subsystem and its meta
// callbacks, the root log node, begin, nested and outermost pre-commit,
// final commit, rollback (complete or back to a begin record), the queries
// on a transaction stack, the API lock, root_log_sem and the counters.
//
// State: the root log node, the two 10000-unit semaphores and the counters
// (tlog_state.h); each transaction node's stack lives in its run-time part.
// A transaction node is used by one task at a time (its reference count is
// 1 whenever a transaction operation runs on it).
//
// Context: the server thread. A call may suspend where it takes a node
// lock or a semaphore (both may be cut short: -1, status 27 or the lock's),
// in the handlers, and in the final commit's force, which waits until the
// LOG volumes hold the commit (never cut).
#include <cstring>

#include "base/debug_log.h"
#include "base/panic.h"
#include "base/server_counters.h"
#include "base/task_kernel.h"
#include "storage/backup_control.h"
#include "storage/buffer_cache.h"
#include "storage/crash_point.h"
#include "storage/node_log.h"
#include "storage/node_tlog_seams.h"
#include "storage/page_io.h"
#include "storage/pool.h"
#include "storage/storage_testing.h"
#include "storage/tio.h"
#include "storage/tlog_state.h"
#include "storage/vnode.h"
#include "storage/volume_set.h"

using namespace tlog;

namespace {

Semaphore fresh_semaphore() {
  Semaphore s;
  s.count = Tlog_SEM_UNITS;
  return s;
}
Semaphore g_api_lock = fresh_semaphore();
Semaphore g_root_log_sem = fresh_semaphore();

const char* or_untitled(const char* s) { return s != nullptr ? s : "<untitled>"; }

bool log_off(const Node* node) { return g.root == nullptr || node == nullptr; }

void check_single_reference(const Node* node) {
  ZENT_ASSERT(Node_RefCount(node) == 1 && "Node_RefCount(node) == 1");
}

[[noreturn]] void internal(const char* what) { panic_assert_failed(what, __FILE__, __LINE__); }

// Frees the run-time lists of node, marking the meta data dirty when
// something went.
void free_run_time(Node* node, Runtime* rt) {
  if (free_runtime_lists(node, rt)) Node_SetMetaDirty(node);
}

// Closes the unit in node's DO_LOG: its last record's state 2 becomes 4,
// 5 becomes 3. Node locked.
void close_unit(Node* node, Runtime* rt) {
  FPool_ITER last;
  if (FPool_Last(node, &rt->meta.do_log_anchor, &last) != 0)
    internal("Tlog_Commit() failed on FPool_Last()");
  vbuf* buffer = VBUF_OPEN(Vol_PAGESIZE);
  auto* b = static_cast<uint8_t*>(buffer->data);
  const uint32_t size = last.addr.size < Vol_PAGESIZE ? last.addr.size : Vol_PAGESIZE;
  const int got = Pool_Read(node, &last.addr, b, size, nullptr);
  ZENT_ASSERT(got >= static_cast<int>(Tlog_OVERHEAD) && "size >= Tlog_OVERHEAD");
  uint32_t off = 0;
  for (;;) {
    ZENT_ASSERT(static_cast<uint32_t>(got) - off >= Tlog_OVERHEAD && "size >= Tlog_OVERHEAD");
    const uint32_t next = Tlog_DecodeHead(b + off).next;
    if (next == 0) break;
    off += next;
  }
  uint8_t& state = b[off + 13];
  if (state == Tlog_STATE_FIRST)
    state = Tlog_STATE_ONLY;
  else if (state == Tlog_STATE_MORE)
    state = Tlog_STATE_LAST;
  else
    internal("Tlog_Commit() failed: unexpected record state");
  if (Pool_Write(node, &last.addr, b, static_cast<uint32_t>(got), nullptr) != got)
    internal("Tlog_Commit() failed on Pool_Write()");
  VBuf_Close(buffer);
}

// The block the unit's seal will take, at the end of node's DO_LOG (from
// the pages kept for the root log: the commit must not fail for want of
// one). 0, or -1 when the LOG volumes have none.
int reserve_seal(Node* node, Runtime* rt, Node_ADDR* at) {
  uint8_t b[kSealRecord];
  encode_seal_record(Tlog_SEAL{}, 0, b);
  const Pool_IOVEC vec = {b, kSealRecord};
  Vol_OpenTlogReserve(1);
  const int rc = FPool_AllocWrite(node, &vec, 1, at, &rt->meta.do_log_anchor);
  Vol_OpenTlogReserve(-1);
  if (rc != 0) return -1;
  count_pages(node, rt, Tlog_CHANNEL_DO_LOG);
  return 0;
}

// What the unit's seal covers: every record of node's DO_LOG but the seal
// (its last block) and the page copies they name. Node locked.
SealSum unit_sum(Node* node, Runtime* rt, Node_ADDR* seal_at) {
  SealSum sum;
  FPool_ITER it;
  vbuf* buffer = VBUF_OPEN(Vol_PAGESIZE);
  auto* b = static_cast<uint8_t*>(buffer->data);
  for (int rc = FPool_First(node, &rt->meta.do_log_anchor, &it); rc == 0; rc = FPool_Next(&it)) {
    const uint32_t want = it.addr.size < Vol_PAGESIZE ? it.addr.size : Vol_PAGESIZE;
    const int got = Pool_Read(node, &it.addr, b, want, nullptr);
    ZENT_ASSERT(got >= static_cast<int>(Tlog_OVERHEAD) && "size >= Tlog_OVERHEAD");
    seal_add_block(&sum, b, static_cast<uint32_t>(got));
    *seal_at = it.addr;
  }
  VBuf_Close(buffer);
  return sum;
}

// Writes the cached pages of node's unit (its DO_LOG blocks); one the disk
// keeps back stays dirty and counts in buf_KeptLogPages. Node locked.
void write_unit(Node* node, Runtime* rt) {
  FPool_ITER it;
  for (int more = FPool_First(node, &rt->meta.do_log_anchor, &it); more == 0;
       more = FPool_Next(&it)) {
    const uint32_t first = it.addr.offset / Vol_PAGESIZE;
    const uint32_t last = (it.addr.offset + Pool_HEADER_SIZE + it.addr.size - 1u) / Vol_PAGESIZE;
    buf_Sync_page(node, it.addr.cluster + first, static_cast<int>(last - first + 1));
  }
}

// A final commit whose log the disk kept back (status 20): node unlocked,
// the transaction left on its stack for the caller to roll back. -1.
int refuse(Node* node, uint32_t txid) {
  Node_Unlock(node);
  debug_log('L', 0, "Node %s: transaction #%u refused: its log could not be written",
            Node_Name(node), txid);
  SET_ERROR(ERR_MOD_VOL, ERR_SEV_E, VOL_E_NO_SPACE);
  return -1;
}

// What the calling task's final commit forced, for its request's reply.
void set_committed_floor(uint64_t seq) {
  const int id = thread_id(thread_self());
  if (id <= 0) return;  // no task: a utility, whose caller waits for nothing
  const auto at = static_cast<size_t>(id);
  if (at >= g.committed_floor.size()) {
    if (seq == 0) return;
    g.committed_floor.resize(at + 1, 0);
  }
  g.committed_floor[at] = seq;
}

int take_units(Semaphore* sem, int n, const char* file, int line) {
  if (down_count(sem, n, file, line) != 0) {
    TLOG_ERROR(Tlog_E_SEMAPHORE);
    return -1;
  }
  return 0;
}

}  // namespace

// --- Subsystem and log nodes ---------------------------------------------------------------

int Tlog_Init() {
  Tlog_BindSeams();
  Tlog_ResetTables();
  Tlog_ResetSemaphores();
  Vol_SetTlogReserveFn(reserve_pages);
  // The backup page map writes its records through the log.
  Vol_RegisterRedirectLog();
  // A second start in one process (tests) registers afresh.
  if (Node_SubsystemRegistered(Tlog_Notify)) Node_UnregisterSubsystem(Tlog_Notify);
  return Node_RegisterSubsystem(NodeType_TL, Tlog_Notify);
}

int Tlog_Notify(Node* node, int event) {
  switch (event) {
    case Node_EVENT_SHUTDOWN:
      Tlog_CloseRootNode();
      drop_all_runtimes();
      Node_UnregisterSubsystem(Tlog_Notify);
      return 0;
    case Node_EVENT_META_READ:
      // A fresh run-time part: whatever an earlier run left is gone.
      drop_runtime(node);
      runtime(node);
      return 0;
    case Node_EVENT_LAST_CLOSE: {
      Runtime* rt = runtime(node);
      free_run_time(node, rt);
      store_meta(node, rt, false);
      drop_runtime(node);
      return 0;
    }
    case Node_EVENT_RESET: return Tlog_ResetMeta(node);
    default: return 0;
  }
}

Node* Tlog_CreateNode(uint32_t system_node_id) {
  Node* node = system_node_id != 0 ? Pool_SysCreateLog(system_node_id) : Pool_CreateLog();
  if (node == nullptr) return nullptr;
  FPool_SetNoUlist(node);
  if (system_node_id != 0) Node_SetFlag(Node_SYSPOOL, node);
  if (Node_Open(node) != 0) {
    Node_Delete(node);
    return nullptr;
  }
  Node_SetType(node, NodeType_TL);
  if (Node_SetupMetaData(node, Tlog_META_SIZE) == nullptr) {
    Node_Close(node);
    Node_Delete(node);
    return nullptr;
  }
  Tlog_META fresh;
  uint8_t image[Tlog_META_SIZE];
  Tlog_EncodeMeta(fresh, image);
  memcpy(Node_GetMetaData(node), image, Tlog_META_SIZE);
  drop_runtime(node);
  store_meta(node, runtime(node), system_node_id != 0);
  return node;
}

Node* Tlog_Create() { return Tlog_CreateNode(0); }

int Tlog_Destroy(Node* node) {
  if (node == nullptr) return 0;
  check_single_reference(node);
  Node_Close(node);
  // Like a rollback's, the end of a session must not fail for want of the
  // LOG pages kept for the root log (its meta data block's free may need a
  // free-list page): it may take them.
  Vol_OpenTlogReserve(1);
  const int rc = Node_Delete(node);
  Vol_OpenTlogReserve(-1);
  return rc;
}

int Tlog_ResetMeta(Node* node) {
  debug_log('L', 3, "Tlog_ResetMeta(node=%s)", Node_Name(node));
  // A create cut short before the meta data existed (a session closed while
  // it was being set up) left nothing to reset: its delete goes on.
  if (Node_GetMetaSize(node) == 0) return 0;
  if (Node_Open(node) != 0) return -1;
  if (Node_Lock(node, __FILE__, __LINE__) != 0) {
    Node_Close(node);
    return -1;
  }
  Runtime* rt = runtime(node);
  int rc = 0;
  if (node == g.root) {
    const int walk = Tlog_Action(node, Tlog_CHANNEL_DO_LOG, Tlog_GetTable(Tlog_TABLE_CHECKPOINT),
                                 nullptr, nullptr, nullptr, 0);
    if (walk < 0) rc = -1;
    if (walk > 0) TLOG_ERROR(Tlog_E_REDO);
    g.root_pages = 0;
  }
  if (rc == 0) {
    FPool_Truncate(node, nullptr, &rt->meta.log_anchor);
    FPool_Truncate(node, nullptr, &rt->meta.do_log_anchor);
    if (rt->stack.count > 0)
      debug_log('L', 1,
                "Tlog_ResetMeta(node=%s) note: transaction stack has not been "
                "previously cleaned-up",
                Node_Name(node));
    if (rt->contexts != nullptr)
      debug_log('L', 1,
                "Tlog_ResetMeta(node=%s) note: list of context records has not been "
                "previously cleaned-up",
                Node_Name(node));
    if (rt->free_items.count > 0)
      debug_log('L', 1,
                "Tlog_ResetMeta(node=%s) note: list of free pool items has not been "
                "previously cleaned-up",
                Node_Name(node));
    free_runtime_lists(node, rt);
    store_meta(node, rt, false);
  }
  Node_Unlock(node);
  Node_Close(node);
  VNode_Flush(node);
  return rc;
}

// --- The root log node ---------------------------------------------------------------------

Node* Tlog_RootNode() { return g.root; }

int Tlog_SetupRootNode() {
  if (g.root != nullptr) return 0;
  Node* node = Node_SysFindLog(Tlog_ROOTNODE);
  if (node == nullptr) {
    node = Tlog_CreateNode(Tlog_ROOTNODE);
    if (node == nullptr) return -1;
    Node_Sync(node);
  } else {
    ZENT_ASSERT(Node_RefCount(node) == 0 && "Node_RefCount(tlog_rootnode) == 0");
    Node_SetFlag(Node_SYSPOOL, node);
    if (Node_Open(node) != 0) return -1;
  }
  g.root = node;
  return 0;
}

void Tlog_CloseRootNode() {
  if (g.root == nullptr) return;
  check_single_reference(g.root);
  Node* root = g.root;
  Node_Close(root);
  g.root = nullptr;
}

uint32_t Tlog_RootPages() { return g.root_pages; }
Tlog_META* Tlog_RootAnchors() { return g.root != nullptr ? &runtime(g.root)->meta : nullptr; }

int Tlog_InRecovery() { return g.recovering; }
void Tlog_SetRecovery(int on) { g.recovering = on ? 1 : 0; }

// --- Transactions ----------------------------------------------------------------------------

int Tlog_Begin(Node* node, const char* comment, uint32_t txid) {
  if (log_off(node)) return 0;
  ZENT_ASSERT(txid != 0 && "txid");
  check_single_reference(node);
  if (comment != nullptr)
    debug_log('L', 3, "Tlog_Begin(node=%s, comment=%s)", Node_Name(node), comment);
  else
    debug_log('L', 3, "Tlog_Begin(node=%s, <untitled>)", Node_Name(node));
  Runtime* rt = runtime(node);
  const bool nested = rt->stack.count > 0;
  auto* item = static_cast<StackItem*>(Llist_AddItem(&rt->stack, sizeof(StackItem)));
  if (item == nullptr) {
    debug_log('L', 0, "Tlog_Begin(node=%s) failed on Llist_AddItem(size=%u)", Node_Name(node),
              static_cast<unsigned>(sizeof(StackItem)));
    internal("Tlog_Begin() failed: heap overflow");
  }
  *item = StackItem{Node_ADDR{}, txid, 1, 0};
  if (nested) item->sub_id = ++outermost(rt)->sub_id;
  const uint32_t size = comment != nullptr ? static_cast<uint32_t>(strlen(comment)) + 1 : 0;
  Node_ADDR pos;
  if (Tlog_WriteRecord(node, Tlog_OP_BEGIN, Tlog_CHANNEL_LOG, nullptr, comment, size, &pos) != 0) {
    // The innermost element is ours still: nothing else runs on this node.
    Llist_DeleteItem(innermost(rt));
    if (!nested) Node_WakeUp(node);
    return -1;
  }
  item = innermost(rt);
  item->begin_pos = pos;
  item->actions = 0;  // the begin record is not one of its actions
  ZENT_DEBUG_CHECK(stack_sound(*rt));
  debug_log('L', 2, "Node %s: begin %stransaction #%u: %s", Node_Name(node), nested ? "sub-" : "",
            txid, or_untitled(comment));
  if (nested)
    g.counters.sub_begins++;
  else
    g.counters.top_begins++;
  return 0;
}

int Tlog_Commit(Node* node) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  Runtime* rt = runtime(node);
  StackItem* in = innermost(rt);
  if (in == nullptr) {
    debug_log('L', 2, "Tlog_Commit(node=%s) note: transaction stack is empty", Node_Name(node));
    TLOG_ERROR(Tlog_E_NO_TX);
    return -1;
  }
  if (rt->stack.count > 1) {
    debug_log('L', 2, "Node %s: pre-commit sub-transaction #%u with %u actions", Node_Name(node),
              in->txid, in->actions);
    static_cast<StackItem*>(Llist_Prev(in))->actions += in->actions;
    Llist_DeleteItem(in);
    ZENT_DEBUG_CHECK(stack_sound(*rt));
  } else {
    ZENT_ASSERT(!FPool_ValidAnchor(&rt->meta.do_log_anchor) &&
                "!FPool_ValidAnchor(&meta->do_log_anchor)");
    debug_log('L', 2, "Node %s: pre-commit transaction #%u with %u actions", Node_Name(node),
              in->txid, in->actions);
    if (Node_Lock(node, __FILE__, __LINE__) != 0) return -1;
    const int walk = Tlog_Action(node, Tlog_CHANNEL_LOG, Tlog_GetTable(Tlog_TABLE_PRECOMMIT),
                                 nullptr, nullptr, nullptr, 0);
    Node_Unlock(node);
    if (walk < 0) return -1;
    if (walk > 0) {
      TLOG_ERROR(Tlog_E_PRECOMMIT);
      return -1;
    }
    // The unit is closed, and its seal has its block: the final commit
    // only fills that in.
    if (FPool_ValidAnchor(&rt->meta.do_log_anchor)) {
      if (Node_Lock(node, __FILE__, __LINE__) != 0) return -1;
      close_unit(node, rt);
      Node_ADDR seal_at;
      const int reserved = reserve_seal(node, rt, &seal_at);
      store_meta(node, rt, false);
      Node_Unlock(node);
      if (reserved != 0) return -1;
    }
    debug_log('L', 2, "Node %s: transaction #%u successfully pre-committed", Node_Name(node),
              innermost(rt)->txid);
  }
  g.counters.precommits++;
  return 0;
}

int Tlog_FinalCommit(Node* node) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  check_single_reference(g.root);
  Runtime* rt = runtime(node);
  ZENT_ASSERT(rt->stack.count == 1 && "Llist_NumItems(&meta->tx_stack) == 1");
  const StackItem* item = innermost(rt);
  const uint32_t txid = item->txid;
  debug_log('L', 2, "Node %s: commit transaction #%u with %u actions", Node_Name(node), txid,
            item->actions);
  if (Node_Lock(node, __FILE__, __LINE__) != 0)
    internal("Tlog_FinalCommit() failed on Node_Lock(node) (1)");

  // Every LOG page whose write failed (the file's EIO, a full file system:
  // a page copy pre-commit wrote) is written again first. One the disk
  // keeps back is still only in memory and nothing of the transaction is in
  // the root's chain yet, so the commit is refused and the caller rolls it
  // back.
  const bool linked_any = FPool_ValidAnchor(&rt->meta.do_log_anchor);
  if (linked_any && buf_KeptLogPages() != 0 && buf_WriteKeptLogPages() != 0)
    return refuse(node, txid);

  // What the unit's seal covers, summed before the root is locked.
  SealSum unit;
  Node_ADDR seal_at;
  if (linked_any) unit = unit_sum(node, rt, &seal_at);

  if (down(&g_root_log_sem, __FILE__, __LINE__) != 0)
    internal("Tlog_FinalCommit() failed on down(&root_log_sem)");
  Node* root = g.root;
  if (Node_Lock(root, __FILE__, __LINE__) != 0)
    internal("Tlog_FinalCommit() failed on Node_Lock(tlog_rootnode)");
  Runtime* root_rt = runtime(root);
  const bool root_was_empty = !FPool_ValidAnchor(&root_rt->meta.do_log_anchor);
  const uint32_t old_tail = root_rt->meta.do_log_anchor.tail;
  // The seal, chained to the root's last one, goes into its block; then the
  // unit joins the root's chain. Every write of the unit, its seal and the
  // link is made here, under the root's lock, so a later commit's force
  // covers them (README.md, "Seals").
  Tlog_SEAL seal;
  if (linked_any) {
    if (root_was_empty) start_sealed_chain(root_rt);
    seal = make_seal(root_rt, unit);
    uint8_t b[kSealRecord];
    encode_seal_record(seal, 0, b);
    if (Pool_Write(node, &seal_at, b, kSealRecord, nullptr) != static_cast<int>(kSealRecord))
      internal("Tlog_FinalCommit() failed on Pool_Write()");
  }
  // A unit copied behind the root's last block would meet a failing disk
  // first in the root's own page, which cannot be taken back: its own pages
  // are written first, and refuse the commit as above. (A unit linked
  // whole is written by the link, which refuses the same way.)
  if (linked_any && FPool_LinkCopies(root, &root_rt->meta.do_log_anchor, &rt->meta.do_log_anchor)) {
    write_unit(node, rt);
    if (buf_KeptLogPages() != 0 && buf_WriteKeptLogPages() != 0) {
      Node_Unlock(root);
      up(&g_root_log_sem);
      return refuse(node, txid);
    }
  }
  CRASH_POINT("final_commit.before_link");
  FPool_ITER moved;
  if (FPool_Link(root, &root_rt->meta.do_log_anchor, node, &rt->meta.do_log_anchor, &moved,
                 nullptr) != 0) {
    // A unit linked whole is written first, its seal with it; one the disk
    // kept back is not linked. The root's chain goes on from its last seal
    // as if this one had never been made: a seal not on disk would end the
    // chain recovery trusts before every later commit.
    Node_Unlock(root);
    up(&g_root_log_sem);
    return refuse(node, txid);
  }
  g.counters.final_commits++;
  server_count(server_counters.commits);
  uint32_t seal_seq = 0;
  if (linked_any) {
    seal_written(root_rt, seal);
    seal_seq = seal.seq;
  }
  const Node_ADDR link_end = root_rt->meta.do_log_anchor.last_block;
  // Clusters linked whole count as pages the root log gained; blocks copied
  // into the root's last cluster add none.
  if (linked_any && root_rt->meta.do_log_anchor.tail != old_tail) g.root_pages += rt->do_log_pages;
  rt->do_log_pages = 0;
  store_meta(root, root_rt, root_was_empty);
  store_meta(node, rt, false);
  Node_Unlock(root);

  // Group commit (README.md): the unit is linked, so any force from now on
  // covers it. Its changes are applied and its keys let go before its own
  // force, so that the transactions waiting for them get on and their
  // commits share the next flush. The cache holds the changed pages back
  // from the data volumes until the LOG is durable up to the link, and
  // Tlog_WaitReadsDurable holds back replies that may show them; the
  // root_log_sem unit held to the end keeps a checkpoint out.
  const uint64_t linked_at = Vol_WriteSeq();
  if (linked_at > g.applied_seq) g.applied_seq = linked_at;
  Node_Unlock(node);
  CRASH_POINT("final_commit.before_apply");
  if (linked_any) {
    buf_RaiseFence(linked_at);
    const int applied =
        Tlog_Action(root, 0, Tlog_GetTable(Tlog_TABLE_FINALCOMMIT), &moved, &link_end, nullptr, 0);
    buf_LowerFence();
    if (applied != 0) internal("Tlog_FinalCommit() failed on Tlog_Action()");
  }
  if (Node_Lock(node, __FILE__, __LINE__) != 0)
    internal("Tlog_FinalCommit() failed on Node_Lock(node) (2)");
  free_run_time(node, rt);
  Node_Unlock(node);
  Node_WakeUp(node);

  // The transaction survives a crash once the force has covered it: one
  // flush for the unit, its page copies, its seal and the link.
  CRASH_POINT("final_commit.before_force");
  Vol_TlogForceSync(Vol_TIO_SYNC);
  g.counters.forces++;
  // No checkpoint has started a new chain meanwhile: this commit holds a
  // unit of root_log_sem.
  if (seal_seq > root_rt->durable_seq) root_rt->durable_seq = seal_seq;
  CRASH_POINT("final_commit.after_force");
  buf_WriteDeferred();

  // The LOG channel (what a rollback would have undone) goes only now: a
  // power cut before the force leaves the transaction uncommitted.
  if (Node_Lock(node, __FILE__, __LINE__) != 0)
    internal("Tlog_FinalCommit() failed on Node_Lock(node) (3)");
  FPool_Truncate(node, nullptr, &rt->meta.log_anchor);
  store_meta(node, rt, false);
  Node_Unlock(node);
  up(&g_root_log_sem);
  set_committed_floor(linked_at);
  debug_log('L', 2, "Node %s: transaction #%u successfully committed", Node_Name(node), txid);
  return 0;
}

void Tlog_RequestBegun() { set_committed_floor(0); }

void Tlog_WaitReadsDurable() {
  uint64_t floor = g.applied_seq;
  const int id = thread_id(thread_self());
  if (id > 0 && static_cast<size_t>(id) < g.committed_floor.size() &&
      g.committed_floor[static_cast<size_t>(id)] != 0) {
    floor = g.committed_floor[static_cast<size_t>(id)];
    g.committed_floor[static_cast<size_t>(id)] = 0;
  }
  // One force normally suffices; a second covers a flush that was already
  // under way when the first was asked for and so could not be joined.
  for (int tries = 0; tries < 2 && floor > Vol_TlogDurableSeq(); ++tries) {
    Vol_TlogForceSync(Vol_TIO_SYNC);
    buf_WriteDeferred();
  }
}

int Tlog_Rollback(Node* node, uint32_t txid) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  Runtime* rt = runtime(node);
  StackItem* found = nullptr;
  bool complete = true;
  if (txid == 0) {
    debug_log('L', 3, "Tlog_Rollback(node=%s, txid=ALL)", Node_Name(node));
  } else {
    for (void* p = Llist_Last(&rt->stack); p != nullptr; p = Llist_Prev(p)) {
      if (static_cast<StackItem*>(p)->txid == txid) {
        found = static_cast<StackItem*>(p);
        break;
      }
    }
    if (found == nullptr) {
      debug_log('L', 2,
                "Tlog_Rollback(node=%s) note: transaction #%u not found on transaction "
                "stack",
                Node_Name(node), txid);
      TLOG_ERROR(Tlog_E_NO_TX);
      return -1;
    }
    complete = found == outermost(rt);
    debug_log('L', 3, "Tlog_Rollback(node=%s, txid=#%u) %u actions", Node_Name(node), txid,
              Tlog_NumActions(node, txid));
  }
  if (Node_Lock(node, __FILE__, __LINE__) != 0) return -1;
  const Node_ADDR begin_pos = found != nullptr ? found->begin_pos : Node_ADDR{};
  // Nothing of a rollback must be durable before the next commit is: a
  // conflict rolled back and run again adds no flush of its own.
  const void* me = thread_self();
  g.rolling_back.push_back(me);
  const int walk = Tlog_Action(node, Tlog_CHANNEL_LOG, Tlog_GetTable(Tlog_TABLE_ROLLBACK), nullptr,
                               complete ? nullptr : &begin_pos, nullptr, 1);
  for (auto it = g.rolling_back.begin(); it != g.rolling_back.end(); ++it)
    if (*it == me) {
      g.rolling_back.erase(it);
      break;
    }
  if (walk != 0) {
    Node_Unlock(node);
    if (walk > 0) TLOG_ERROR(Tlog_E_ROLLBACK);
    return -1;
  }
  if (Tlog_NumDispatched() > 0) g.counters.rollbacks++;
  if (!complete) {
    FPool_Truncate(node, &begin_pos, &rt->meta.log_anchor);
    store_meta(node, rt, false);
    while (innermost(rt) != found) Llist_DeleteItem(innermost(rt));
    Llist_DeleteItem(found);
    ZENT_DEBUG_CHECK(stack_sound(*rt));
    Node_Unlock(node);
    debug_log('L', 3, "Tlog_Rollback(node=%s, txid=#%u) succeeded", Node_Name(node), txid);
    return 0;
  }
  Node_Unlock(node);
  debug_log('L', 2, "Node %s: transaction has been completely rolled-back", Node_Name(node));
  free_run_time(node, rt);
  // Both chains go: a pre-commit that stopped half-way leaves records in
  // DO_LOG that no later pre-commit may find.
  FPool_Truncate(node, nullptr, &rt->meta.log_anchor);
  FPool_Truncate(node, nullptr, &rt->meta.do_log_anchor);
  rt->do_log_pages = 0;
  store_meta(node, rt, false);
  Node_WakeUp(node);
  if (txid == 0)
    debug_log('L', 3, "Tlog_Rollback(node=%s, txid=ALL) succeeded", Node_Name(node));
  else
    debug_log('L', 3, "Tlog_Rollback(node=%s, txid=#%u) succeeded", Node_Name(node), txid);
  return 0;
}

bool tlog::stack_sound(const Runtime& rt) {
  const LlistItem* prev = nullptr;
  uint32_t n = 0;
  for (const LlistItem* i = rt.stack.head; i != nullptr; prev = i, i = i->next)
    if (i->prev != prev || i->list != &rt.stack || ++n > rt.stack.count) return false;
  if (n != rt.stack.count || prev != rt.stack.tail) return false;
  if (n == 0) return true;
  if (!FPool_ValidAnchor(&rt.meta.log_anchor)) return false;
  const auto* out = static_cast<const StackItem*>(Llist_First(&rt.stack));
  uint32_t last_sub = 1;
  for (const void* p = out; p != nullptr; p = Llist_Next(p)) {
    const auto* item = static_cast<const StackItem*>(p);
    if (item->begin_pos.cluster == 0) return false;
    if (item == out) continue;
    if (item->sub_id <= last_sub || item->sub_id > out->sub_id) return false;
    last_sub = item->sub_id;
  }
  return true;
}

// --- Queries ---------------------------------------------------------------------------------

uint32_t Tlog_TxID(Node* node) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  StackItem* in = innermost(runtime(node));
  return in != nullptr ? in->txid : 0;
}

uint32_t Tlog_SubID(Node* node) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  Runtime* rt = runtime(node);
  if (rt->stack.count == 0) return 0;
  return record_txid(rt);
}

uint32_t Tlog_EnclosingSubID(Node* node, uint32_t sub_id) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  ZENT_ASSERT(sub_id != 0 && "sub_id");
  Runtime* rt = runtime(node);
  StackItem* out = outermost(rt);
  for (void* p = Llist_Last(&rt->stack); p != nullptr; p = Llist_Prev(p)) {
    auto* item = static_cast<StackItem*>(p);
    if (item == out) return 1;
    if (item->sub_id <= sub_id) return item->sub_id;
  }
  return 0;
}

uint32_t Tlog_TxDepth(Node* node) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  return runtime(node)->stack.count;
}

uint32_t Tlog_NumActions(Node* node, uint32_t txid) {
  if (log_off(node)) return 0;
  check_single_reference(node);
  uint32_t sum = 0;
  for (void* p = Llist_Last(&runtime(node)->stack); p != nullptr; p = Llist_Prev(p)) {
    auto* item = static_cast<StackItem*>(p);
    sum += item->actions;
    if (txid != 0 && item->txid == txid) break;
  }
  return sum;
}

// --- Semaphores and counters -----------------------------------------------------------------

int Tlog_ApiLock(const char* file, int line) {
  return take_units(&g_api_lock, Tlog_SEM_UNITS, file, line);
}
void Tlog_ApiUnlock() { up_count(&g_api_lock, Tlog_SEM_UNITS); }
int Tlog_ApiSharedLock(const char* file, int line) {
  return take_units(&g_api_lock, 1, file, line);
}
void Tlog_ApiSharedUnlock() { up(&g_api_lock); }
void Tlog_Thaw() { Tlog_ApiUnlock(); }

int Tlog_ApiWaiters() {
  int n = 0;
  for (const WaitQueue* q : {&g_api_lock.wait, &g_api_lock.parked})
    for (const WaitEntry* e = q->head; e != nullptr; e = e->next) ++n;
  return n;
}

int Tlog_CheckpointLock(const char* file, int line) {
  return take_units(&g_root_log_sem, 1, file, line);
}
void Tlog_CheckpointUnlock() { up(&g_root_log_sem); }
int Tlog_RootLogLockAll(const char* file, int line) {
  return take_units(&g_root_log_sem, Tlog_SEM_UNITS, file, line);
}
void Tlog_RootLogUnlockAll() { up_count(&g_root_log_sem, Tlog_SEM_UNITS); }

void Tlog_ResetSemaphores() {
  g_api_lock = fresh_semaphore();
  g_root_log_sem = fresh_semaphore();
}

const Tlog_COUNTERS* Tlog_Counters() { return &g.counters; }

uint32_t Tlog_TakeFinalCommits() {
  const uint32_t n = g.counters.final_commits;
  g.counters.final_commits = 0;
  return n;
}
