// node_cluster.cpp - clusters of a node: allocation into the used-cluster
// list, release, pinning in the buffer cache; and the list-page access and
// log-record helpers the item-list files share.
//
// Context: the server thread. A call may suspend its task where the cache
// reads a page or waits for a buffer and where the volume set allocates.
#include <cstdio>

#include "base/debug_log.h"
#include "base/panic.h"
#include "storage/buffer_cache.h"
#include "storage/node_items_page.h"
#include "storage/node_tlog_seams.h"
#include "storage/page_io.h"
#include "storage/tio.h"
#include "storage/volume_set.h"

using namespace nodelist;

namespace {

// A count of 0 stands for the node's cluster size, any other value is used as given, and the
// assertion limits it to 0..Vol_MAXCLUST. For example, with a cluster size of 4, a count of 0
// gives 4 and a count of 3 gives 3.
int cluster_count(const Node* node, int count) {
  ZENT_ASSERT(count >= 0 && count <= Vol_MAXCLUST && "count <= Vol_MAXCLUST");
  return count == 0 ? node->node.cluster_size : count;
}

// Both kinds of list page, a data node's and a log node's, get the BF_MRU hint when they are
// pinned or allocated.
bool list_page_mode(int mode) { return mode == Node_MODE_LIST || mode == Node_MODE_LOG_LIST; }

// Both the writable and the read-only pin come through here; only the caller name in the log
// message differs. Pages are consecutive from start: start 0x100 with count 3 fills vec with
// 0x100, 0x101 and 0x102. When buf_Get fails, vec is left untouched and the result is -1.
int get_cluster(Node* node, uint32_t start, int count, Node_PGVEC* vec, int mode,
                const char* caller) {
  count = cluster_count(node, count);
  char* bufs[Vol_MAXCLUST];
  const uint32_t flags = BF_PIN | (list_page_mode(mode) ? BF_MRU : 0u);
  if (buf_Get(node, start, count, flags, bufs) != 0) {
    debug_log('N', 0, "%s(node=%s) failed on buf_Get(), file %s, line %d", caller, Node_Name(node),
              __FILE__, __LINE__);
    return -1;
  }
  for (int i = 0; i < count; ++i) vec[i] = {start + static_cast<uint32_t>(i), bufs[i]};
  return 0;
}

// A bad header is fatal. The panic message is built in a static 96-byte buffer, so snprintf cuts
// off a long caller name.
void check_header(Node* node, const Node_PGVEC& vec, const char* caller, bool name_node) {
  if (valid_list_page(vec.page, bytes(vec))) return;
  debug_log('N', 0, "%s() failed: invalid page header, page=0x%x", caller, vec.page);
  if (name_node) debug_log('N', 0, "NodeID = %s ", Node_Name(node));
  static char what[96];
  snprintf(what, sizeof what, "%s() failed: file is corrupt", caller);
  panic_assert_failed(what, __FILE__, __LINE__);
}

}  // namespace

// --- Shared helpers -------------------------------------------------------------------

namespace nodelist {

// Besides the type and self-address check, the slot bounds must nest: with first_item 10 and
// last_item 15, num_items may be at most 5, and last_item may not pass Node_ILIST_NUMITEMS.
bool valid_list_page(uint32_t page, const uint8_t* image) {
  const Node_ILIST h = Node_DecodeIlist(image);
  return Vol_CheckHeader(Vol_PAGE_ITEMLIST, page, &h.header) == 0 &&
         h.last_item <= Node_ILIST_NUMITEMS && h.first_item <= h.last_item &&
         h.num_items <= h.last_item - h.first_item;
}

// The page is pinned for writing and its header is checked, a bad one being fatal, before it is
// decoded into p.h. The caller gives it back through release().
ItemPage pin(Node* node, uint32_t page) {
  ItemPage p;
  Node_GetItemPage(node, page, &p.vec);
  p.h = Node_DecodeIlist(p.image());
  return p;
}

ItemPage pin_read(Node* node, uint32_t page) {
  ItemPage p;
  Node_GetItemPageReadOnly(node, page, &p.vec);
  p.h = Node_DecodeIlist(p.image());
  return p;
}

// Unlike pin_read, a failure to pin returns false instead of asserting. A pinned page with a bad
// header is still fatal.
bool try_pin_read(Node* node, uint32_t page, ItemPage* p) {
  if (Node_CacheGetClusterReadOnly(node, page, 1, &p->vec, list_mode(node)) != 0) return false;
  check_header(node, p->vec, "Node_GetItemPageReadOnly", true);
  p->h = Node_DecodeIlist(p->image());
  return true;
}

// A changed page has store() applied before it is released dirty. An unchanged one is simply
// unpinned.
void release(Node* node, ItemPage* p, bool changed) {
  if (changed) {
    p->store();
    Node_ReleaseClusterDirty(node, 1, &p->vec);
  } else {
    Node_ReleaseCluster(node, 1, &p->vec);
  }
}

void record(Node* node, NodeList_LOG* ctx, int opcode, const void* data, size_t size,
            const char* what) {
  // A null context means the change goes unrecorded. A record the log refuses stops the process
  // with the caller's message.
  if (ctx == nullptr) return;
  if (NodeLog_AddToTagRecord(ctx->tag, node, opcode, data, size) != 0)
    panic_assert_failed(what, __FILE__, __LINE__);
}

// The page count and the op are narrowed to 16 bits in the encoded record.
void record_cluster(Node* node, NodeList_LOG* ctx, uint32_t first_page, uint32_t count, int op,
                    const char* what) {
  uint8_t rec[Node_CLUSTER_REC_SIZE];
  Node_EncodeClusterRec({first_page, static_cast<uint16_t>(count), static_cast<uint16_t>(op)}, rec);
  record(node, ctx, Node_OP_CLUSTER, rec, sizeof rec, what);
}

}  // namespace nodelist

// Log nodes are skipped. Every other call opens its own root log context, writes a single one-page
// cluster record and flushes it at once. A failed init, add or flush is only logged at debug
// level; the caller gets no error. The context is released only when its init succeeded.
void Node_RecordChainedPage(Node* node, uint32_t page, int op) {
  if (Node_TestFlag(Node_LOGNODE, node)) return;
  NodeList_LOG ctx;
  bool logged = NodeList_InitRootLog(NodeList_ID_POOL_FLIST, &ctx) == 0;
  if (logged) {
    uint8_t rec[Node_CLUSTER_REC_SIZE];
    Node_EncodeClusterRec({page, 1, static_cast<uint16_t>(op)}, rec);
    logged = NodeLog_AddToTagRecord(ctx.tag, node, Node_OP_CLUSTER, rec, sizeof rec) == 0 &&
             NodeList_FlushLog(&ctx) == 0;
    NodeList_ReleaseLog(&ctx);
  }
  if (!logged) debug_log('N', 0, "page 0x%x of node %s is not logged", page, Node_Name(node));
}

// --- Clusters -----------------------------------------------------------------------------

namespace {

// The used list's changes are logged as the used list's, whatever list the
// caller's context names for its own changes (a record file's put logs its
// free list in the same context): replayed under another list's head they
// would be lost.
class AsUsedList {
 public:
  // The constructor saves the context's current op, or 0 for a null context, and switches it to
  // the used list. The destructor restores the saved op when the scope ends.
  explicit AsUsedList(NodeList_LOG* ctx) : ctx_(ctx), saved_(ctx != nullptr ? ctx->op : 0) {
    NodeList_SetOp(NodeList_ID_ULIST, ctx_);
  }
  ~AsUsedList() { NodeList_SetOp(saved_, ctx_); }
  AsUsedList(const AsUsedList&) = delete;
  AsUsedList& operator=(const AsUsedList&) = delete;

 private:
  NodeList_LOG* ctx_;
  uint32_t saved_;
};

}  // namespace

// Pages are allocated and pinned first, then entered in the used-cluster list, and recorded last.
// When buf_Alloc fails, vec is untouched and nothing is recorded.
int Node_AllocCluster(Node* node, int count, Node_PGVEC* vec, int mode, NodeList_LOG* ctx) {
  count = cluster_count(node, count);
  char* bufs[Vol_MAXCLUST];
  uint32_t start = 0;
  if (buf_Alloc(node, count, &start, bufs) != 0) return -1;
  // A clear mask of 0 adds the MRU hint while the buffers stay pinned for the caller.
  if (list_page_mode(mode)) buf_PutVector(count, bufs, BF_MRU, 0);
  for (int i = 0; i < count; ++i) vec[i] = {start + static_cast<uint32_t>(i), bufs[i]};
  if (!Node_TestFlag(Node_NO_ULIST, node)) {
    // Listed before it is recorded: a cluster that cannot be listed is
    // given back whole, and no record names pages that are free again.
    int head_dirty = 0;
    const Node_ITEM item{start, static_cast<uint32_t>(count)};
    AsUsedList as_ulist(ctx);
    if (Node_AddItem(node, &node->node.ulist, &item, &head_dirty, nullptr, ctx) != 0) {
      buf_FreePage(node, start, count);
      // Emptying vec leaves the caller no pointers into the buffers of the freed pages.
      for (int i = 0; i < count; ++i) vec[i] = Node_PGVEC{};
      return -1;
    }
    // The list head lives in the node descriptor, so a changed head dirties the node.
    if (head_dirty) Node_SetDirty(node);
  }
  record_cluster(node, ctx, start, static_cast<uint32_t>(count), Node_CLUSTER_ALLOC,
                 "Node_AllocCluster() failed on Tlog_AddToTagRecord()");
  return 0;
}

// Node_DeleteItem fills item->count with the cluster's page count, and that count goes into the
// release record. The assertion makes a start page missing from the list fatal, since
// Node_DeleteItem returns 1 for it.
void Node_FreeCluster(Node* node, uint32_t start_page, Node_ITEM* item, NodeList_LOG* ctx) {
  ZENT_ASSERT(!Node_TestFlag(Node_NO_ULIST, node) && "!Node_TestFlag(Node_NO_ULIST, node)");
  int node_dirty = 0;
  item->id = start_page;
  item->count = 0;
  AsUsedList as_ulist(ctx);
  const int rc = Node_DeleteItem(node, &node->node.ulist, item, &node_dirty, ctx);
  ZENT_ASSERT(rc == 0 && "!Node_DeleteItem(node, &node->node.ulist, item, &node_dirty, rec)");
  if (node_dirty) Node_SetDirty(node);
  record_cluster(node, ctx, start_page, item->count, Node_CLUSTER_FREE,
                 "Node_FreeCluster() failed on Tlog_AddToTagRecord()");
}

// The number of pages freed is the count the list held for the cluster, not the node's cluster
// size.
void Node_DeleteCluster(Node* node, uint32_t start_page, NodeList_LOG* ctx) {
  Node_ITEM item;
  Node_FreeCluster(node, start_page, &item, ctx);
  buf_FreePage(node, start_page, static_cast<int>(item.count));
}

// The release is recorded before the pages are freed. A count of 0 frees the node's cluster size.
void Node_FreeClusterPages(Node* node, uint32_t start_page, int count, NodeList_LOG* ctx) {
  ZENT_ASSERT(Node_TestFlag(Node_NO_ULIST, node) && "Node_TestFlag(Node_NO_ULIST, node)");
  count = cluster_count(node, count);
  record_cluster(node, ctx, start_page, static_cast<uint32_t>(count), Node_CLUSTER_FREE,
                 "Node_FreeClusterPages() failed on Tlog_AddToTagRecord()");
  buf_FreePage(node, start_page, count);
}

int Node_CacheGetCluster(Node* node, uint32_t start_page, int count, Node_PGVEC* vec, int mode) {
  return get_cluster(node, start_page, count, vec, mode, "Node_CacheGetCluster");
}

int Node_CacheGetClusterReadOnly(Node* node, uint32_t start_page, int count, Node_PGVEC* vec,
                                 int mode) {
  return get_cluster(node, start_page, count, vec, mode, "Node_CacheGetClusterReadOnly");
}

// This simply forwards; the result and the flags are the same as Node_CacheGetCluster's.
int Node_GetCluster(Node* node, uint32_t start_page, int count, Node_PGVEC* vec, int mode) {
  return Node_CacheGetCluster(node, start_page, count, vec, mode);
}

int Node_GetClusterReadOnly(Node* node, uint32_t start_page, int count, Node_PGVEC* vec, int mode) {
  return Node_CacheGetClusterReadOnly(node, start_page, count, vec, mode);
}

namespace {
// BF_PIN is cleared on each of the count buffers while the bits in set are added.
void put_cluster(Node* node, int count, Node_PGVEC* vec, uint32_t set) {
  count = cluster_count(node, count);
  char* bufs[Vol_MAXCLUST];
  for (int i = 0; i < count; ++i) bufs[i] = vec[i].buf;
  buf_PutVector(count, bufs, set, BF_PIN);
}
}  // namespace

void Node_ReleaseCluster(Node* node, int count, Node_PGVEC* vec) {
  put_cluster(node, count, vec, 0);
}

void Node_ReleaseClusterDirty(Node* node, int count, Node_PGVEC* vec) {
  // Changed pages of a node flagged Node_SYSPOOL also get BF_WRITE_NOW. Other nodes' changed pages
  // are only marked dirty.
  put_cluster(node, count, vec, BF_DIRTY | (Node_TestFlag(Node_SYSPOOL, node) ? BF_WRITE_NOW : 0u));
}

void Node_SyncPage(Node* node, uint32_t page, int count) { buf_Sync_page(node, page, count); }
// Only the volume holding the first page is flushed after the cached pages are written.
void Node_SyncPageDurably(Node* node, uint32_t page, int count) {
  buf_Sync_page(node, page, count);
  Vol_SyncFile(Vol_VolumeOf(page), Vol_TIO_SYNC);
}
void Node_FreePages(Node* node, uint32_t page, int count) { buf_FreePage(node, page, count); }
void Node_FreePagesDelayed(Node* node, uint32_t page, int count) {
  buf_FreePageDelayed(node, page, count);
}

// --- List pages ----------------------------------------------------------------------------

void Node_GetItemPage(Node* node, uint32_t page, Node_PGVEC* vec) {
  // A failure to pin is an assertion here, and the header check does not name the node. The
  // read-only variant below does name it.
  if (Node_CacheGetCluster(node, page, 1, vec, list_mode(node)) != 0)
    ZENT_ASSERT(!"Node_GetItemPage() failed on Node_CacheGetCluster()");
  check_header(node, *vec, "Node_GetItemPage", false);
}

void Node_GetItemPageReadOnly(Node* node, uint32_t page, Node_PGVEC* vec) {
  if (Node_CacheGetClusterReadOnly(node, page, 1, vec, list_mode(node)) != 0)
    ZENT_ASSERT(!"Node_GetItemPageReadOnly() failed on Node_CacheGetClusterReadOnly()");
  check_header(node, *vec, "Node_GetItemPageReadOnly", true);
}
