// schema_build.cpp - builds a database's schema (`global`) from its seven
// catalog tables: syscolumns, sysindex, sysindexseg, systables,
// systablecolumn, systablepath and systableindex.
//
// State: none of its own; the schema under construction belongs to the
// cache entry being opened. Runs under the cache's mutex and suspends only
// inside the catalog's reads (node locks, pools, the buffer cache) and the
// node lookups.
//
// Catalog rows are written by clients, so nothing in them is trusted: a
// name too long, more segments, key parts or paths than the records and
// keys hold, a record that does not fit the work buffer, a segment that
// does not fit its item or whose item the indexed set does not hold, a path whose search item does not match the
// master's key, and a failed allocation each fail the open with a log line
// naming the table, index or column; none of them stops the server.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "access/idb_key.h"
#include "access/idb_lookup.h"
#include "access/idb_status.h"
#include "access/schema_internal.h"
#include "base/debug_log.h"
#include "storage/node.h"

namespace {

// Carries the catalog being read, the schema being filled and the session that takes error codes.
// Every build step gets it by reference, so all steps share one schema under construction.
struct Build {
  SysCat_DB_CATALOG* cat;
  global* schema;
  idb_session* ctx;
};

// --- Reading catalog tables --------------------------------------------------------------

int count_filter(const void* row, void* arg) {
  // arg points at count_rows's pair of predicate and counter; a null predicate counts every row
  // the read offers. Returning 0 for every row is what lets one read call pass over the whole
  // table.
  auto* c = static_cast<std::pair<int (*)(const void*), int>*>(arg);
  if (c->first == nullptr || c->first(row)) ++c->second;
  return 0;  // keep nothing: the walk only counts
}

// The number of rows of sys_id that keep passes (none: every row), or -1.
int count_rows(SysCat_DB_CATALOG* cat, int sys_id, int (*keep)(const void*)) {
  // A single GET_FIRST read does the counting through the filter. Any row it hands back is freed.
  std::pair<int (*)(const void*), int> c{keep, 0};
  SysCat_FILTER f{count_filter, &c};
  SysCat_GETSTATE st;
  void* row = nullptr;
  const int rc = SysCat_get(cat, sys_id, SysCat_GET_FIRST, &f, &st, &row, nullptr);
  if (rc < 0) return -1;
  free(row);
  return c.second;
}

using Keep = int (*)(const void* row);

// Adapts a plain Keep predicate to the SysCat_FILTER callback. arg is the address of for_rows's
// own keep parameter, which lives for the whole walk.
int keep_filter(const void* row, void* arg) { return (*static_cast<Keep*>(arg))(row); }

// Calls each(row) for every row of sys_id that keep passes (none: every
// row), in catalog order; the row is freed after the call. 0, -1 when the
// read failed (fail_msg logged) or when each refused.
template <class Row, class Each>
int for_rows(SysCat_DB_CATALOG* cat, int sys_id, Keep keep, const char* fail_msg, Each each) {
  // The filter is passed only when keep is set, so a null keep reads the table unfiltered.
  SysCat_FILTER f{keep_filter, &keep};
  SysCat_GETSTATE st;
  void* row = nullptr;
  int rc =
      SysCat_get(cat, sys_id, SysCat_GET_FIRST, keep != nullptr ? &f : nullptr, &st, &row, nullptr);
  // The walk continues while each read answers 0. Each row is freed right after its callback and
  // row is reset, so a row is never freed twice.
  for (; rc == 0; rc = SysCat_get(cat, sys_id, SysCat_GET_NEXT, keep != nullptr ? &f : nullptr, &st,
                                  &row, nullptr)) {
    const int r = each(static_cast<Row*>(row));
    free(row);
    row = nullptr;
    // A refusal from each ends the walk with -1 and nothing logged here; the callbacks log their
    // own reason before refusing.
    if (r != 0) return -1;
  }
  // Only a negative answer counts as a failed read. Any other nonzero answer ends the loop as a
  // normal end of table.
  if (rc < 0) {
    debug_log('I', 1, "%s", fail_msg);
    return -1;
  }
  return 0;
}

// Row selectors for the walks; each returns nonzero to keep a row. Bit value 1 of flags excludes a
// column from the items. For indexes, the same bit and a nonzero tableid both exclude a row from
// the iitems. Bit value 4 selects the rows read as master keys.
int is_item(const void* row) { return (static_cast<const SysCat_COLUMN*>(row)->flags & 1u) == 0; }
int is_iitem(const void* row) {
  const auto* r = static_cast<const SysCat_INDEX*>(row);
  return r->tableid == 0 && (r->flags & 1u) == 0;
}
int is_set(const void* row) { return static_cast<const SysCat_TABLE*>(row)->type != 0; }
int is_master_key(const void* row) {
  return (static_cast<const SysCat_INDEX*>(row)->flags & 4u) != 0;
}

// --- Helpers ------------------------------------------------------------------------------------

// A blank-padded 16-byte name; false when the name is longer.
bool copy_name(char* out, const char* name) {
  // A null name is treated as empty and gives all blanks. No terminator is written, so out holds
  // exactly IDB_NAME_LEN bytes. For example, "AB" becomes 'A', 'B' and then IDB_NAME_LEN-2 blanks.
  // A name of exactly IDB_NAME_LEN characters still fits.
  const size_t n = name != nullptr ? strlen(name) : 0;
  if (n > IDB_NAME_LEN) return false;
  memset(out, ' ', IDB_NAME_LEN);
  if (n > 0) memcpy(out, name, n);
  return true;
}

// calloc zeroes every entry. A count of 0 returns null without an error, so a null result means
// failure only when n > 0. On failure the session gets S_SYSTEM with errno.
template <class T>
T* alloc_array(Build& b, uint32_t n, const char* what) {
  if (n == 0) return nullptr;
  auto* p = static_cast<T*>(calloc(n, sizeof(T)));
  if (p == nullptr) {
    debug_log('I', 1, "open_root: Memory allocation failed (%s, %u entries)", what, n);
    IDB_ERROR(b.ctx, S_SYSTEM, errno);
  }
  return p;
}

// Counts the rows of sys_id that keep passes and allocates *out, an array
// of that many T: the count, or -1 when the read (fail_msg logged) or the
// allocation failed.
template <class T>
int alloc_for_rows(Build& b, int sys_id, Keep keep, const char* fail_msg, const char* what,
                   T** out) {
  // The table is counted before it is read, so the caller's later walk must stop if more rows
  // appear than were counted.
  const int n = count_rows(b.cat, sys_id, keep);
  if (n < 0) {
    debug_log('I', 1, "%s", fail_msg);
    return -1;
  }
  debug_log('I', 2, "Found %d %s", n, what);
  *out = alloc_array<T>(b, static_cast<uint32_t>(n), what);
  // Zero rows is not an error: it answers 0 with *out left null.
  return n > 0 && *out == nullptr ? -1 : n;
}

// Linear searches by catalog id that return the position of the first match, or -1. The callers
// use them to turn the ids in catalog rows into array positions.
int find_item(const global* schema, uint32_t colid) {
  for (int i = 0; i < schema->item_cnt; ++i)
    if (schema->item[i].colid == colid) return i;
  return -1;
}
int find_iitem(const global* schema, uint32_t idxid) {
  for (int i = 0; i < schema->iitem_cnt; ++i)
    if (schema->iitem[i].idxid == idxid) return i;
  return -1;
}
int find_set(const global* schema, uint32_t tableid) {
  for (int i = 0; i < schema->set_cnt; ++i)
    if (schema->set[i].s.tableid == tableid) return i;
  return -1;
}
// The entry of the set whose item is at position item, or -1.
int find_entry(const idb_set& set, int item) {
  for (uint32_t e = 0; e < set.s.item_cnt; ++e)
    if (set.entry[e].item == item) return static_cast<int>(e);
  return -1;
}

// The product is taken in 64 bits so elements × size cannot wrap before it is compared with the
// limits. For example, 3 elements of size 10 give 30.
uint64_t item_length(const idb_item& it) { return static_cast<uint64_t>(it.elements) * it.size; }

// The fixed size of the numeric item types, 0 for the others.
uint32_t numeric_size(uint32_t type) {
  // For these types col->size is ignored (see build_items), and an index segment on them must
  // cover exactly this many bytes.
  switch (type) {
    case 'I': return 2;
    case 'D':
    case 'S': return 4;
    case 'L': return 8;
    default: return 0;
  }
}

// --- Items ----------------------------------------------------------------------------------------

int build_items(Build& b) {
  // The table is read twice: once to size the array and once to fill it. Refusing a row beyond the
  // count (at >= n) keeps a table that grew between the reads from writing past the array.
  global* schema = b.schema;
  const int n =
      alloc_for_rows(b, SysColumns_ID, is_item, "SysCat_get() failed", "items", &schema->item);
  if (n < 0) return -1;
  int at = 0;
  return for_rows<SysCat_COLUMN>(
      b.cat, SysColumns_ID, is_item, "SysCat_get() failed", [&](const SysCat_COLUMN* col) {
        if (at >= n) {
          debug_log('I', 1, "Column table changed while read. colid = %d",
                    static_cast<int>(col->colid));
          return -1;
        }
        idb_item& it = schema->item[at];
        it.colid = col->colid;
        it.coltype = col->coltype;
        it.flags = col->flags;
        it.elements = col->elements;
        it.format = col->format;
        if (!copy_name(it.name, col->name)) {
          debug_log('I', 1, "Column name too long. colid = %d", static_cast<int>(col->colid));
          return -1;
        }
        // An unknown catalog type maps to 0 and fails the open rather than giving an item of no
        // known type.
        it.type = idb_coltype_letter(col->coltype);
        if (it.type == 0) {
          debug_log('I', 1, "Unsupported column type encountered");
          debug_log('I', 1, "Bad column type. colid = %d, coltype = %d",
                    static_cast<int>(col->colid), static_cast<int>(col->coltype));
          return -1;
        }
        const uint32_t fixed = numeric_size(it.type);
        // For example, a type 'I' column always gets size 2; an 'X' or 'B' column takes the
        // catalog's size.
        it.size = fixed != 0 ? fixed : col->size;
        // item_cnt counts only fully built items, so find_item never sees a half-filled one.
        schema->item_cnt = ++at;
        return 0;
      });
}

// --- Index items ---------------------------------------------------------------------------------

int build_iitems(Build& b) {
  // Builds the index definitions in three passes: the index rows, then their segments matched by
  // idxid, then a check that every declared segment was supplied.
  global* schema = b.schema;
  const int n = alloc_for_rows(b, SysIndex_ID, is_iitem, "SysCat_get(SysIndex_ID) failed", "iitems",
                               &schema->iitem);
  if (n < 0) return -1;
  int at = 0;
  if (for_rows<SysCat_INDEX>(
          b.cat, SysIndex_ID, is_iitem, "SysCat_get(SysIndex_ID) failed",
          [&](const SysCat_INDEX* idx) {
            if (at >= n) {
              debug_log('I', 1, "Index table changed while read. idxid = %d",
                        static_cast<int>(idx->idxid));
              return -1;
            }
            idb_iitem& ii = schema->iitem[at];
            ii.idxid = idx->idxid;
            ii.type = idx->type;
            ii.flags = idx->flags;
            if (!copy_name(ii.name, idx->name)) {
              debug_log('I', 1, "Index name too long. idxid = %d", static_cast<int>(idx->idxid));
              return -1;
            }
            // The catalog's segment count is capped at IDB_MAX_SEGS before it is stored as
            // seg_cnt. seg_cnt bounds every later use of ii.seg.
            if (idx->nseg > IDB_MAX_SEGS) {
              debug_log('I', 1, "Too many index segments. idxid = %d, nseg = %d",
                        static_cast<int>(idx->idxid), static_cast<int>(idx->nseg));
              return -1;
            }
            ii.seg_cnt = idx->nseg;
            // item -1 marks a segment not yet defined. The duplicate check and the completeness
            // check below both rely on it.
            for (idb_seg& s : ii.seg) s.item = -1;
            schema->iitem_cnt = ++at;
            return 0;
          }) != 0)
    return -1;
  if (for_rows<SysCat_INDEXSEG>(
          b.cat, SysIndexSeg_ID, nullptr, "SysCat_get(SysIndexSeg_ID) failed",
          [&](const SysCat_INDEXSEG* seg) {
            // Segment rows whose idxid is not among the iitems, including those the is_iitem bits
            // excluded, are skipped with a level-2 log line rather than failing the open.
            const int i = find_iitem(schema, seg->idxid);
            const int idxid = static_cast<int>(seg->idxid);
            const int idx = static_cast<int>(seg->idx);
            if (i < 0) {
              debug_log('I', 2, "No matching iitem - ignoring index seg. idxid = %d, idx = %d",
                        idxid, idx);
              return 0;
            }
            idb_iitem& ii = schema->iitem[i];
            // idx is 1-based. With nseg 3, the values 1 to 3 are accepted and stored at seg[0] to
            // seg[2].
            if (seg->idx < 1 || seg->idx > ii.seg_cnt) {
              debug_log('I', 1, "Bad Index seg, segment out of range. idxid = %d, idx = %d", idxid,
                        idx);
              return -1;
            }
            const int item = find_item(schema, seg->colid);
            if (item < 0) {
              debug_log('I', 1, "Bad Index seg, no matching item. idxid = %d, idx = %d", idxid,
                        idx);
              return -1;
            }
            const idb_item& it = schema->item[item];
            // A length of 0 means one element's size. For example, an 'X' item of 4 elements of
            // size 8 gives 8 for length 0, accepts 20 (at most 32) and refuses 40. On an 'L' item
            // the length must be exactly 8.
            const uint32_t length = seg->length != 0 ? seg->length : it.size;
            const uint32_t fixed = numeric_size(it.type);
            if (length > item_length(it) || (fixed != 0 && length != fixed)) {
              debug_log('I', 1, "Bad Index seg, length %u does not fit item. idxid = %d, idx = %d",
                        length, idxid, idx);
              return -1;
            }
            // A second row for a segment would change a key its tree was
            // built without.
            if (ii.seg[seg->idx - 1].item >= 0) {
              debug_log('I', 1, "Duplicate index segment. idxid = %d, idx = %d", idxid, idx);
              return -1;
            }
            ii.seg[seg->idx - 1] = idb_seg{item, length, seg->flags};
            return 0;
          }) != 0)
    return -1;
  // A declared segment with no row would leave its item at -1, and keys could not be built from
  // it.
  for (int i = 0; i < schema->iitem_cnt; ++i)
    for (uint32_t s = 0; s < schema->iitem[i].seg_cnt; ++s)
      if (schema->iitem[i].seg[s].item < 0) {
        debug_log('I', 1, "Incomplete index definition. idxid = %d, seg = %d",
                  static_cast<int>(schema->iitem[i].idxid), static_cast<int>(s + 1));
        return -1;
      }
  return 0;
}

// --- Sets -------------------------------------------------------------------------------------------

int read_sets(Build& b) {
  // Fills one set per table row whose type is nonzero, with its counts and empty entry, path and
  // index arrays. The later steps fill those arrays.
  global* schema = b.schema;
  const int n = alloc_for_rows(b, SysTables_ID, is_set, "SysCat_get(SysTables_ID) failed", "sets",
                               &schema->set);
  if (n < 0) return -1;
  int at = 0;
  return for_rows<SysCat_TABLE>(
      b.cat, SysTables_ID, is_set, "SysCat_get(SysTables_ID) failed", [&](const SysCat_TABLE* t) {
        const int tableid = static_cast<int>(t->tableid);
        if (at >= n) {
          debug_log('I', 1, "Table list changed while read. tableid = %d", tableid);
          return -1;
        }
        idb_set& set = schema->set[at];
        schema->set_cnt = ++at;  // from here on close_root frees what it holds
        set.s.tableid = t->tableid;
        set.s.table_type = t->type;
        set.s.table_flags = t->flags;
        set.s.nodeid = t->nodeid;
        if (!copy_name(set.s.name, t->name)) {
          debug_log('I', 1, "Table name too long. tableid = %d", tableid);
          return -1;
        }
        // Bit value 2 of the table flags wins over bit value 1. For example, flags 3 give 'A', 1
        // gives 'M' and 0 gives 'D'.
        set.s.type = (t->flags & 2u) ? 'A' : (t->flags & 1u) ? 'M' : 'D';
        // A set's entries each take a slot of the record and a word of the
        // offset array; more than the work buffer holds cannot be stored.
        if (t->npath > MAX_PATH_CNT || t->ncols > IDB_WORK_BUF || t->nidx > IDB_WORK_BUF) {
          debug_log('I', 1,
                    "Too many columns, paths or indexes. tableid = %d, ncols = %u, npath = %u, "
                    "nidx = %u",
                    tableid, t->ncols, t->npath, t->nidx);
          return -1;
        }
        set.s.item_cnt = t->ncols;
        set.s.path_cnt = t->npath;
        set.s.index_cnt = t->nidx;
        // Arrays are allocated only for nonzero counts, so a set with no paths or indexes keeps
        // null pointers. The -1 sentinels let read_columns, read_paths and read_indexes detect
        // duplicate rows and slots left unfilled.
        if (set.s.item_cnt > 0) {
          set.entry = alloc_array<idb_entry>(b, set.s.item_cnt, "entries");
          if (set.entry == nullptr) return -1;
          for (uint32_t e = 0; e < set.s.item_cnt; ++e) set.entry[e].item = -1;
        }
        if (set.s.path_cnt > 0) {
          set.path = alloc_array<idb_path>(b, set.s.path_cnt, "paths");
          if (set.path == nullptr) return -1;
          // All four fields start at -1; read_paths treats set < 0 as a path no row has defined.
          for (uint32_t p = 0; p < set.s.path_cnt; ++p) set.path[p] = idb_path{-1, -1, -1, -1};
        }
        if (set.s.index_cnt > 0) {
          set.index = alloc_array<idb_index>(b, set.s.index_cnt, "indexes");
          if (set.index == nullptr) return -1;
          for (uint32_t x = 0; x < set.s.index_cnt; ++x) set.index[x].iitem = -1;
        }
        return 0;
      });
}

// Each index row with bit value 4 becomes the key of its set. key.idxid 0 means no key yet, which
// holds because the schema and the set array start zeroed.
int read_master_keys(Build& b) {
  global* schema = b.schema;
  if (for_rows<SysCat_INDEX>(
          b.cat, SysIndex_ID, is_master_key, "SysCat_get(SysIndex_ID) failed",
          [&](const SysCat_INDEX* idx) {
            const int s = find_set(schema, idx->tableid);
            // Detail sets take no master key; a key row for one, or for an unknown table, fails
            // the open.
            if (s < 0 || schema->set[s].s.type == 'D') {
              debug_log('I', 1, "Bad primary index. tableid = %d, idxid = %d",
                        static_cast<int>(idx->tableid), static_cast<int>(idx->idxid));
              return -1;
            }
            idb_set& set = schema->set[s];
            if (set.s.key.idxid != 0) {
              debug_log('I', 1, "Primary index already defined. tableid = %d, idxid = %d",
                        static_cast<int>(idx->tableid), static_cast<int>(idx->idxid));
              return -1;
            }
            set.s.key.idxid = idx->idxid;
            set.s.key.type = idx->type;
            set.s.key.flags = idx->flags;
            set.s.key.nodeid = idx->nodeid;
            return 0;
          }) != 0)
    return -1;
  // Every set that is not 'D' must have exactly one key row: a second is refused above, and none
  // is refused here.
  for (int s = 0; s < schema->set_cnt; ++s)
    if (schema->set[s].s.type != 'D' && schema->set[s].s.key.idxid == 0) {
      debug_log('I', 1, "Missing master index definition. tableid = %d",
                static_cast<int>(schema->set[s].s.tableid));
      return -1;
    }
  return 0;
}

// Places each table-column row's item at its 1-based entry position in the set. Rows for tables
// that are not sets are ignored.
int read_columns(Build& b) {
  global* schema = b.schema;
  if (for_rows<SysCat_TABLECOLUMN>(
          b.cat, SysTableColumn_ID, nullptr, "SysCat_get(SysTableColumn_ID) failed",
          [&](const SysCat_TABLECOLUMN* tc) {
            const int tableid = static_cast<int>(tc->tableid);
            const int s = find_set(schema, tc->tableid);
            if (s < 0) {
              debug_log('I', 2, "No matching set - ignoring table col. tableid = %d, colid = %d",
                        tableid, static_cast<int>(tc->colid));
              return 0;
            }
            const int item = find_item(schema, tc->colid);
            if (item < 0) {
              debug_log('I', 1, "Bad column id. tableid = %d, colid = %d", tableid,
                        static_cast<int>(tc->colid));
              return -1;
            }
            idb_set& set = schema->set[s];
            // For a set with no entries, set.entry is null, but item_cnt 0 rejects every idx here
            // before it could be dereferenced.
            if (tc->idx < 1 || tc->idx > set.s.item_cnt) {
              debug_log('I', 1, "Bad column index. tableid = %d, idx = %d", tableid,
                        static_cast<int>(tc->idx));
              return -1;
            }
            // A second row for an entry would move the record's layout under
            // its stored records and keys.
            if (set.entry[tc->idx - 1].item >= 0) {
              debug_log('I', 1, "Duplicate column index. tableid = %d, idx = %d", tableid,
                        static_cast<int>(tc->idx));
              return -1;
            }
            set.entry[tc->idx - 1] = idb_entry{item, tc->flags};
            return 0;
          }) != 0)
    return -1;
  // An entry left at -1 would leave a hole in the record layout computed later by layout_records.
  for (int s = 0; s < schema->set_cnt; ++s)
    for (uint32_t e = 0; e < schema->set[s].s.item_cnt; ++e)
      if (schema->set[s].entry[e].item < 0) {
        debug_log('I', 1, "Missing column definition. tableid = %d, idx = %d",
                  static_cast<int>(schema->set[s].s.tableid), static_cast<int>(e + 1));
        return -1;
      }
  return 0;
}

// The detail's search item must be the master's key: the same type and size.
bool same_key(const global* schema, const idb_set& detail, int search_entry,
              const idb_set& master) {
  // Precondition: the master has an entry 0. read_path checks that before calling. Total length is
  // compared, not element shape: an 'X' of 2 × 10 matches an 'X' of 1 × 20.
  const idb_item& a = schema->item[detail.entry[search_entry].item];
  const idb_item& k = schema->item[master.entry[0].item];
  return a.type == k.type && item_length(a) == item_length(k);
}

// Resolves both ends of one path row in order: own set, item and entry, the optional sort entry,
// then the related set, item and entry. It then checks slot ranges, the master/detail pairing and
// the key match. Any failure fails the whole open.
int read_path(Build& b, const SysCat_TABLEPATH* tp) {
  global* schema = b.schema;
  const int tableid = static_cast<int>(tp->tableid);
  const int colid = static_cast<int>(tp->colid);
  const int idx = static_cast<int>(tp->idx);
  const int s = find_set(schema, tp->tableid);
  if (s < 0) {
    debug_log('I', 2, "No matching set - ignoring table path. tableid = %d, colid = %d", tableid,
              colid);
    return 0;
  }
  idb_set& set = schema->set[s];
  const int item = find_item(schema, tp->colid);
  if (item < 0) {
    debug_log('I', 1, "Bad column id. tableid = %d, colid = %d, idx=%d", tableid, colid, idx);
    return -1;
  }
  const int entry = find_entry(set, item);
  if (entry < 0) {
    debug_log('I', 1, "No such table column. tableid = %d, colid = %d", tableid, colid);
    return -1;
  }
  int sort = -1;
  // sortcolid 0 means the path has no sort entry, and sort stays -1.
  if (tp->sortcolid != 0) {
    const int sort_item = find_item(schema, tp->sortcolid);
    if (sort_item < 0) {
      debug_log('I', 1, "Bad sort column id. tableid = %d, idx=%d, colid = %d", tableid, idx,
                static_cast<int>(tp->sortcolid));
      return -1;
    }
    sort = find_entry(set, sort_item);
    if (sort < 0) {
      debug_log('I', 1, "No such column in table. tableid = %d, colid = %d", tableid,
                static_cast<int>(tp->sortcolid));
      return -1;
    }
  }
  const int r = find_set(schema, tp->linkedtableid);
  if (r < 0) {
    debug_log('I', 1, "No matching related set. tableid = %d, colid = %d", tableid, colid);
    return -1;
  }
  idb_set& related = schema->set[r];
  const int linked_item = find_item(schema, tp->linkedcolid);
  if (linked_item < 0) {
    debug_log('I', 1, "Bad related column id. tableid = %d, colid = %d, idx=%d", tableid,
              static_cast<int>(tp->linkedcolid), idx);
    return -1;
  }
  const int linked_entry = find_entry(related, linked_item);
  if (linked_entry < 0) {
    debug_log('I', 1, "No such column in related table. tableid = %d, colid = %d", tableid,
              static_cast<int>(tp->linkedcolid));
    return -1;
  }
  // Both counts are checked before path is indexed, so a set with no paths (null path array)
  // refuses every idx. A slot whose set is already >= 0 is a duplicate row.
  if (tp->idx < 1 || tp->idx > set.s.path_cnt || set.path[tp->idx - 1].set >= 0) {
    debug_log('I', 1, "Bad path index. tableid = %d, idx = %d", tableid, idx);
    return -1;
  }
  // linkedidx is only range-checked against the related set's path count and stored 0-based.
  if (tp->linkedidx < 1 || tp->linkedidx > related.s.path_cnt) {
    debug_log('I', 1, "Bad related path index. tableid = %d, idx = %d", tableid, idx);
    return -1;
  }
  const bool detail = set.s.type == 'D';
  // The path is stored before the pairing checks below. A later refusal still fails the open, and
  // close_root then discards it. For a detail, the entry kept is its own search entry; for a
  // master, it is the detail's entry.
  set.path[tp->idx - 1] =
      idb_path{r, static_cast<int32_t>(tp->linkedidx - 1), detail ? entry : linked_entry, sort};
  if (detail) {
    if (related.s.type == 'D') {
      debug_log('I', 1, "Detail/Detail relationship. tableid = %d, colid = %d", tableid, colid);
      return -1;
    }
    // A detail's path must point at the master's entry 0, the same entry same_key compares with.
    if (linked_entry != 0) {
      debug_log('I', 1, "Bad related column. tableid = %d, colid = %d", tableid, colid);
      return -1;
    }
  } else {
    if (related.s.type != 'D') {
      debug_log('I', 1, "Master/Master relationship. tableid = %d, colid = %d", tableid, colid);
      return -1;
    }
    // On a master's path the master's own column must be entry 0.
    if (entry != 0) {
      debug_log('I', 1, "Bas column. tableid = %d, colid = %d", tableid, colid);
      return -1;
    }
  }
  // same_key always takes the detail first and the master second, whichever side the row belongs
  // to.
  const bool match =
      detail ? same_key(schema, set, entry, related) : same_key(schema, related, linked_entry, set);
  if (!match) {
    debug_log('I', 1, "Path item does not match the master key. tableid = %d, colid = %d", tableid,
              colid);
    return -1;
  }
  return 0;
}

int read_paths(Build& b) {
  global* schema = b.schema;
  if (for_rows<SysCat_TABLEPATH>(b.cat, SysTablePath_ID, nullptr,
                                 "SysCat_get(SysTablePath_ID) failed",
                                 [&](const SysCat_TABLEPATH* tp) { return read_path(b, tp); }) != 0)
    return -1;
  // Every declared path must have been defined by a row.
  for (int s = 0; s < schema->set_cnt; ++s)
    for (uint32_t p = 0; p < schema->set[s].s.path_cnt; ++p)
      if (schema->set[s].path[p].set < 0) {
        debug_log('I', 1, "Missing path definition. tableid = %d, idx = %d",
                  static_cast<int>(schema->set[s].s.tableid), static_cast<int>(p + 1));
        return -1;
      }
  return 0;
}

// Fills each set's index slots from table-index rows in catalog order. Each index is checked to
// have room for the index word, segments that are entries of the set, and a collation when one is
// named.
int read_indexes(Build& b) {
  global* schema = b.schema;
  if (for_rows<SysCat_TABLEINDEX>(
          b.cat, SysTableIndex_ID, nullptr, "SysCat_get(SysTableIndex_ID) failed",
          [&](const SysCat_TABLEINDEX* ti) {
            const int tableid = static_cast<int>(ti->tableid);
            const int idxid = static_cast<int>(ti->idxid);
            const int s = find_set(schema, ti->tableid);
            if (s < 0) {
              debug_log('I', 2, "No matching set - ignoring table index. tableid = %d, idxid = %d",
                        tableid, idxid);
              return 0;
            }
            const int ii = find_iitem(schema, ti->idxid);
            if (ii < 0) {
              debug_log('I', 1, "Bad index id. tableid = %d, idxid = %d", tableid, idxid);
              return -1;
            }
            // The set's index word is the key's last part.
            if (schema->iitem[ii].seg_cnt > IDB_MAX_KEY_PARTS - 1) {
              debug_log('I', 1, "Too many segments for a table index. tableid = %d, idxid = %d",
                        tableid, idxid);
              return -1;
            }
            idb_set& set = schema->set[s];
            // Keys are built from the set's own records: every segment's item
            // must be one of its entries.
            for (uint32_t i = 0; i < schema->iitem[ii].seg_cnt; ++i)
              if (find_entry(set, schema->iitem[ii].seg[i].item) < 0) {
                debug_log('I', 1, "Index segment not in table. tableid = %d, idxid = %d", tableid,
                          idxid);
                return -1;
              }
            // The first free slot is taken, so slot order follows the order of the catalog rows.
            idb_index* slot = nullptr;
            for (uint32_t x = 0; x < set.s.index_cnt && slot == nullptr; ++x)
              if (set.index[x].iitem < 0) slot = &set.index[x];
            if (slot == nullptr) {
              debug_log('I', 1, "Too much index entries for table. tableid = %d, idxid = %d",
                        tableid, idxid);
              return -1;
            }
            *slot = idb_index{schema->item_cnt + ii, ti->collid, nullptr, ti->nodeid, nullptr};
            if (ti->collid != 0) {
              slot->coll = get_collate(ti->collid, b.ctx);
              if (slot->coll == nullptr) {
                debug_log('I', 1, "Unable to obtain collating sequence. tableid = %d, idxid = %d",
                          tableid, idxid);
                return -1;
              }
            }
            return 0;
          }) != 0)
    return -1;
  // A declared index count larger than the rows supplied leaves slots at -1 and fails here.
  for (int s = 0; s < schema->set_cnt; ++s)
    for (uint32_t x = 0; x < schema->set[s].s.index_cnt; ++x)
      if (schema->set[s].index[x].iitem < 0) {
        debug_log('I', 1, "Missing index definition. tableid = %d, idx = %d",
                  static_cast<int>(schema->set[s].s.tableid), static_cast<int>(x + 1));
        return -1;
      }
  return 0;
}

// Gives each entry its offset in entry order and sets rec_len. For example, entries of 4, 20 and 8
// bytes get offsets 0, 4 and 24 and rec_len 32.
int layout_records(Build& b) {
  global* schema = b.schema;
  for (int s = 0; s < schema->set_cnt; ++s) {
    idb_set& set = schema->set[s];
    if (set.s.item_cnt > 0) {
      set.offset = alloc_array<uint32_t>(b, set.s.item_cnt, "offsets");
      if (set.offset == nullptr) return -1;
    }
    uint64_t at = 0;
    for (uint32_t e = 0; e < set.s.item_cnt; ++e) {
      set.offset[e] = static_cast<uint32_t>(at);
      at += item_length(schema->item[set.entry[e].item]);
      // Stopping once past IDB_WORK_BUF keeps the sum from growing further. Later offsets stay 0
      // from calloc, and the open fails below anyway.
      if (at > IDB_WORK_BUF) break;
    }
    // An overlong record is recorded as IDB_WORK_BUF + 1 rather than a value truncated to 32 bits.
    set.rec_len = at > IDB_WORK_BUF ? IDB_WORK_BUF + 1 : static_cast<uint32_t>(at);
    // Both the record and the stored form measured by media_len must fit the work buffer.
    if (at > IDB_WORK_BUF || media_len(&set) > IDB_WORK_BUF) {
      debug_log('I', 1, "Record too long. tableid = %d, rec_len = %llu",
                static_cast<int>(set.s.tableid), static_cast<unsigned long long>(at));
      return -1;
    }
  }
  return 0;
}

// Builds a name hash for n objects. n 0 succeeds with *out left null. Up to 64 name pointers fit
// the stack array; more are taken from the heap and freed before return. The names point into the
// schema's own blank-padded fields.
int build_hash(Build& b, idb_hash** out, int n, const char* (*name_of)(const global*, int),
               const char* what) {
  if (n == 0) return 0;
  const char* stack_names[64];
  const char** names = stack_names;
  if (n > 64) {
    names = static_cast<const char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
    if (names == nullptr) {
      IDB_ERROR(b.ctx, S_SYSTEM, errno);
      return -1;
    }
  }
  *out = alloc_array<idb_hash>(b, static_cast<uint32_t>(n), what);
  // When alloc_array fails it has already logged and set the session error; the heap name array is
  // still freed below.
  if (*out != nullptr) {
    for (int i = 0; i < n; ++i) names[i] = name_of(b.schema, i);
    idb_hash_build(*out, n, names);
  }
  if (names != stack_names) free(names);
  return *out != nullptr ? 0 : -1;
}

int find_nodes(Build& b) {
  global* schema = b.schema;
  // Id 0 means no node, and the pointer keeps its zeroed value. An id that names no node answers
  // S_VOLNODE with the lower layer's status.
  auto find = [&](uint32_t id, Node** out) {
    if (id == 0) return 0;
    *out = Node_Find(id);
    if (*out != nullptr) return 0;
    IDB_ERROR(b.ctx, S_VOLNODE, idb_lower_status());
    debug_log('I', 1, "Node %u not found", id);
    return -1;
  };
  for (int s = 0; s < schema->set_cnt; ++s) {
    idb_set& set = schema->set[s];
    if (find(set.s.nodeid, &set.s.node) != 0 || find(set.s.key.nodeid, &set.s.key.node) != 0)
      return -1;
    for (uint32_t x = 0; x < set.s.index_cnt; ++x)
      if (find(set.index[x].nodeid, &set.index[x].node) != 0) return -1;
  }
  return 0;
}

// Each tree is read with the key definition the schema gives it; catalog
// rows a client added since the tree was built may contradict the one the
// tree was built with, and reading it so would be unsound.
int check_tree(Build& b, Node* node, const btree_KEYDEF& expected, uint32_t tableid,
               uint32_t idxid) {
  // Sets whose tree id was 0 have no node and are not checked.
  if (node == nullptr) return 0;
  // Only the key definition is read: no transaction, no lock is held.
  btree_CTX bt;
  btree_HANDLE* t = btree_OpenNode(node, &bt, BT_OPEN_RDONLY);
  if (t == nullptr) {
    IDB_ERROR(b.ctx, S_BTREE, idb_lower_status());
    debug_log('I', 1, "Unable to open index. tableid = %d, idxid = %d", static_cast<int>(tableid),
              static_cast<int>(idxid));
    return -1;
  }
  // The key definition is compared while the handle is open, then the handle is closed on both
  // outcomes.
  const bool same = idb_keydef_same(*btree_GetKeyDef(t), expected);
  btree_CloseNode(t);
  if (same) return 0;
  IDB_ERROR(b.ctx, S_BTREE, 0);
  debug_log('I', 1, "Index does not match its key definition. tableid = %d, idxid = %d",
            static_cast<int>(tableid), static_cast<int>(idxid));
  return -1;
}

int check_trees(Build& b) {
  const global* schema = b.schema;
  for (int s = 0; s < schema->set_cnt; ++s) {
    const idb_set& set = schema->set[s];
    // Only non-detail sets have a key tree; their expected key comes from idb_master_keydef and
    // each index's from idb_index_keydef.
    if (set.s.type != 'D' && check_tree(b, set.s.key.node, idb_master_keydef(schema, set),
                                        set.s.tableid, set.s.key.idxid) != 0)
      return -1;
    for (uint32_t x = 0; x < set.s.index_cnt; ++x) {
      // Undoes the item_cnt offset read_indexes added to find the iitem.
      const idb_iitem& ii = schema->iitem[set.index[x].iitem - schema->item_cnt];
      if (check_tree(b, set.index[x].node, idb_index_keydef(schema, set, ii), set.s.tableid,
                     ii.idxid) != 0)
        return -1;
    }
  }
  return 0;
}

}  // namespace

// Maps a catalog column type code to the item type letter. Several codes share a letter; any other
// code answers 0, which build_items refuses.
uint32_t idb_coltype_letter(uint32_t coltype) {
  switch (coltype) {
    case 1:
    case 2:
    case 3: return 'X';
    case 4:
    case 5:
    case 6: return 'I';
    case 7: return 'D';
    case 10: return 'S';
    case 11: return 'L';
    case 17:
    case 18:
    case 19: return 'B';
    default: return 0;
  }
}

// The order of steps matters. Items precede iitems (segments look up items); sets precede keys,
// columns and paths. Columns precede paths and indexes (find_entry needs entries). Layout needs
// entries, and the hashes need the names. Nodes must be found before their trees are checked. &&
// stops at the first failing step.
int open_root(SysCat_DB_CATALOG* cat, global* schema, idb_session* ctx) {
  debug_log('I', 3, "open_root()");
  *schema = global{};
  Build b{cat, schema, ctx};
  const bool ok = build_items(b) == 0 && build_iitems(b) == 0 && read_sets(b) == 0 &&
                  read_master_keys(b) == 0 && read_columns(b) == 0 && read_paths(b) == 0 &&
                  read_indexes(b) == 0 && layout_records(b) == 0 &&
                  build_hash(
                      b, &schema->item_hash, schema->item_cnt,
                      [](const global* gg, int i) -> const char* { return gg->item[i].name; },
                      "item hash") == 0 &&
                  build_hash(
                      b, &schema->iitem_hash, schema->iitem_cnt,
                      [](const global* gg, int i) -> const char* { return gg->iitem[i].name; },
                      "iitem hash") == 0 &&
                  build_hash(
                      b, &schema->set_hash, schema->set_cnt,
                      [](const global* gg, int i) -> const char* { return gg->set[i].s.name; },
                      "set hash") == 0 &&
                  find_nodes(b) == 0 && check_trees(b) == 0;
  if (ok) return 0;
  // A partial build is released here, so a failed open leaves an empty schema.
  close_root(schema);
  return -1;
}

// Works on a partly built schema: set_cnt counts only sets begun, their arrays start null, and
// free(nullptr) does nothing. Collations are released only where one was obtained. The reset at
// the end makes a second call do nothing.
void close_root(global* schema) {
  for (int s = 0; s < schema->set_cnt; ++s) {
    idb_set& set = schema->set[s];
    // index may be null when the set had no indexes or its allocation failed, though index_cnt is
    // nonzero.
    for (uint32_t x = 0; x < set.s.index_cnt && set.index != nullptr; ++x)
      if (set.index[x].coll != nullptr) del_collate(set.index[x].collid);
    free(set.entry);
    free(set.path);
    free(set.index);
    free(set.offset);
  }
  free(schema->item);
  free(schema->item_hash);
  free(schema->iitem);
  free(schema->iitem_hash);
  free(schema->set);
  free(schema->set_hash);
  *schema = global{};
}
