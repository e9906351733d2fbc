// space_info.cpp - the environment dump's printing (see space_info.h).
//
// Context: the dump tool's only thread; the set is read-only and the node
// layer inspects: nodes are opened for their meta data without first-open
// work, pool clusters and free-list pages are read straight from the
// files. Sizes are computed in 64 bits (a volume may hold 2^24 pages).
#include "tools/space_info.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "storage/fixrec.h"
#include "storage/node.h"
#include "storage/node_cluster.h"
#include "storage/pool_format.h"
#include "storage/volume_set.h"
#include "tools/volume_text.h"

namespace {

// The product is formed in uint64_t before the conversion, so it is exact in integer arithmetic
// before it becomes a double for the %.0f byte figures of SpaceInfo_PrintVolume.
double bytes(uint64_t pages) { return static_cast<double>(pages * Vol_PAGESIZE); }

// --- Node tables ---------------------------------------------------------------------

constexpr int kMaxWalk = 1 << 24;  // more pages than any set holds: a list that loops

// One table row's computed columns. recused and size stay "-" unless the node is a fixed-record
// file or a walked pool; facts_of always fills clused and alloc, and builds pages as a sum.
struct NodeFacts {
  std::string recused = "-";
  std::string size = "-";
  std::string clused;
  uint32_t pages = 0;
  std::string alloc;
};

// Free-list pages of a pool, followed from the file.
uint32_t pool_flist_pages(const Node* node) {
  // Counts pages as it reads them. The walk ends at a zero link, at a page seen before, at
  // kMaxWalk or at the first unreadable page, so a list 5 -> 9 -> 5 yields 2, and a failed read of
  // the head yields 0.
  uint32_t n = 0;
  std::unordered_set<uint32_t> seen;
  std::vector<uint8_t> page(Vol_PAGESIZE);
  for (uint32_t p = node->node.flist.head; p != 0 && seen.insert(p).second && n < kMaxWalk;) {
    if (Vol_ReadPage(p, page.data(), Vol_PAGESIZE) != 0) break;
    ++n;
    p = Node_DecodeFlist(page.data()).next_page;
  }
  return n;
}

// Blocks in use in the cluster at start of count pages.
uint32_t pool_cluster_elements(uint32_t start, uint32_t count) {
  // The whole cluster is read into one contiguous buffer so a block chain can cross page
  // boundaries. If any page fails to read, the cluster counts as holding no blocks in use.
  std::vector<uint8_t> buf(static_cast<size_t>(count) * Vol_PAGESIZE);
  for (uint32_t i = 0; i < count; ++i)
    if (Vol_ReadPage(start + i, buf.data() + static_cast<size_t>(i) * Vol_PAGESIZE, Vol_PAGESIZE) !=
        0)
      return 0;
  uint32_t used = 0;
  // Blocks start after the cluster head, and each header's next is an offset added to the current
  // position. The walk stops at a next of 0, or when a full header would no longer fit in the
  // buffer.
  for (size_t off = Pool_CLUSTER_HEAD_SIZE; off + Pool_HEADER_SIZE <= buf.size();) {
    const Pool_HEADER h = Pool_DecodeHeader(buf.data() + off);
    if (Pool_TestFlag(Pool_BLOCKUSED, &h)) ++used;
    if (h.next == 0) break;
    off += h.next;
  }
  return used;
}

// The clusters of the used-cluster list: their number, pages, and (pools)
// the blocks in use.
void walk_clusters(Node* node, bool pool, uint32_t* clusters, uint32_t* pages, uint32_t* elements) {
  *clusters = *pages = *elements = 0;
  // Counting stops when the iterator returns nonzero or after kMaxWalk clusters, which bounds a
  // used-cluster list that loops; the counts gathered up to then stay in the outputs.
  Node_ITER it;
  uint32_t start = 0, count = 0;
  for (int rc = Node_FirstCluster(node, &start, &count, &it); rc == 0 && *clusters < kMaxWalk;
       rc = Node_NextCluster(node, &start, &count, &it)) {
    ++*clusters;
    *pages += count;
    if (pool) *elements += pool_cluster_elements(start, count);
  }
}

// Node 1 is labelled after the table it is printed in, and node 2 gets its LogRoot name only in
// the log table; every other id prints as its number.
std::string node_label(const Node* node, bool log) {
  const uint32_t id = Node_GetId(node);
  if (id == SysPool_NODEID) return log ? "LogPool 1" : "SysPool 1";
  if (log && id == 2) return "LogRoot 2";
  return std::to_string(id);
}

// A nonzero type is two characters packed high byte first, so 0x4142 prints as AB. Type 0 prints
// "pool" for a pool node and "-" otherwise.
std::string type_text(const Node* node) {
  const uint16_t t = Node_GetType(node);
  if (t == 0) return Node_TestFlag(Node_POOLNODE, node) ? "pool" : "-";
  return std::string(1, static_cast<char>(t >> 8)) + static_cast<char>(t & 0xff);
}

// Standard output is flushed first so the table lines already printed come before these error
// lines when both streams reach one place.
void open_failed(const std::string& label) {
  fflush(stdout);
  fprintf(stderr, "Unable to open node %s\n", label.c_str());
  fprintf(stderr, "Failure code: %s\n", error_text());
}

// What a visit returns for a node that failed (its lines printed), apart
// from -1: the root itself could not be set up.
constexpr int kNodeFailed = -2;

// Prints the open failure under the label the row would have had, and returns kNodeFailed, which
// visit_result folds into -1.
int node_failed(const Node* node, bool log) {
  open_failed(node_label(node, log));
  return kNodeFailed;
}

// Node_VisitById's result: a root that could not be set up has a damaged
// node page chain, named after the root's first node.
int visit_result(int rc, bool log) {
  // Only -1 prints a message here. kNodeFailed, whose lines were already printed, and any other
  // nonzero code map to -1 silently, so callers see just 0 or -1.
  if (rc == -1) open_failed(log ? "LogPool 1" : "SysPool 1");
  return rc == 0 ? 0 : -1;
}

// Opens the node, gathers its columns and closes it again; on an open failure nothing is filled
// and kNodeFailed comes back. A pool flag together with Node_NO_ULIST is treated as a plain node,
// so its blocks are not counted.
int facts_of(Node* node, bool log, NodeFacts* f) {
  if (Node_Open(node) != 0) return node_failed(node, log);
  const bool pool = Node_TestFlag(Node_POOLNODE, node) && !Node_TestFlag(Node_NO_ULIST, node);
  uint32_t clusters = 0, cluster_pages = 0, elements = 0;
  walk_clusters(node, pool, &clusters, &cluster_pages, &elements);
  const Node_IHEAD& ulist = node->node.ulist;
  // PgTotal starts as the used-cluster pages plus the item list's pages. A fixed-record file then
  // adds its record free list, and a pool adds its free-list pages.
  f->pages = cluster_pages + ulist.num_pages;
  if (Node_GetType(node) == NodeType_FR) {
    const FixRec_META m = FixRec_GetMetaCopy(node);
    f->recused = std::to_string(m.num_records);
    // Shows slot_size minus one, with 0 kept from wrapping when slot_size is 0; a slot_size of 33
    // shows as 32.
    f->size = std::to_string(m.slot_size > 0 ? m.slot_size - 1 : 0);
    f->pages += m.free_list.num_pages;
  }
  if (pool) {
    // For a pool, RecUsed is the count of blocks in use, replacing any fixed-record figure, and
    // ClUsed is clusters/pages, so 3 clusters of 8 pages show as 3/24.
    f->recused = std::to_string(elements);
    f->clused = std::to_string(clusters) + "/" + std::to_string(cluster_pages);
    f->pages += pool_flist_pages(node);
  } else {
    // A non-pool shows the items in use over the item list's capacity: 2 list pages holding 5
    // items give 5 over 2 times Node_ILIST_NUMITEMS.
    f->clused = std::to_string(Node_CountItems(node, &ulist)) + "/" +
                std::to_string(ulist.num_pages * static_cast<uint32_t>(Node_ILIST_NUMITEMS));
  }
  // Nodes take their clusters from one allocation map: the standard one
  // (DATA volumes), or the log one for nodes of the log root.
  f->alloc = log ? "log" : "std";
  Node_Close(node);
  return 0;
}

struct TableContext {
  bool log;
};

// The visit callback for one row. A failure from facts_of, whose lines are already printed, is
// returned as it is, and no row is printed for that node.
int print_row(Node* node, void* context) {
  const bool log = static_cast<TableContext*>(context)->log;
  NodeFacts f;
  if (int rc = facts_of(node, log, &f); rc != 0) return rc;
  std::string flags;
  // S and L can both appear; a node with neither shows "-".
  if (Node_TestFlag(Node_SYSNODE, node)) flags += "S";
  if (Node_TestFlag(Node_LOGNODE, node)) flags += "L";
  if (flags.empty()) flags = "-";
  // The meta data address prints as cluster:offset in hex, zero-padded to 8 and 4 digits; each
  // precision cuts its string column to the column width.
  printf("%9.9s %-4.4s %-4.4s %08x:%04x %10.10s %4.4s %12.12s %10u %5.5s\n",
         node_label(node, log).c_str(), type_text(node).c_str(), flags.c_str(),
         node->node.meta_addr.cluster, node->node.meta_addr.offset, f.recused.c_str(),
         f.size.c_str(), f.clused.c_str(), f.pages, f.alloc.c_str());
  return 0;
}

// Prints the heading, the rule and one row per node of the chosen root, then a blank line even
// when the visit failed. The result is 0 or -1 from visit_result.
int print_table(bool log) {
  printf("%-7.7sID Type Flag      MetaData    RecUsed Size       ClUsed    PgTotal Alloc\n",
         log ? "log:" : "nodes:");
  printf("%s\n", std::string(79, '-').c_str());
  TableContext context{log};
  // Root 1 is visited for the log table and root 0 for the node table; the log flag also picks the
  // labels and the alloc column.
  const int rc = visit_result(Node_VisitById(log ? 1 : 0, print_row, &context), log);
  printf("\n");
  return rc;
}

// --- Records -------------------------------------------------------------------------

int dump_records(Node* node, void*) {
  // Nodes other than fixed-record files are not opened and return 0.
  if (Node_GetType(node) != NodeType_FR) return 0;
  if (Node_Open(node) != 0) return node_failed(node, false);
  const uint32_t size = FixRec_RecordSize(node);
  // A record size of 0 still gets one byte so data() points at storage; debug_dump is then asked
  // for 0 bytes.
  std::vector<uint8_t> record(size > 0 ? size : 1);
  const uint32_t id = Node_GetId(node);
  const std::string name = id == SysPool_NODEID ? "SysPool(1)" : std::to_string(id);
  FixRec_ITER iter;
  FixRec_InitIter(&iter);
  uint32_t recno = 0;
  // The dump goes to standard output in the log facility's form.
  fflush(stdout);
  // The log facility's stream is switched to standard output around the loop and restored
  // afterwards; the flush before it keeps earlier printf text first.
  FILE* log_stream = debug_get_stream();
  debug_set_stream(stdout);
  // Iteration ends at the first nonzero code. Only a negative code counts as a failure, reported
  // below after the iterator is released, the stream restored and the node closed.
  int rc = FixRec_First(node, &recno, record.data(), &iter, nullptr);
  while (rc == 0) {
    char title[64];
    // The title buffer has a fixed size, so snprintf cuts a longer title short instead of writing
    // past it.
    snprintf(title, sizeof title, "Node %s recno=%u", name.c_str(), recno);
    debug_dump(title, record.data(), static_cast<int>(size));
    rc = FixRec_Next(node, &recno, record.data(), &iter, nullptr);
  }
  FixRec_ReleaseIter(&iter);
  debug_set_stream(log_stream);
  printf("\n");
  fflush(stdout);
  Node_Close(node);
  if (rc < 0) return node_failed(node, false);
  return 0;
}

}  // namespace

std::string SpaceInfo_MapText(const Vol_ALDESC& map) { return VolText_MapText(map); }

// Prints fixed text only, nothing read from the volumes: the groups in order, with a blank line
// between groups.
void SpaceInfo_PrintConstants() {
  struct Constant {
    const char* name;
    const char* value;
  };
  // The format's own figures: this program's structures are laid out
  // differently, so their sizes would mislead.
  static const Constant kGroups[][36] = {
      {{"Vol_REVISION", "WIN32 A.06.00"},
       {"Vol_PAGESIZE", "8192"},
       {"Vol_MAXLINK", "256"},
       {"Vol_MAXCLUST", "8"},
       {"Vol_CPYPAGE", "319"},
       {"Vol_RELEASE", "30"},
       {"Vol_LOG_RELEASE", "9"},
       {"Vol_MAXPATH", "1024"},
       {"Vol_MAXSIZE", nullptr},
       {"Vol_FILLGAP", nullptr},
       {"Vol_CREATE", nullptr},
       {"sizeof(VOLUME)", "1276"},
       {"sizeof(Vol_PGHEADER)", "8"},
       {"sizeof(Vol_FLMEM)", "8200"},
       {"sizeof(Vol_FLIST)", "8192"},
       {"Vol_FLIST_OVERHEAD", "12"},
       {"Vol_FLIST_NUMITEMS", "65440"},
       {"Vol_FLIST_SIZE", "2045"},
       {}},
      {{"sizeof(Node)", "124"},
       {"sizeof(Node_ROOT)", "412"},
       {"sizeof(Node_MEMPAGE)", "18008"},
       {"sizeof(Node_DESC)", "56"},
       {"sizeof(Node_PAGE)", "8140"},
       {"Node_PAGE_OVERHEAD", "20"},
       {"Node_PAGE_NUMITEMS", "145"},
       {"sizeof(Node_ITEM)", "8"},
       {"sizeof(Node_ILIST)", "8184"},
       {"Node_ILIST_OVERHEAD", "36"},
       {"Node_ILIST_NUMITEMS", "1019"},
       {"sizeof(Node_FITEM)", "8"},
       {"sizeof(Node_FLIST)", "8188"},
       {"Node_FLIST_OVERHEAD", "28"},
       {"Node_FLIST_NUMITEMS", "1020"},
       {"sizeof(Node_ADDR)", "8"},
       {"sizeof(Node_LOG_REC)", "40"},
       {"sizeof(Node_RECORD)", "4"},
       {"sizeof(Node_DEL_RECORD)", "4"},
       {"sizeof(NodePage_DIFF)", "516"},
       {"sizeof(NodePage_RECORD)", "772"},
       {"sizeof(Node_RECNO)", "8"},
       {"sizeof(Node_ALIST)", "8192"},
       {"Node_ALIST_OVERHEAD", "8"},
       {"Node_ALIST_NUMITEMS", "1023"},
       {"sizeof(Node_BLIST)", "8192"},
       {"Node_BLIST_OVERHEAD", "8"},
       {"Node_BLIST_NUMITEMS", "2046"},
       {}},
      {{"sizeof(Pool_CLUSTER_HEAD)", "12"},
       {"sizeof(Pool_HEADER)", "8"},
       {"sizeof(FPool_ANCHOR)", "16"},
       {}},
      {{"Tlog_ROOTNODE", "2"},
       {"sizeof(Tlog_META)", "68"},
       {"sizeof(Tlog_TAGHEAD)", "8"},
       {"sizeof(Tlog_HEADER)", "16"},
       {"sizeof(Tlog_STACKITEM)", "20"},
       {}},
      {{"sizeof(FixRec_META)", "68"}, {"sizeof(FixRec_RECORD)", "20"}, {}},
      {{"SysPool_NODEID", "1"}, {}},
  };
  printf("constants:\n\n");
  bool first = true;
  for (const auto& group : kGroups) {
    if (!first) printf("\n");
    first = false;
    // Each group ends at its first entry with a null name: the closing {} entry, or any unfilled
    // slot of the 36, which zero-initialisation leaves null.
    for (const Constant* c = group; c->name != nullptr; ++c) {
      const std::string name = c->name;
      printf(" %-26s= ", c->name);
      // The entries stored with a null value are printed from a number here instead, in decimal,
      // hex or octal as chosen by name.
      if (name == "Vol_MAXSIZE")
        printf("%ld\n", 16777216L);
      else if (name == "Vol_FILLGAP")
        printf("0x%x\n", 0xaau);
      else if (name == "Vol_CREATE")
        printf("0%o\n", 0666u);
      else
        printf("%s\n", c->value);
    }
  }
  printf("\n");
}

void SpaceInfo_PrintListHeader() { fputs(VolText_ListHeader().c_str(), stdout); }

void SpaceInfo_PrintListLine(const VOLUME* vol) { fputs(VolText_ListLine(vol).c_str(), stdout); }

void SpaceInfo_PrintTableHeader() { fputs(VolText_TableHeader().c_str(), stdout); }

// Without detail a volume is one table row. With detail it gets two lines of capacity, used and
// free sizes, then a blank line.
void SpaceInfo_PrintVolume(const VOLUME* vol, bool detail) {
  if (!detail) {
    fputs(VolText_TableRow(vol).c_str(), stdout);
    return;
  }
  // Used is clamped at 0: a curr_size of 1000 with a free_size of 1200 gives 0, not a wrapped
  // unsigned value.
  const uint64_t used = vol->curr_size >= vol->free_size ? vol->curr_size - vol->free_size : 0;
  Vol_INFO info;
  Vol_GetSingleInfo(vol, &info);
  // Only LOG and TEMP get a suffix; every other type prints none.
  const char* suffix = vol->type == VolType_LOG    ? " type=LOG"
                       : vol->type == VolType_TEMP ? " type=TEMP"
                                                   : "";
  // The volume number is volume_id plus one, so volume_id 0 prints as Volume #1.
  printf("Volume #%d \"%s\" capacity=%.2fMB (%.0f bytes)\n", static_cast<int>(vol->volume_id) + 1,
         vol->path, VolText_Megabytes(info.capacity), bytes(info.capacity));
  printf(" used=%.2fMB (%.0f bytes), free=%.2fMB (%.0f bytes)%s\n\n", VolText_Megabytes(used),
         bytes(used), VolText_Megabytes(vol->free_size), bytes(vol->free_size), suffix);
}

void SpaceInfo_PrintParameters(const VOLUME* vol) {
  printf("volume parameters:\n\n%s\n", VolText_Fields(vol).c_str());
}

// The log table is printed only when the node table succeeded; the result is -1, or the log
// table's result.
int SpaceInfo_PrintNodes() {
  if (print_table(false) != 0) return -1;
  return print_table(true);
}

// Dumps the fixed-record files found under root 0, and gives -1 when the visit returns nonzero.
int SpaceInfo_PrintRecords() {
  return visit_result(Node_VisitById(0, dump_records, nullptr), false);
}
