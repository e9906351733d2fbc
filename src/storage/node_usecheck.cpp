// node_usecheck.cpp - the volume free lists checked against what the data
// nodes name (node_usecheck.h). List pages are read through the cache (the
// replay's latest) but not through its checked readers, which would stop
// the server at a damaged one.
#include "storage/node_usecheck.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/debug_log.h"
#include "storage/node.h"
#include "storage/node_cluster.h"
#include "storage/node_flist.h"
#include "storage/node_format.h"
#include "storage/node_items_page.h"
#include "storage/node_pool_services.h"
#include "storage/node_state.h"
#include "storage/pool_format.h"
#include "storage/volume_set.h"

namespace {

// Resolves the page's volume, then the free-list page and bit for its page number. A page whose
// volume or free-list entry cannot be found counts as not free, so claim leaves it alone.
bool page_free(uint32_t page) {
  const VOLUME* v = Vol_VolumeOf(page);
  uint32_t bit = 0;
  const Vol_FLMEM* fl = v != nullptr ? Vol_FlistFor(v, PAGE_NUMBER(page), &bit) : nullptr;
  return fl != nullptr && Vol_FlistIsFree(fl, bit) != 0;
}

// Marks the page used only while the free list says it is free. A page named twice is therefore
// counted once in *marked, because the second time it is already used.
void claim(Node* node, uint32_t page, uint32_t* marked) {
  if (!page_free(page)) return;
  debug_log('N', 0,
            "NOTE: page 0x%x of node %s is marked free in the volume free list - marked used", page,
            Node_Name(node));
  Vol_MarkPageUsed(page, 1);
  ++*marked;
}

// Always returns 0, so Node_VisitById goes on to the next node even after this node's list proved
// damaged. The seen set turns a list that loops back on itself into damage instead of an endless
// walk.
int check_node(Node* node, void* context) {
  auto* marked = static_cast<uint32_t*>(context);
  if (Node_TestFlag(Node_NO_ULIST, node)) return 0;
  std::unordered_set<uint32_t> seen;
  for (uint32_t page = node->node.ulist.head; page != 0;) {
    Node_PGVEC v;
    if (!Node_PageInSet(page) || !seen.insert(page).second ||
        Node_CacheGetClusterReadOnly(node, page, 1, &v, Node_MODE_LIST) != 0) {
      debug_log('N', 0, "Node_CheckUsedPages(node=%s): used-cluster list damaged at page 0x%x",
                Node_Name(node), page);
      return 0;
    }
    // The header is decoded before the cluster is released, so h.next_page can still be read after
    // Node_ReleaseCluster.
    const auto* image = reinterpret_cast<const uint8_t*>(v.buf);
    const bool valid = nodelist::valid_list_page(page, image);
    const Node_ILIST h = Node_DecodeIlist(image);
    if (valid) {
      claim(node, page, marked);
      for (uint32_t i = h.first_item; i < h.last_item; ++i) {
        const Node_ITEM item = Node_GetItem(image, static_cast<int>(i));
        // Items with id 0, or with a count outside 1..Vol_MAXCLUST, are skipped. Inside a good
        // item, each page outside the set is skipped on its own.
        if (item.id == 0 || item.count < 1 || item.count > Vol_MAXCLUST) continue;
        for (uint32_t k = 0; k < item.count; ++k)
          if (Node_PageInSet(item.id + k)) claim(node, item.id + k, marked);
      }
    }
    // Released before the validity test, so the early return does not keep the cluster held.
    Node_ReleaseCluster(node, 1, &v);
    if (!valid) {
      debug_log('N', 0, "Node_CheckUsedPages(node=%s): used-cluster list damaged at page 0x%x",
                Node_Name(node), page);
      return 0;
    }
    page = h.next_page;
  }
  return 0;
}

}  // namespace

// Visits every node from id 0 and sums the pages claim re-marked. It returns -1 only when the
// visit itself fails; a damaged list is logged, not returned.
int Node_CheckUsedPages() {
  uint32_t marked = 0;
  if (Node_VisitById(0, check_node, &marked) != 0) return -1;
  if (marked != 0)
    debug_log('N', 0, "NOTE: %u page(s) the nodes use were marked free in the volume free list",
              marked);
  return 0;
}

// --- Pages nothing names (recovery) ------------------------------------------------------

namespace {

// Keyed by node type, filled by Node_SetMetaListsFn and read by claim_node.
std::map<uint16_t, Node_MetaListsFn> g_meta_lists;

// The pages of the DATA and TEMP volumes the recovered structures name, a
// bit a page. Partial once a structure could not be read whole or a node's
// pages are not all known: then nothing may be freed.
class Claims {
 public:
  // One bitmap per counted volume, holding curr_size bits rounded up to whole 64-bit words; for
  // example, curr_size 130 gives 3 words. An uncounted volume keeps an empty vector, so claim
  // ignores its pages and claimed reports them as not held.
  Claims() {
    const VOLUME* table = Vol_GetRootVol();
    bits_.resize(static_cast<size_t>(Vol_NumVolumes()));
    for (int id = 0; id < Vol_NumVolumes(); ++id)
      if (counted(&table[id]))
        bits_[static_cast<size_t>(id)].assign((table[id].curr_size + 63) / 64, 0);
  }
  // LOG volumes are rebuilt, not counted.
  static bool counted(const VOLUME* v) { return v->fhandle != nullptr && v->type != VolType_LOG; }

  // A count outside 1..Vol_MAXCLUST means the item cannot be trusted, so the result is partial. A
  // page outside the set also makes it partial, but the pages after it are still marked. A page
  // number past curr_size is dropped without any notice.
  void claim(uint32_t first, uint32_t count = 1) {
    if (count < 1 || count > static_cast<uint32_t>(Vol_MAXCLUST)) {
      partial = true;
      return;
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t page = first + k;
      if (!Node_PageInSet(page)) {
        partial = true;
        continue;
      }
      // PAGE_VOLID indexes bits_ directly. This is only reached after Node_PageInSet has accepted
      // the page.
      std::vector<uint64_t>& b = bits_[PAGE_VOLID(page)];
      const uint32_t n = PAGE_NUMBER(page);
      if (n / 64 < b.size()) b[n / 64] |= uint64_t{1} << (n % 64);
    }
  }
  bool claimed(uint32_t volume_id, uint32_t n) const {
    const std::vector<uint64_t>& b = bits_[volume_id];
    return n / 64 < b.size() && ((b[n / 64] >> (n % 64)) & 1u) != 0;
  }

  bool partial = false;

 private:
  std::vector<std::vector<uint64_t>> bits_;
};

void note_damage(Node* node, const char* what, uint32_t page) {
  debug_log('L', 1, "volume recovery: node %s: %s unreadable at page 0x%x, no page is freed",
            Node_Name(node), what, page);
}

// An item list's pages, and with items the clusters on them.
void claim_item_list(Node* node, uint32_t head, bool items, const char* what, Claims* c) {
  // With items false, only the list pages themselves are claimed. The meta-data lists use that,
  // because their items are not page numbers.
  std::unordered_set<uint32_t> seen;
  for (uint32_t page = head; page != 0;) {
    Node_PGVEC v;
    if (!Node_PageInSet(page) || !seen.insert(page).second ||
        Node_CacheGetClusterReadOnly(node, page, 1, &v, Node_MODE_LIST) != 0) {
      note_damage(node, what, page);
      c->partial = true;
      return;
    }
    const auto* image = reinterpret_cast<const uint8_t*>(v.buf);
    const bool valid = nodelist::valid_list_page(page, image);
    const Node_ILIST h = Node_DecodeIlist(image);
    if (valid) {
      c->claim(page);
      for (uint32_t i = h.first_item; items && i < h.last_item; ++i) {
        const Node_ITEM item = Node_GetItem(image, static_cast<int>(i));
        // Unlike check_node, the count is passed on unchecked. Claims::claim turns a bad count
        // into partial, so nothing is freed.
        if (item.id != 0) c->claim(item.id, item.count);
      }
    }
    Node_ReleaseCluster(node, 1, &v);
    if (!valid) {
      note_damage(node, what, page);
      c->partial = true;
      return;
    }
    page = h.next_page;
  }
}

// Each page's header must pass Vol_CheckHeader as a node free-list page before it is claimed. A
// page that fails, a repeated page, or a page that cannot be read makes the result partial.
void claim_pool_free_list(Node* node, Claims* c) {
  std::unordered_set<uint32_t> seen;
  for (uint32_t page = node->node.flist.head; page != 0;) {
    Node_PGVEC v;
    if (!Node_PageInSet(page) || !seen.insert(page).second ||
        Node_CacheGetClusterReadOnly(node, page, 1, &v, Node_MODE_LIST) != 0) {
      note_damage(node, "pool free list", page);
      c->partial = true;
      return;
    }
    const auto* image = reinterpret_cast<const uint8_t*>(v.buf);
    const Node_FLIST h = Node_DecodeFlist(image);
    const bool valid = Vol_CheckHeader(Vol_PAGE_NODE_FLIST, page, &h.header) == 0;
    Node_ReleaseCluster(node, 1, &v);
    if (!valid) {
      note_damage(node, "pool free list", page);
      c->partial = true;
      return;
    }
    c->claim(page);
    page = h.next_page;
  }
}

// The item lists node's meta data head, through its type's function.
void claim_meta_lists(Node* node, Node_MetaListsFn fn, Claims* c) {
  const uint32_t size = node->node.meta_addr.size;
  // A node without a valid meta-data address has no extra lists, and that is not damage.
  if (!Node_AddrValid(&node->node.meta_addr)) return;
  std::vector<uint8_t> meta(size);
  // The in-memory copy is used when it exists. Otherwise the read must return exactly size bytes.
  if (node->meta_data != nullptr) {
    std::copy(node->meta_data, node->meta_data + size, meta.begin());
  } else if (NodePool_ReadMetaDefensive(&node->node.meta_addr, meta.data(), size, 0) !=
             static_cast<int>(size)) {
    note_damage(node, "meta data", node->node.meta_addr.cluster);
    c->partial = true;
    return;
  }
  Node_IHEAD heads[4];
  // fn may report at most 4 heads. A negative result means the meta data did not read as the
  // type's own.
  const int n = fn(meta.data(), size, heads, 4);
  if (n < 0) {
    note_damage(node, "meta data", node->node.meta_addr.cluster);
    c->partial = true;
    return;
  }
  // Stops at the first damaged list. Once the result is partial, nothing more is needed.
  for (int i = 0; i < n && !c->partial; ++i)
    claim_item_list(node, heads[i].head, false, "list of its meta data", c);
}

int claim_node(Node* node, void* context) {
  auto* c = static_cast<Claims*>(context);
  // Once the result is partial, nothing will be freed, so the remaining nodes are passed over
  // cheaply.
  if (c->partial) return 0;
  const bool pool = Node_TestFlag(Node_POOLNODE, node) || node->node.node_id == SysPool_NODEID;
  if (Node_TestFlag(Node_NO_ULIST, node)) {
    debug_log('L', 1, "volume recovery: node %s keeps its pages in a chain, no page is freed",
              Node_Name(node));
    c->partial = true;
    return 0;
  }
  claim_item_list(node, node->node.ulist.head, true, "used-cluster list", c);
  const uint16_t type = Node_GetType(node);
  if (pool) {
    claim_pool_free_list(node, c);
  } else if (const auto it = g_meta_lists.find(type); it != g_meta_lists.end()) {
    claim_meta_lists(node, it->second, c);
  } else if (type != NodeType_BT && type != 0) {
    // A kind whose pages may lie outside its used-cluster list.
    debug_log('L', 1,
              "volume recovery: node %s is of a type whose pages are not known, no page "
              "is freed",
              Node_Name(node));
    c->partial = true;
  }
  return 0;
}

// Claims every counted volume's free-list pages and the data root's node pages. The descriptor
// pages are instead kept by free_unclaimed itself.
void claim_fixed_pages(Claims* c) {
  const VOLUME* table = Vol_GetRootVol();
  for (int id = 0; id < Vol_NumVolumes(); ++id) {
    if (!Claims::counted(&table[id])) continue;
    for (const Vol_FLMEM* fl = table[id].flmem_head; fl != nullptr; fl = fl->next)
      c->claim(fl->page);
  }
  const nodes::NodeLayer& layer = nodes::g;
  for (const Node_MEMPAGE* mp = layer.data_root != nullptr ? layer.data_root->page_head : nullptr;
       mp != nullptr; mp = mp->next)
    c->claim(mp->page);
}

// Frees the pages of v marked in use that c does not hold; the count.
uint32_t free_unclaimed(const VOLUME* v, const Claims& c) {
  // Adjacent page numbers are merged into one run. For example, unclaimed pages 10, 11, 12 and 14
  // give runs (10,3) and (14,1), which means two log lines.
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // first page number, count
  uint32_t base = 0;
  // Each free-list page covers Vol_FLIST_NUMITEMS pages in 32-bit words. A clear bit in a word
  // means in use, hence the complement. Words and bits past curr_size are not looked at.
  for (const Vol_FLMEM* fl = v->flmem_head; fl != nullptr && base < v->curr_size;
       fl = fl->next, base += Vol_FLIST_NUMITEMS) {
    for (int w = 0; w < Vol_FLIST_SIZE; ++w) {
      const uint32_t p0 = base + 32u * static_cast<uint32_t>(w);
      if (p0 >= v->curr_size) break;
      const uint32_t used = ~Vol_FlistWord(fl, w);
      for (uint32_t b = 0; used != 0 && b < 32; ++b) {
        const uint32_t n = p0 + b;
        if (((used >> b) & 1u) == 0 || n >= v->curr_size || n == Vol_DESC_PAGE ||
            n == Vol_DESC_COPY_PAGE || c.claimed(v->volume_id, n))
          continue;
        if (!runs.empty() && runs.back().first + runs.back().second == n)
          ++runs.back().second;
        else
          runs.emplace_back(n, 1);
      }
    }
  }
  // Pages are freed only after the whole scan, so the free list is not changed while it is still
  // being read.
  uint32_t freed = 0;
  for (const auto& [first, count] : runs) {
    debug_log('L', 1,
              "volume recovery: page(s) 0x%x to 0x%x (%u) in use but named by nothing, "
              "freed",
              Vol_PageAddr(v->volume_id, first), Vol_PageAddr(v->volume_id, first + count - 1),
              count);
    for (uint32_t k = 0; k < count; ++k) Vol_FreePage(Vol_PageAddr(v->volume_id, first + k), 1);
    freed += count;
  }
  return freed;
}

}  // namespace

// A null fn removes the type's entry. A second registration for the same type replaces the first.
void Node_SetMetaListsFn(uint16_t node_type, Node_MetaListsFn fn) {
  if (fn == nullptr)
    g_meta_lists.erase(node_type);
  else
    g_meta_lists[node_type] = fn;
}

// Claims in this order: fixed pages, pending frees, then every node. If anything made the result
// partial, nothing is freed and 0 is returned. Returns 0 at once when there is no root volume, or
// while pages are redirected.
uint32_t Node_RecoverUnclaimedPages() {
  if (Vol_GetRootVol() == nullptr || Vol_IsRedirected()) return 0;
  Claims c;
  claim_fixed_pages(&c);
  // A free still waiting frees its pages once: they are not this one's.
  Vol_VisitPendingFrees(
      [](uint32_t page, uint32_t count, void* ctx) {
        // Claimed one page at a time, so a pending run longer than Vol_MAXCLUST is not mistaken
        // for a bad count.
        for (uint32_t k = 0; k < count; ++k) static_cast<Claims*>(ctx)->claim(page + k);
      },
      &c);
  // A failed visit is treated like a structure that could not be read whole.
  if (Node_VisitById(0, claim_node, &c) != 0) c.partial = true;
  if (c.partial) return 0;
  uint32_t freed = 0;
  const VOLUME* table = Vol_GetRootVol();
  for (int id = 0; id < Vol_NumVolumes(); ++id)
    if (Claims::counted(&table[id])) freed += free_unclaimed(&table[id], c);
  if (freed != 0)
    debug_log('L', 1, "volume recovery: %u page(s) in use that nothing named were freed", freed);
  return freed;
}

// Marks pages used without first checking the free list, under the node's meta lock. The guard
// allows at most num_pages + 1 list pages; for example, num_pages 3 allows 4, which ends a looping
// list.
int Node_RecoverUsedPages(Node* node) {
  debug_log('L', 3, "Node_RecoverUsedPages(node=%s)", Node_Name(node));
  Node_MetaLock(node, __FILE__, __LINE__);
  uint32_t guard = 0;
  for (uint32_t page = node->node.ulist.head; page != 0 && guard <= node->node.ulist.num_pages;
       ++guard) {
    nodelist::ItemPage p = nodelist::pin_read(node, page);
    Vol_MarkPageUsed(page, 1);
    for (uint32_t i = p.h.first_item; i < p.h.last_item; ++i) {
      const Node_ITEM item = p.item(i);
      if (item.id != 0 && item.count >= 1 && item.count <= Vol_MAXCLUST)
        Vol_MarkPageUsed(item.id, static_cast<int>(item.count));
    }
    // The next page is taken before the release, while the pinned page is still valid.
    page = p.h.next_page;
    nodelist::release(node, &p, false);
  }
  for (uint32_t page = node->node.flist.head; page != 0;) {
    Node_PGVEC v;
    Node_GetFlistPageReadOnly(node, page, &v);
    Vol_MarkPageUsed(page, 1);
    // The link is saved before the cluster is released.
    const uint32_t next = Node_DecodeFlist(reinterpret_cast<const uint8_t*>(v.buf)).next_page;
    Node_ReleaseCluster(node, 1, &v);
    page = next;
  }
  Node_MetaUnlock(node);
  return 0;
}
