// tlog_record.cpp - log records: their head and the log node's meta data
// encoded field by field, records written alone or packed by tag records,
// read back and rewritten, the walk that dispatches them through the
// handler tables, the context records and freed-block lists of a
// transaction node, and each open log node's run-time part.
//
// State: the run-time parts (one per open log node, made on first use and
// dropped at its last close), the handler tables and the globals of
// tlog_state.h. The hot path of a record write is one pool allocation at
// the chain's end and one vector write of head and data, without a copy.
//
// Context: the server thread. A write gives up the log node's lock before
// its data write (the block is already its own at the chain's end); the
// pool calls may suspend in the buffer cache and where the volume set
// allocates.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/debug_log.h"
#include "base/panic.h"
#include "base/task_kernel.h"
#include "storage/disk_bytes.h"
#include "storage/pool.h"
#include "storage/tio.h"
#include "storage/tlog_state.h"
#include "storage/vnode.h"
#include "storage/volume_format.h"
#include "storage/volume_set.h"

namespace tlog {

Globals g;

namespace {

// Never destroyed: a server that stops after a failed start-up leaves its
// log nodes open, and their run-time parts stay reachable to the end.
std::unordered_map<Node*, Runtime*>& g_runtimes = *new std::unordered_map<Node*, Runtime*>;
Tlog_ACTIONTABLE g_tables[Tlog_NUM_TABLES];
// Per opcode: what recovery calls once the redo passes are done.
Tlog_AFTER_REDO g_after_redo[256];

constexpr uint32_t kMetaFirstWord = 0x544C;

// Offsets of the record head's fields, each from the one before.
namespace head {
constexpr size_t prev = 0;
constexpr size_t next = prev + 4;
constexpr size_t txid = next + 4;
constexpr size_t opcode = txid + 4;
constexpr size_t state = opcode + 1;
constexpr size_t size = state + 1;
constexpr size_t owner_id = size + 2;
constexpr size_t owner_handle = owner_id + 4;
constexpr size_t end = owner_handle + 4;
}  // namespace head
static_assert(head::end == Tlog_OVERHEAD);
static_assert(head::opcode == 12 && head::size == 14 && head::owner_handle == 20);

// A comment's text, never read past the record, whether or not its zero
// byte made it there.
std::string comment_of(const void* data, uint32_t size) {
  if (data == nullptr) return "<untitled>";
  const auto* c = static_cast<const char*>(data);
  return std::string(c, strnlen(c, size));
}

// Linear search over the table's used entries; the first entry with the opcode wins, and
// Tlog_SetHandler keeps each opcode to one entry per table by overwriting in place.
const Tlog_ACTION* find_action(const Tlog_ACTIONTABLE* t, uint32_t opcode) {
  for (int i = 0; i < t->count; ++i)
    if (t->entries[i].opcode == opcode) return &t->entries[i];
  return nullptr;
}

// Rounds up to a multiple of 4 so that every packed record head starts aligned, for example 37
// becomes 40 and 40 stays 40.
uint32_t round4(uint32_t v) { return (v + 3u) & ~3u; }

// The head of a record written now on node: the root writes for itself
// (state 1, txid 0); a transaction node needs an open transaction, whose
// id the record carries, in state. -1 (status 23) without one.
int make_head(Node* node, Runtime* rt, uint8_t opcode, uint32_t size, Node* owner, uint8_t state,
              const char* who, Tlog_RECHEAD* h) {
  *h = Tlog_RECHEAD{};
  h->opcode = opcode;
  // The head's size field is 16 bits wide; callers assert beforehand that size plus the 24-byte
  // head fits in one page.
  h->size = static_cast<uint16_t>(size);
  // Records on the root carry txid 0 from the zeroed head, because the root writes outside any
  // transaction stack.
  if (node == g.root) {
    h->state = Tlog_STATE_SINGLE;
  } else {
    if (innermost(rt) == nullptr) {
      debug_log('L', 0,
                "%s(node=%s, opcode=%d) failed: transaction stack is empty, file %s, "
                "line %d",
                who, Node_Name(node), opcode, __FILE__, __LINE__);
      TLOG_ERROR(Tlog_E_NO_TX);
      return -1;
    }
    h->state = state;
    // The id comes from the stack: 1 when only the outermost transaction is open, otherwise the
    // innermost item's sub_id.
    h->txid = record_txid(rt);
  }
  // With no owner, the id and handle stay 0, and the walk later dispatches such a record to the
  // log node itself.
  if (owner != nullptr) {
    h->owner_id = Node_GetId(owner);
    h->owner_handle = Node_HandleId(owner);
  }
  return 0;
}

// The owner a record names, opened; none when the record is to be passed
// over. *failed when the owner could not be opened.
Node* open_owner(Node* node, const Tlog_RECHEAD& h, bool* skip, bool* failed) {
  *skip = false;
  *failed = false;
  // An owner_id of 0 means the record names no owner, which is neither a skip nor a failure.
  if (h.owner_id == 0) return nullptr;
  Node* owner = nullptr;
  // During normal running a nonzero handle is checked together with the id, so a slot taken over
  // by another node is detected and skipped. During recovery, or when there is no handle, the node
  // is looked up by id alone.
  if (!g.recovering && h.owner_handle != 0) {
    owner = Node_FromHandleId(h.owner_handle, h.owner_id);
    if (owner == nullptr) {
      debug_log('L', 2,
                "Tlog_Action(node=%s) failed: Slot for node id #%u has been re-used, "
                "file %s, line %d",
                Node_Name(node), h.owner_id, __FILE__, __LINE__);
      *skip = true;
      return nullptr;
    }
  } else {
    owner = Node_Find(h.owner_id);
    if (owner == nullptr) {
      debug_log('L', 1, "Tlog_Action(node=%s) failed: Node #%u not found, file %s, line %d",
                Node_Name(node), h.owner_id, __FILE__, __LINE__);
      *skip = true;
      return nullptr;
    }
  }
  // An owner deleted later in the log whose meta data block went before
  // its node page: its delete, replayed in turn, frees what it held.
  if (g.recovering && Node_MetaFreed(owner)) {
    debug_log('L', 1, "Tlog_Action(node=%s) note: node #%u has its meta data freed, passed over",
              Node_Name(node), h.owner_id);
    *skip = true;
    return nullptr;
  }
  // The vnode cache keeps owners open between records.
  if (VNode_Open(owner) != 0) {
    debug_log('L', 0,
              "Tlog_Action(node=%s) failed on Vnode_Open(owner_node=#%u), file %s, "
              "line %d",
              Node_Name(node), h.owner_id, __FILE__, __LINE__);
    *failed = true;
    return nullptr;
  }
  return owner;
}

}  // namespace

// Returns the cached run-time part, or builds one from the node's on-disk meta data on first use.
// Meta data that is missing or fails to decode is treated as a corrupt file and asserts.
Runtime* runtime(Node* node) {
  auto it = g_runtimes.find(node);
  if (it != g_runtimes.end()) return it->second;
  const auto* bytes = static_cast<const uint8_t*>(Node_GetMetaData(node));
  Tlog_META meta;
  if (bytes == nullptr || Tlog_DecodeMeta(bytes, Node_GetMetaSize(node), &meta) != 0) {
    debug_log('L', 0, "Tlog_GetMeta(node=%s) failed: invalid meta data header", Node_Name(node));
    ZENT_ASSERT(!"Tlog_GetMeta() failed: file is corrupt");
  }
  auto* rt = new Runtime;
  rt->meta = meta;
  g_runtimes[node] = rt;
  return rt;
}

// Frees the part's transaction stack, context records and freed-block lists before deleting it. A
// node with no part is ignored.
void drop_runtime(Node* node) {
  auto it = g_runtimes.find(node);
  if (it == g_runtimes.end()) return;
  free_runtime_lists(node, it->second);
  delete it->second;
  g_runtimes.erase(it);
}

void drop_all_runtimes() {
  for (auto& [node, rt] : g_runtimes) {
    free_runtime_lists(node, rt);
    delete rt;
  }
  g_runtimes.clear();
}

// Pages to hold back for the log: a base plus one page per started group of Tlog_RESERVE_ACTIONS
// actions, summed over every open transaction on every log node. For example, with no actions the
// result is just Tlog_RESERVE_BASE. The result is 0 with no root or during recovery, and it is
// clamped to 32 bits.
uint32_t reserve_pages() {
  if (g.root == nullptr || g.recovering) return 0;
  uint64_t actions = 0;
  for (auto& [node, rt] : g_runtimes)
    for (void* p = Llist_First(&rt->stack); p != nullptr; p = Llist_Next(p))
      actions += static_cast<StackItem*>(p)->actions;
  const uint64_t pages =
      Tlog_RESERVE_BASE + (actions + Tlog_RESERVE_ACTIONS - 1) / Tlog_RESERVE_ACTIONS;
  return pages > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pages);
}

// Encodes the meta into a page image and copies as much as fits into the node's meta area, then
// marks it dirty. The meta block is written at once only when write_now is set; otherwise it is
// written later with the node.
void store_meta(Node* node, Runtime* rt, bool write_now) {
  auto* bytes = static_cast<uint8_t*>(Node_GetMetaData(node));
  ZENT_ASSERT(bytes != nullptr && Node_GetMetaSize(node) >= Tlog_META_DISK_SIZE);
  uint8_t image[Tlog_META_SIZE];
  Tlog_EncodeMeta(rt->meta, image);
  const uint32_t size = Node_GetMetaSize(node);
  // Copies the smaller of the node's meta size and the full image, so a node whose meta area is
  // shorter than Tlog_META_SIZE (but at least the asserted disk size) keeps only the fields that
  // fit.
  memcpy(bytes, image, size < Tlog_META_SIZE ? size : Tlog_META_SIZE);
  Node_SetMetaDirty(node);
  if (write_now) Node_UpdateMetaData(node);
}

// Maps a channel to its anchor in the meta. Any other channel value goes to panic_assert_failed
// with the caller's message.
FPool_ANCHOR* anchor_of(Runtime* rt, int channel, const char* who) {
  if (channel == Tlog_CHANNEL_LOG) return &rt->meta.log_anchor;
  if (channel == Tlog_CHANNEL_DO_LOG) return &rt->meta.do_log_anchor;
  panic_assert_failed(who, __FILE__, __LINE__);
}

StackItem* innermost(Runtime* rt) { return static_cast<StackItem*>(Llist_Last(&rt->stack)); }
StackItem* outermost(Runtime* rt) { return static_cast<StackItem*>(Llist_First(&rt->stack)); }

// A single open transaction (innermost equals outermost) writes txid 1; nested ones write their
// own sub_id. Callers check first that the stack is not empty.
uint32_t record_txid(Runtime* rt) {
  StackItem* in = innermost(rt);
  return in == outermost(rt) ? 1u : in->sub_id;
}

// Returns whether there was anything to free. Node_EndLogRecord unlinks context records from the
// head of rt->contexts; its return value counts those that a lock list still names, and the count
// is only logged.
bool free_runtime_lists(Node* node, Runtime* rt) {
  bool freed = rt->stack.count > 0 || rt->contexts != nullptr || rt->free_items.count > 0;
  Llist_Clear(&rt->stack);
  int listed = 0;
  while (rt->contexts != nullptr) listed += Node_EndLogRecord(rt->contexts);
  if (listed > 0)
    debug_log('L', 1,
              "Node %s: %d context records are still named by a lock list; kept as "
              "plain locks until it lets them go",
              Node_Name(node), listed);
  // Each FreeItem's own block list is cleared before the list of items, since clearing the items
  // alone would not reach those inner lists.
  for (void* p = Llist_First(&rt->free_items); p != nullptr; p = Llist_Next(p))
    Llist_Clear(&static_cast<FreeItem*>(p)->blocks);
  Llist_Clear(&rt->free_items);
  return freed;
}

// Nodes with the system-pool flag have their writes forced to disk: their meta goes out at once
// when a chain is started, and each write ends in a sync.
bool forced(const Node* node) { return Node_TestFlag(Node_SYSPOOL, node) != 0; }

// A block at the chain's end. The root log's own records may take the
// LOG pages kept back from transactions.
int alloc_block(Node* node, const Pool_IOVEC* vec, int segn, Node_ADDR* addr,
                FPool_ANCHOR* anchor) {
  const bool root = node == g.root;
  // The reserve is opened only around the allocation and is closed again whatever FPool_AllocWrite
  // returns, so other writers never see it open.
  if (root) Vol_OpenTlogReserve(1);
  const int rc = FPool_AllocWrite(node, vec, segn, addr, anchor);
  if (root) Vol_OpenTlogReserve(-1);
  return rc;
}

// Returns false only for a thread that is listed as rolling back, so that a rollback's forced-node
// writes skip the full sync.
bool force_root_writes() {
  if (g.rolling_back.empty()) return true;
  const void* me = thread_self();
  for (const void* t : g.rolling_back)
    if (t == me) return false;
  return true;
}

void count_pages(Node* node, Runtime* rt, int channel) {
  // Only a positive page delta from the last pool write is counted. The root's growth goes to
  // g.root_pages and a transaction node's DO_LOG growth goes to do_log_pages, while a transaction
  // node's LOG channel is not counted here.
  const int32_t delta = FPool_PageDelta();
  if (delta <= 0) return;
  if (node == g.root)
    g.root_pages += static_cast<uint32_t>(delta);
  else if (channel == Tlog_CHANNEL_DO_LOG)
    rt->do_log_pages += static_cast<uint32_t>(delta);
}

// Appends a block of root records (b: used bytes of a buffer of a page,
// the last record at last_off) to the root's DO_LOG with a seal over them
// and every root record no seal covers yet: inside the block when it fits,
// else in a block of its own behind it. *addr the records' block. 0 or -1
// (nothing written).
int root_append(Node* root, Runtime* rt, uint8_t* b, uint32_t used, uint32_t last_off,
                Node_ADDR* addr) {
  FPool_ANCHOR* anchor = &rt->meta.do_log_anchor;
  // An empty root DO_LOG chain is first started as a sealed chain, so the first block already
  // follows the seal rules.
  if (!FPool_ValidAnchor(anchor)) start_sealed_chain(rt);
  const uint32_t at = round4(used);
  // The seal goes at the next 4-byte boundary after the used bytes. For example, with used = 100
  // the seal goes at 100 when 100 plus kSealRecord fits in a page, and otherwise it goes in a
  // separate block.
  const bool fits = at + kSealRecord <= Vol_PAGESIZE;
  // The last record's distance to the seal is part of what the seal covers.
  if (fits) le_put32(b + last_off + 4, at - last_off);
  SealSum sum;
  // The sum is taken after the last record's next field has been pointed at the seal, because that
  // link is part of the covered bytes.
  seal_add_block(&sum, b, used);
  if (fits) {
    const Tlog_SEAL seal = make_seal(rt, sum);
    // Zeroes the padding between the records and the seal so the block's contents are fixed; the
    // sum was already taken over only the used bytes.
    memset(b + used, 0, at - used);
    encode_seal_record(seal, at - last_off, b + at);
    const Pool_IOVEC vec = {b, at + kSealRecord};
    if (alloc_block(root, &vec, 1, addr, anchor) != 0) {
      // Puts the last record's next field back to 0 so the caller's buffer again ends at that
      // record, for instance a tag record that will be flushed again.
      le_put32(b + last_off + 4, 0);
      return -1;
    }
    count_pages(root, rt, Tlog_CHANNEL_DO_LOG);
    seal_written(rt, seal);
    return 0;
  }
  const Pool_IOVEC vec = {b, used};
  if (alloc_block(root, &vec, 1, addr, anchor) != 0) return -1;
  count_pages(root, rt, Tlog_CHANNEL_DO_LOG);
  // The block's sum joins rt->pending, and the standalone seal written next is made from an empty
  // sum, so whatever covers these records comes through rt->pending.
  rt->pending = seal_join(rt->pending, sum);
  uint8_t sb[kSealRecord];
  const Tlog_SEAL seal = make_seal(rt, SealSum{});
  encode_seal_record(seal, 0, sb);
  const Pool_IOVEC svec = {sb, kSealRecord};
  Node_ADDR at_seal;
  // Without a page for it the next seal covers these records too.
  if (alloc_block(root, &svec, 1, &at_seal, anchor) == 0) {
    count_pages(root, rt, Tlog_CHANNEL_DO_LOG);
    seal_written(rt, seal);
  }
  return 0;
}

}  // namespace tlog

using namespace tlog;

// --- Formats ----------------------------------------------------------------------------------

void Tlog_EncodeHead(const Tlog_RECHEAD& h, uint8_t* out) {
  // Writes the 24-byte head little-endian: prev, next and txid as 32-bit words, then the opcode
  // and state bytes at 12 and 13, the 16-bit size at 14, and owner id and handle at 16 and 20.
  le_put32(out + head::prev, h.prev);
  le_put32(out + head::next, h.next);
  le_put32(out + head::txid, h.txid);
  out[head::opcode] = h.opcode;
  out[head::state] = h.state;
  le_put16(out + head::size, h.size);
  le_put32(out + head::owner_id, h.owner_id);
  le_put32(out + head::owner_handle, h.owner_handle);
}

// The exact inverse of Tlog_EncodeHead. It does no checking of its own; the caller must guarantee
// 24 readable bytes.
Tlog_RECHEAD Tlog_DecodeHead(const uint8_t* in) {
  Tlog_RECHEAD h;
  h.prev = le_get32(in + head::prev);
  h.next = le_get32(in + head::next);
  h.txid = le_get32(in + head::txid);
  h.opcode = in[head::opcode];
  h.state = in[head::state];
  h.size = le_get16(in + head::size);
  h.owner_id = le_get32(in + head::owner_id);
  h.owner_handle = le_get32(in + head::owner_handle);
  return h;
}

// Layout: a volume page header, the LOG anchor at byte 8, the DO_LOG anchor at byte 24, then
// format, LOG seed and DO_LOG seed at bytes 40, 44 and 48. The image is zeroed first so that
// unused bytes are stable.
void Tlog_EncodeMeta(const Tlog_META& m, uint8_t* out) {
  memset(out, 0, Tlog_META_SIZE);
  Vol_PGHEADER h;
  h.page = kMetaFirstWord;
  h.type = Tlog_META_PAGE_TYPE;
  Vol_EncodeHeader(h, out);
  FPool_EncodeAnchor(m.log_anchor, out + 8);
  FPool_EncodeAnchor(m.do_log_anchor, out + 24);
  le_put32(out + 40, m.format);
  le_put32(out + 44, m.log_seed);
  le_put32(out + 48, m.do_log_seed);
}

int Tlog_DecodeMeta(const uint8_t* in, uint32_t size, Tlog_META* m) {
  if (size < Tlog_META_DISK_SIZE) return -1;
  const Vol_PGHEADER h = Vol_DecodeHeader(in);
  // Both the first word and the page type must match, otherwise the meta is rejected and runtime()
  // asserts.
  if (h.page != kMetaFirstWord || h.type != Tlog_META_PAGE_TYPE) return -1;
  m->log_anchor = FPool_DecodeAnchor(in + 8);
  m->do_log_anchor = FPool_DecodeAnchor(in + 24);
  // An old log wrote zeros here: format 0, no seeds.
  const bool marked = size >= Tlog_META_DISK_SIZE + 12;
  m->format = marked ? le_get32(in + 40) : 0;
  m->log_seed = marked ? le_get32(in + 44) : 0;
  m->do_log_seed = marked ? le_get32(in + 48) : 0;
  return 0;
}

// --- Tables -------------------------------------------------------------------------------------

void Tlog_ResetTables() {
  // Clears every table and the after-redo hooks. Tables given end = 1 pass over opcodes they have
  // no entry for, and the rest stop the walk at one. Ownerless tables always hand their handlers
  // the log node instead of the record's owner.
  for (auto& t : g_tables) t = Tlog_ACTIONTABLE{{}, 0, 0};
  g_tables[Tlog_TABLE_REDO].end = 1;
  g_tables[Tlog_TABLE_EXTEND_REDO].end = 1;
  g_tables[Tlog_TABLE_REDIRECT_REDO].end = 1;
  g_tables[Tlog_TABLE_CHECKPOINT].end = 1;
  g_tables[Tlog_TABLE_CLAIM].end = 1;
  g_tables[Tlog_TABLE_CLAIM].ownerless = true;
  g_tables[Tlog_TABLE_GONE_REDO].end = 1;
  g_tables[Tlog_TABLE_GONE_REDO].ownerless = true;
  g_tables[Tlog_TABLE_COPIES].end = 1;
  g_tables[Tlog_TABLE_COPIES].ownerless = true;
  for (auto& fn : g_after_redo) fn = nullptr;
}

// --- This module's own handlers (bound to their opcodes by the engine's owner table) -----

int Tlog_BeginPrecommit(Node* node, const void* data, uint32_t size, const Node_ADDR*) {
  // Handlers for BEGIN and CHECKPOINT records only log the record's comment text and always return
  // 0, so they never stop a walk.
  debug_log('L', 2, "Node %s: pre-committing transaction: %s", Node_Name(node),
            comment_of(data, size).c_str());
  return 0;
}
int Tlog_BeginRollback(Node* node, const void* data, uint32_t size, const Node_ADDR*) {
  debug_log('L', 2, "Node %s: transaction rolled-back: %s", Node_Name(node),
            comment_of(data, size).c_str());
  return 0;
}
int Tlog_CheckpointRedo(Node*, const void* data, uint32_t size, const Node_ADDR*) {
  debug_log('L', 1, "volume recovery: last checkpoint: %s", comment_of(data, size).c_str());
  return 0;
}

// Returns the table by index for passing to Tlog_Action; an out-of-range index asserts.
const Tlog_ACTIONTABLE* Tlog_GetTable(Tlog_TABLE table) {
  ZENT_ASSERT(table >= 0 && table < Tlog_NUM_TABLES);
  return &g_tables[table];
}

// Opcodes 0 and 1 are refused. Setting an opcode that is already present replaces its handler, so
// each opcode appears at most once per table.
void Tlog_SetHandler(Tlog_TABLE table, uint32_t opcode, Tlog_HANDLER handler) {
  ZENT_ASSERT(table >= 0 && table < Tlog_NUM_TABLES);
  ZENT_ASSERT(opcode > 1 && opcode <= 255 && "opcode");
  Tlog_ACTIONTABLE* t = &g_tables[table];
  for (int i = 0; i < t->count; ++i) {
    if (t->entries[i].opcode != opcode) continue;
    t->entries[i].handler = handler;
    return;
  }
  ZENT_ASSERT(t->count < Tlog_MAX_ACTIONS - 1 && "Tlog_SetHandler(): table full");
  t->entries[t->count++] = Tlog_ACTION{opcode, handler};
}

// One hook per opcode; a later call replaces the earlier hook, and passing nullptr removes it.
void Tlog_SetAfterRedo(uint32_t opcode, Tlog_AFTER_REDO fn) {
  ZENT_ASSERT(opcode > 1 && opcode <= 255 && "opcode");
  g_after_redo[opcode] = fn;
}

// Hooks run in ascending opcode order, and the first nonzero return stops the run with -1.
int Tlog_RunAfterRedo() {
  for (Tlog_AFTER_REDO fn : g_after_redo)
    if (fn != nullptr && fn() != 0) return -1;
  return 0;
}

// --- Records ------------------------------------------------------------------------------------

int Tlog_WriteRecord(Node* node, uint8_t opcode, int channel, Node* owner, const void* data,
                     uint32_t size, Node_ADDR* pos) {
  // The output position is cleared first, so callers see an invalid address whenever nothing was
  // written, including when the log is off.
  if (pos != nullptr) Node_AddrClear(pos);
  // With no root log, or no node, the write is a silent no-op that succeeds.
  if (g.root == nullptr || node == nullptr) return 0;
  ZENT_ASSERT(size + Tlog_OVERHEAD <= Vol_PAGESIZE && "size + Tlog_OVERHEAD <= Vol_PAGESIZE");
  if (channel != Tlog_CHANNEL_LOG && channel != Tlog_CHANNEL_DO_LOG)
    ZENT_ASSERT(!"Tlog_WriteRecord() failed: invalid channel");
  if (Node_Lock(node, __FILE__, __LINE__) != 0) return -1;
  Runtime* rt = runtime(node);
  FPool_ANCHOR* anchor = anchor_of(rt, channel, "Tlog_WriteRecord() failed: invalid channel");
  // Sampled under the lock: an empty chain makes this record state FIRST and may force the new
  // anchor into the meta at once.
  const bool was_empty = !FPool_ValidAnchor(anchor);
  Tlog_RECHEAD h;
  if (make_head(node, rt, opcode, size, owner, was_empty ? Tlog_STATE_FIRST : Tlog_STATE_MORE,
                "Tlog_WriteRecord", &h) != 0) {
    Node_Unlock(node);
    return -1;
  }
  // The record goes in with its block, before the chain (and, for a first
  // block, the anchor) names it.
  Node_ADDR addr;
  // Root DO_LOG records are copied into a page buffer so that root_append can add a seal after
  // them. Other writes send the head and data as two vectors with no copy.
  if (node == g.root && channel == Tlog_CHANNEL_DO_LOG) {
    vbuf* buffer = VBUF_OPEN(Vol_PAGESIZE);
    auto* b = static_cast<uint8_t*>(buffer->data);
    Tlog_EncodeHead(h, b);
    if (size > 0) memcpy(b + Tlog_OVERHEAD, data, size);
    const int rc = root_append(node, rt, b, Tlog_OVERHEAD + size, 0, &addr);
    VBuf_Close(buffer);
    if (rc != 0) {
      Node_Unlock(node);
      return -1;
    }
  } else {
    uint8_t head[Tlog_OVERHEAD];
    Tlog_EncodeHead(h, head);
    Pool_IOVEC vec[2] = {{head, Tlog_OVERHEAD}, {const_cast<void*>(data), size}};
    // A zero-size record sends only the head vector.
    if (alloc_block(node, vec, size > 0 ? 2 : 1, &addr, anchor) != 0) {
      Node_Unlock(node);
      return -1;
    }
    count_pages(node, rt, channel);
  }
  // The anchor may have moved, so the meta is always stored. It is written to disk immediately
  // only when this write started the chain on a forced node.
  store_meta(node, rt, was_empty && forced(node));
  Node_Unlock(node);
  // The sync happens after unlocking, so other writers of this node are not held up during the
  // disk flush.
  if (forced(node) && force_root_writes()) Vol_TlogForceSync(Vol_TIO_FULL_OVL);
  if (node != g.root) {
    // Counts the write against the innermost transaction, which feeds reserve_pages. Root writes
    // and nodes with an empty stack count nothing here.
    if (StackItem* in = innermost(rt)) in->actions++;
  }
  g.counters.records++;
  if (pos != nullptr) *pos = addr;
  return 0;
}

// Reads the head and up to size data bytes from a record written alone. The return is the smaller
// of the bytes actually read and the head's size, so a short buffer truncates the data. A txid
// pointer may be null.
int Tlog_ReadRecord(Node* node, const Node_ADDR* pos, void* buffer, uint32_t size, uint32_t* txid) {
  if (g.root == nullptr || node == nullptr) return 0;
  ZENT_ASSERT(size >= 1 && size <= Vol_PAGESIZE && "size > 0 && size <= Vol_PAGESIZE");
  if (Node_Lock(node, __FILE__, __LINE__) != 0) return -1;
  uint8_t head[Tlog_OVERHEAD];
  Pool_IOVEC vec[2] = {{head, Tlog_OVERHEAD}, {buffer, size}};
  const int got = Pool_ReadV(node, pos, vec, 2, nullptr);
  Node_Unlock(node);
  ZENT_ASSERT(got >= static_cast<int>(Tlog_OVERHEAD) && "size >= Tlog_OVERHEAD");
  const Tlog_RECHEAD h = Tlog_DecodeHead(head);
  ZENT_ASSERT(h.next == 0 && "Tlog_ReadRecord(): record not alone in its block");
  if (txid != nullptr) *txid = h.txid;
  const int data = got - static_cast<int>(Tlog_OVERHEAD);
  return data < h.size ? data : h.size;
}

int Tlog_UpdateRecord(Node* node, const Node_ADDR* pos, const void* data, uint32_t size) {
  if (g.root == nullptr || node == nullptr) return 0;
  ZENT_ASSERT(size >= 1 && size <= Vol_PAGESIZE && "size > 0 && size <= Vol_PAGESIZE");
  if (Node_Lock(node, __FILE__, __LINE__) != 0) return -1;
  // Replaces the data after the 24-byte head in place, leaving the head as it was. Any count other
  // than size is treated as file corruption.
  const int put = Pool_ReplaceElement(node, pos, Tlog_OVERHEAD, data, size, nullptr);
  Node_Unlock(node);
  if (put != static_cast<int>(size)) {
    debug_log('L', 0,
              "Tlog_UpdateRecord(node=%s) failed on Pool_ReplaceElement(size=%u) "
              "returning %d",
              Node_Name(node), size, put);
    ZENT_ASSERT(!"Tlog_UpdateRecord() failed: file is corrupt");
  }
  return 0;
}

// --- Tag records --------------------------------------------------------------------------------

int Tlog_InitTagRecord(Node* node, Tlog_TAGREC* tag, int channel) {
  *tag = Tlog_TAGREC{};
  if (g.root == nullptr || node == nullptr) return 0;
  if (channel != Tlog_CHANNEL_LOG && channel != Tlog_CHANNEL_DO_LOG)
    ZENT_ASSERT(!"Tlog_InitTagRecord() failed: invalid channel");
  // The buffer is a single page and is reused across flushes until Tlog_CloseTagRecord. With the
  // log off, the tag keeps no node and every later call is a no-op.
  tag->buf = VBUF_OPEN(Vol_PAGESIZE);
  tag->node = node;
  tag->channel = channel;
  return 0;
}

int Tlog_InitRootTagRecord(Tlog_TAGREC* tag) {
  return Tlog_InitTagRecord(g.root, tag, Tlog_CHANNEL_DO_LOG);
}

int Tlog_AddToTagRecord(Tlog_TAGREC* tag, uint8_t opcode, Node* owner, const Tlog_SEGMENT* segs,
                        int count) {
  if (tag->node == nullptr) return 0;
  // Data sizes are summed over the segments, and each segment must be non-empty. A call with a
  // count of 0 records a head with no data.
  uint32_t data_size = 0;
  for (int i = 0; i < count; ++i) {
    ZENT_ASSERT(segs[i].buf != nullptr && segs[i].size > 0 && "seg->buf && seg->size");
    data_size += segs[i].size;
  }
  const uint32_t total = data_size + Tlog_OVERHEAD;
  ZENT_ASSERT(total <= Vol_PAGESIZE && "size + Tlog_OVERHEAD <= Vol_PAGESIZE");
  // A root block keeps room for its seal behind a second record; a record
  // too large for that goes alone, its seal in a block of its own.
  const uint32_t room =
      tag->node == g.root && tag->records > 0 ? Vol_PAGESIZE - kSealRecord : Vol_PAGESIZE;
  // Flushes when this record does not fit in the remaining room. For example, on a non-root node
  // with next_offset 4000 and a 4096-byte page, a 100-byte total (76 data plus 24 head) does not
  // fit, so the buffer is written first and the record starts a new one at offset 0.
  if (total > room - (tag->next_offset < room ? tag->next_offset : room)) {
    if (Tlog_FlushTagRecord(tag) != 0) return -1;
    ZENT_ASSERT(total <= Vol_PAGESIZE - tag->next_offset && "tag_size <= rem_size");
  }
  Node* node = tag->node;
  Runtime* rt = runtime(node);
  Tlog_RECHEAD h;
  if (make_head(node, rt, opcode, data_size, owner, Tlog_STATE_MORE, "Tlog_AddToTagRecord", &h) !=
      0)
    return -1;
  auto* b = static_cast<uint8_t*>(tag->buf->data);
  if (tag->records > 0) {
    // Links the previous record's next field forward to this one, and this one's prev field back,
    // by the same distance. For example, a first record of 10 data bytes ends at round4(34) = 36,
    // so both fields hold 36.
    le_put32(b + tag->last_offset + head::next, tag->next_offset - tag->last_offset);
    h.prev = tag->next_offset - tag->last_offset;
  }
  Tlog_EncodeHead(h, b + tag->next_offset);
  uint32_t at = tag->next_offset + Tlog_OVERHEAD;
  for (int i = 0; i < count; ++i) {
    memcpy(b + at, segs[i].buf, segs[i].size);
    at += segs[i].size;
  }
  // Assumes a transaction is open on a non-root node; make_head above has already returned -1
  // otherwise.
  if (node != g.root) innermost(rt)->actions++;
  tag->last_offset = tag->next_offset;
  const uint32_t next = round4(tag->next_offset + total);
  // Capped at the page size so that the room check above never underflows once a record fills the
  // page.
  tag->next_offset = next < Vol_PAGESIZE ? next : Vol_PAGESIZE;
  tag->records++;
  g.counters.records++;
  return 0;
}

int Tlog_AddBufferToTagRecord(Tlog_TAGREC* tag, uint8_t opcode, Node* owner, const void* data,
                              uint32_t size) {
  const Tlog_SEGMENT seg{data, size};
  return Tlog_AddToTagRecord(tag, opcode, owner, &seg, size > 0 ? 1 : 0);
}

int Tlog_FlushTagRecord(Tlog_TAGREC* tag) {
  if (tag->node == nullptr || tag->records == 0) return 0;
  Node* node = tag->node;
  if (Node_Lock(node, __FILE__, __LINE__) != 0) return -1;
  Runtime* rt = runtime(node);
  FPool_ANCHOR* anchor =
      anchor_of(rt, tag->channel, "Tlog_WriteTagRecord() failed: invalid channel");
  const bool was_empty = !FPool_ValidAnchor(anchor);
  auto* b = static_cast<uint8_t*>(tag->buf->data);
  // Byte 13 is the state field of the buffer's first record. Only that record becomes FIRST when
  // this flush starts the chain; the others stay MORE.
  if (node != g.root && was_empty) b[13] = Tlog_STATE_FIRST;
  Node_ADDR addr;
  if (node == g.root && tag->channel == Tlog_CHANNEL_DO_LOG) {
    // Root DO_LOG buffers go through root_append, which seals them. The last record's offset tells
    // it which next field to point at the seal.
    if (root_append(node, rt, b, tag->next_offset, tag->last_offset, &addr) != 0) {
      Node_Unlock(node);
      return -1;
    }
  } else {
    const Pool_IOVEC vec = {b, tag->next_offset};
    if (alloc_block(node, &vec, 1, &addr, anchor) != 0) {
      Node_Unlock(node);
      return -1;
    }
    count_pages(node, rt, tag->channel);
  }
  store_meta(node, rt, was_empty && forced(node));
  Node_Unlock(node);
  if (forced(node) && force_root_writes()) Vol_TlogForceSync(Vol_TIO_FULL_OVL);
  // The buffer is kept for the next records; only the offsets and the record count start over.
  tag->last_offset = tag->next_offset = 0;
  tag->records = 0;
  return 0;
}

void Tlog_CloseTagRecord(Tlog_TAGREC* tag) {
  // Closes the buffer with no flush, so records added since the last flush are not written.
  VBuf_Close(tag->buf);
  *tag = Tlog_TAGREC{};
}

// --- The walk -----------------------------------------------------------------------------------

int Tlog_Action(Node* node, int channel, const Tlog_ACTIONTABLE* table, FPool_ITER* start,
                const Node_ADDR* stop, const char* message, int reverse) {
  // Walks from the channel's chain end, or from a given iterator when the channel is 0. A stop
  // block ends the walk after that whole block.
  return walk(node, channel, table, start, stop, -1, message, reverse);
}

int Tlog_ActionTo(Node* node, int channel, const Tlog_ACTIONTABLE* table, const Tlog_STOPPOS* stop,
                  const char* message) {
  // The walk is bounded only when the stop block's address is valid; then it ends right after the
  // record at stop->record within that block.
  const bool bounded = stop != nullptr && Node_AddrValid(&stop->block);
  return walk(node, channel, table, nullptr, bounded ? &stop->block : nullptr,
              bounded ? static_cast<int64_t>(stop->record) : -1, message, 0);
}

namespace tlog {

// The walk; in the stop block a stop_record of 0 or more ends it after the
// record at that offset.
int walk(Node* node, int channel, const Tlog_ACTIONTABLE* table, FPool_ITER* start,
         const Node_ADDR* stop, int64_t stop_record, const char* message, int reverse) {
  // Returns 0 when nothing was walked, -1 when reading or opening failed, 1 on an unknown opcode
  // in a table that stops at one, or the first nonzero handler result.
  if (g.root == nullptr || node == nullptr) return 0;
  FPool_ITER it;
  int rc = 0;
  if (channel == Tlog_CHANNEL_LOG || channel == Tlog_CHANNEL_DO_LOG) {
    ZENT_ASSERT(start == nullptr && "Tlog_Action() failed: invalid channel");
    FPool_ANCHOR* anchor =
        anchor_of(runtime(node), channel, "Tlog_Action() failed: invalid channel");
    rc = reverse ? FPool_Last(node, anchor, &it) : FPool_First(node, anchor, &it);
  } else if (channel == 0) {
    ZENT_ASSERT(start != nullptr && "start_iter");
    it = *start;
  } else {
    ZENT_ASSERT(!"Tlog_Action() failed: invalid channel");
  }
  g.dispatched = 0;
  // An empty chain, or a failed positioning, returns before any buffer is opened. g.dispatched has
  // already been reset, so it reads 0 afterwards.
  if (rc != 0 || !Node_AddrValid(&it.addr)) return rc < 0 ? -1 : 0;
  vbuf* buffer = VBUF_OPEN(Vol_PAGESIZE);
  auto* b = static_cast<uint8_t*>(buffer->data);
  int result = 0;
  bool first_block = true;
  for (;;) {
    if (first_block && message != nullptr) debug_log('L', 1, "%s", message);
    first_block = false;
    // At most one page is read; a block's records all lie in that page.
    const uint32_t want = it.addr.size < Vol_PAGESIZE ? it.addr.size : Vol_PAGESIZE;
    const int got = Pool_Read(node, &it.addr, b, want, nullptr);
    if (got < 0) {
      result = -1;
      break;
    }
    const bool last_block =
        stop != nullptr && stop->cluster == it.addr.cluster && stop->offset == it.addr.offset;
    const uint32_t len = static_cast<uint32_t>(got);
    uint32_t off = 0;
    // A block is read backwards by first following next links to its last record, then stepping
    // back by prev from there.
    if (reverse) {
      for (;;) {
        ZENT_ASSERT(len - off >= Tlog_OVERHEAD && "size >= Tlog_OVERHEAD");
        const uint32_t next = le_get32(b + off + 4);
        if (next == 0) break;
        ZENT_ASSERT(next < len - off && "rem_size >= header->size");
        off += next;
      }
    }
    for (;;) {
      ZENT_ASSERT(off <= len && len - off >= Tlog_OVERHEAD && "size >= Tlog_OVERHEAD");
      const Tlog_RECHEAD h = Tlog_DecodeHead(b + off);
      ZENT_ASSERT(h.size <= len - off - Tlog_OVERHEAD && "rem_size >= header->size");
      const Tlog_ACTION* action = find_action(table, h.opcode);
      // Opcodes without an entry are passed over in tables with end set; otherwise the walk stops
      // with 1. An entry with a null handler is also passed over.
      if (action == nullptr && table->end == 0) {
        debug_log('L', 0, "Tlog_Action(node=%s) failed: unknown opcode %u, file %s, line %d",
                  Node_Name(node), h.opcode, __FILE__, __LINE__);
        result = 1;
        break;
      }
      if (action != nullptr && action->handler != nullptr) {
        bool skip = false, failed = false;
        Node* owner = table->ownerless ? nullptr : open_owner(node, h, &skip, &failed);
        if (failed) {
          result = -1;
          break;
        }
        // A replayed record whose owner is gone may still release pages
        // that nothing else frees again.
        const Tlog_ACTION* gone = skip && table == &g_tables[Tlog_TABLE_REDO]
                                      ? find_action(&g_tables[Tlog_TABLE_GONE_REDO], h.opcode)
                                      : nullptr;
        if (!skip || (gone != nullptr && gone->handler != nullptr)) {
          // Set before each call so that a handler can ask Tlog_ActionNode which log it is being
          // replayed from.
          g.action_node = node;
          const Tlog_HANDLER handler = skip ? gone->handler : action->handler;
          const int r = handler(owner != nullptr ? owner : node,
                                h.size > 0 ? b + off + Tlog_OVERHEAD : nullptr, h.size, &it.addr);
          g.dispatched++;
          if (owner != nullptr) VNode_Close(owner);
          if (r != 0) {
            result = r;
            break;
          }
        }
      }
      // A record offset is compared only inside the stop block. For example, with stop_record 36
      // the walk ends after the second record of the earlier 36-byte example.
      if (last_block && stop_record >= 0 && off == static_cast<uint64_t>(stop_record)) break;
      if (reverse) {
        if (h.prev == 0) break;
        ZENT_ASSERT(h.prev <= off && "rem_size >= header->size");
        off -= h.prev;
      } else {
        if (h.next == 0) break;
        off += h.next;
      }
    }
    if (result != 0 || last_block) break;
    const int step = reverse ? FPool_Prev(&it) : FPool_Next(&it);
    // A step result of 1 means the chain has no further block, which ends the walk normally; any
    // other nonzero result is a read failure.
    if (step == 1) break;
    if (step != 0) {
      result = -1;
      break;
    }
  }
  VBuf_Close(buffer);
  return result;
}

}  // namespace tlog

Node* Tlog_ActionNode() { return g.action_node; }
uint32_t Tlog_NumDispatched() { return g.dispatched; }

// --- Context records and freed blocks -----------------------------------------------------------

void Tlog_LinkLogRecord(Node* tx, Node_LOG_REC* entry) {
  // Linking is skipped if the entry is already on a list, so each entry is on at most one
  // transaction's list.
  if (entry->log_node != nullptr) return;
  Runtime* rt = runtime(tx);
  entry->log_node = tx;
  entry->log_prev = nullptr;
  entry->log_next = rt->contexts;
  if (rt->contexts != nullptr) rt->contexts->log_prev = entry;
  // New entries go at the head of a doubly linked list, which free_runtime_lists ends from the
  // head down.
  rt->contexts = entry;
}

void Tlog_UnlinkLogRecord(Node_LOG_REC* entry) {
  if (entry->log_node == nullptr) return;
  // When the transaction's run-time part is already gone, only the neighbours' links are patched;
  // there is no head to move.
  auto it = g_runtimes.find(entry->log_node);
  if (it != g_runtimes.end() && it->second->contexts == entry)
    it->second->contexts = entry->log_next;
  if (entry->log_prev != nullptr) entry->log_prev->log_next = entry->log_next;
  if (entry->log_next != nullptr) entry->log_next->log_prev = entry->log_prev;
  entry->log_prev = entry->log_next = nullptr;
  entry->log_node = nullptr;
}

// Finds node's freed-block list within transaction tx. It returns null when there is no tx, tx has
// no run-time part, or no list has been made yet, and it never creates a run-time part.
Llist* Tlog_FindLogpoolFlist(Node* node, Node* tx) {
  if (tx == nullptr) return nullptr;
  auto it = g_runtimes.find(tx);
  if (it == g_runtimes.end()) return nullptr;
  for (void* p = Llist_First(&it->second->free_items); p != nullptr; p = Llist_Next(p)) {
    auto* item = static_cast<FreeItem*>(p);
    if (item->node == node) return &item->blocks;
  }
  return nullptr;
}

// Returns the existing list for node, or appends a new item with an empty list. Each (node, tx)
// pair therefore gets exactly one list, and it lives until the transaction's lists are freed.
Llist* Tlog_AddLogpoolFlist(Node* node, Node* tx) {
  if (Llist* l = Tlog_FindLogpoolFlist(node, tx)) return l;
  Runtime* rt = runtime(tx);
  auto* item = static_cast<FreeItem*>(Llist_AddItem(&rt->free_items, sizeof(FreeItem)));
  if (item == nullptr) {
    debug_log('V', 0, "Tlog_AddLogpoolFlist(node=%s) failed: heap overflow (%u bytes)",
              Node_Name(tx), static_cast<unsigned>(sizeof(FreeItem)));
    ZENT_ASSERT(!"Tlog_AddLogpoolFlist() failed: heap overflow");
  }
  item->node = node;
  Llist_Init(&item->blocks);
  return &item->blocks;
}
