// idb_store.cpp - database store and restore (see idb_store.h).
#include "access/idb_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "access/idb_cmd.h"
#include "access/idb_create.h"
#include "access/idb_dbctx.h"
#include "access/idb_status.h"
#include "access/schema_cache.h"
#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/panic.h"
#include "catalog/syscat.h"
#include "storage/archive_reader.h"
#include "storage/archive_writer.h"
#include "storage/node_restore.h"
#include "storage/tlog.h"

namespace {

// Success: every word zero but the intrinsic number.
void clear_status(int32_t* status) {
  // Word 5 keeps the intrinsic number each caller stores on entry; word 8, already set to 0 on
  // entry by both callers, is zeroed along with the rest.
  for (int i = 0; i < IDB_STATUS_WORDS; ++i)
    if (i != 5) status[i] = 0;
}

// --- Store -------------------------------------------------------------------------------------

int store_node(Archive_STREAM* stream, Node* node) {
  // The node is closed whatever the store returned, so a failed write leaves it closed too; a node
  // that cannot be opened is not stored and gives -1.
  if (Node_Open(node) != 0) return -1;
  const int rc = Node_StoreNode(stream, node);
  Node_Close(node);
  return rc;
}

// Every node the set has: a catalog row whose node is not in the archive
// could not be mapped, and the restore would fail.
int store_set(Archive_STREAM* stream, const idb_set& set) {
  // A nodeid of 0 means the set's record file was never created, so there is nothing to write; a
  // nonzero id must come with its node pointer.
  if (set.s.nodeid != 0) {
    ZENT_ASSERT(set.s.node != nullptr && "set->s.table_node");
    if (store_node(stream, set.s.node) != 0) return -1;
  }
  // Only masters and automatic masters have a master-key index; for a detail set key.nodeid is 0
  // and this step is skipped.
  if (set.s.key.nodeid != 0) {
    ZENT_ASSERT(set.s.key.node != nullptr && "set->s.idx_node");
    if (store_node(stream, set.s.key.node) != 0) return -1;
  }
  // An index with no node is skipped. The first node that fails ends the set with -1, leaving the
  // archive partly written; the caller then writes no EOF.
  for (uint32_t i = 0; i < set.s.index_cnt; ++i) {
    if (set.index[i].node == nullptr) continue;
    if (store_node(stream, set.index[i].node) != 0) return -1;
  }
  return 0;
}

// --- Restore -----------------------------------------------------------------------------------

// A header text is printed and becomes a catalog name: one that holds a
// zero byte would be cut short silently, so the archive is refused.
bool plain_text(const std::string& t) { return t.find('\0') == std::string::npos; }

// Both halves are required: restore_header fails unless each was read exactly once.
struct Header {
  Node_ARCHIVE_HEADER archive;
  Node_DB_HEADER db;
};

// The header block whose BEGIN tag was just read, up to its END tag.
int restore_header(Archive_STREAM* stream, Header* out) {
  // The flags refuse a second HEAD_HEAD or HEAD_DB tag; the loop ends only at an END tag that
  // closes the HEAD block.
  bool have_head = false, have_db = false;
  for (;;) {
    Node_TAGHEAD h;
    if (Node_RestoreTagHead(stream, &h) != 0) return -1;
    if (h.type == Node_ATT_HEAD_HEAD) {
      if (have_head)
        return Node_ArchiveRefuse(
            "idb__restore() failed: archive tag Node_ATT_HEAD_HEAD occurs more than once");
      if (Node_RestoreArchiveHeader(stream, &h, &out->archive) != 0) return -1;
      have_head = true;
    } else if (h.type == Node_ATT_HEAD_DB) {
      if (have_db)
        return Node_ArchiveRefuse(
            "idb__restore() failed: archive tag Node_ATT_HEAD_DB occurs more than once");
      if (Node_RestoreDbHeader(stream, &h, &out->db) != 0) return -1;
      have_db = true;
    } else if (h.type == Node_ATT_END || h.type == Node_ATT_BEGIN) {
      // A BEGIN here would open a nested block, which is refused, as is an END that closes any
      // block but HEAD.
      uint8_t block = 0;
      if (Node_RestoreBlockTag(stream, &h, &block) != 0) return -1;
      if (h.type == Node_ATT_BEGIN || block != Node_ATT_HEAD)
        return Node_ArchiveRefuse("idb__restore() failed: unexpected block type #%d", block);
      break;
    } else {
      return Node_ArchiveRefuse("idb__restore() failed: unexpected tag type #%d", h.type);
    }
  }
  if (!have_head) return Node_ArchiveRefuse("idb__restore() failed: missing archive header");
  if (!have_db) return Node_ArchiveRefuse("idb__restore() failed: missing database header");
  // An archive of only some sets holds a catalog that names the nodes of
  // the others: as a new database it could not be whole, so it is refused
  // before anything is restored.
  for (uint32_t flag : out->db.items)
    if (flag == 0)
      return Node_ArchiveRefuse(
          "idb__restore() failed: archive holds only some of the sets of database \"%s\"",
          LogText(out->db.name.c_str()).c_str());
  // Every text is checked before it is logged or used as a name. An empty database name is refused
  // because restore_body may take it as the name to restore under.
  const Node_ARCHIVE_HEADER& a = out->archive;
  if (!plain_text(a.revision) || !plain_text(a.platform) || !plain_text(a.charset) ||
      !plain_text(out->db.name) || out->db.name.empty())
    return Node_ArchiveRefuse("idb__restore() failed: archive header text is not a plain text");
  // Reached only after every check passed, so each logged text holds no zero byte.
  debug_log('I', 1, "idb__restore: version      = %u", a.version);
  debug_log('I', 1, "idb__restore: vol_revision = %s", LogText(a.revision.c_str()).c_str());
  debug_log('I', 1, "idb__restore: platform     = %s", LogText(a.platform.c_str()).c_str());
  debug_log('I', 1, "idb__restore: charset      = %s", LogText(a.charset.c_str()).c_str());
  debug_log('I', 1, "idb__restore: db_name      = %s", LogText(out->db.name.c_str()).c_str());
  return 0;
}

// name starts as the caller's requested name; empty means the header's name is used. colls and
// nodes collect the archived-to-new id maps that idb_restore_catalog applies.
struct RestoreWork {
  std::string name;  // the name restored under
  Header header;
  std::vector<SysCat_COLLMAP> colls;
  std::vector<Node_RESTORED> nodes;
};

// Reads the archive after its magic. 0 restored into tx, 2 the name exists,
// -1 failure.
int restore_body(idb_session* s, Archive_STREAM* stream, RestoreWork* w, Node* tx) {
  // Blocks must come in order: HEAD once, then at most one COLL, then NODE. INFO tags may appear
  // between them and are only logged. The NODE block ends the read: nothing after it is taken from
  // the stream.
  bool have_head = false, have_coll = false;
  for (;;) {
    Node_TAGHEAD h;
    if (Node_RestoreTagHead(stream, &h) != 0) return -1;
    if (h.type == Node_ATT_INFO) {
      std::string text;
      if (Node_RestoreInfo(stream, &h, &text) != 0) return -1;
      debug_log('I', 1, "idb__restore: %s", LogText(text.c_str()).c_str());
      continue;
    }
    if (h.type != Node_ATT_BEGIN)
      return Node_ArchiveRefuse("idb__restore() failed: unexpected tag type #%d", h.type);
    uint8_t block = 0;
    if (Node_RestoreBlockTag(stream, &h, &block) != 0) return -1;
    switch (block) {
      case Node_ATT_HEAD: {
        if (have_head)
          return Node_ArchiveRefuse(
              "idb__restore() failed: archive block Node_ATT_HEAD occurs more than once");
        have_head = true;
        if (restore_header(stream, &w->header) != 0) return -1;
        // An empty requested name takes the archived database's own name, e.g. restoring under ""
        // with header name "ORDERS" restores as "ORDERS".
        if (w->name.empty()) w->name = w->header.db.name;
        // The name is checked right after the header, before any node is read, so a clash returns
        // 2 with nothing restored yet; the row found is only freed.
        SysCat_DB* db = SysCat_get_db_by_name(w->name.c_str(), 0, 0, tx);
        if (db != nullptr) {
          free(db);
          debug_log('I', 0, "idb__restore() failed: database \"%s\" already exists",
                    LogText(w->name.c_str()).c_str());
          return 2;
        }
        break;
      }
      case Node_ATT_COLL:
        if (have_coll)
          return Node_ArchiveRefuse(
              "idb__restore() failed: archive block Node_ATT_COLL occurs more than once");
        if (!have_head)
          return Node_ArchiveRefuse(
              "idb__restore() failed: missing Node_ATT_HEAD archive block before Node_ATT_COLL");
        have_coll = true;
        if (restore_coll(stream, &w->colls, tx) != 0) return -1;
        // A COLL block with no sequences is refused: the restored catalog needs a map for its
        // collation ids.
        if (w->colls.empty())
          return Node_ArchiveRefuse("idb__restore() failed: missing collating sequence map");
        break;
      case Node_ATT_NODE:
        if (!have_head)
          return Node_ArchiveRefuse(
              "idb__restore() failed: missing Node_ATT_HEAD archive block before Node_ATT_NODE");
        // All nodes are restored inside tx, and then the catalog is registered from the header,
        // the collation map and the node map.
        if (Node_RestoreAllNodes(stream, &h, block, &w->nodes, tx) != 0) return -1;
        return idb_restore_catalog(s, w->name.c_str(), &w->header.db, w->colls, w->nodes, tx);
      default: return Node_ArchiveRefuse("idb__restore() failed: unexpected block type #%d", block);
    }
  }
}

// --- The sysobjects rows of a restored database's sets -------------------------------------------

template <typename Row, typename Each>
int walk(SysCat_DB_CATALOG* cat, int sys_id, Node* tx, Each each) {
  // Each row is freed after its callback and the walk stops at the first nonzero callback.
  // SysCat_get returning 1 marks the end of the rows (0); any other status is -1. Example: three
  // rows, all callbacks 0, the fourth get returns 1, so the result is 0.
  SysCat_GETSTATE st;
  void* row = nullptr;
  int rc = SysCat_get(cat, sys_id, SysCat_GET_FIRST, nullptr, &st, &row, tx);
  for (; rc == 0; rc = SysCat_get(cat, sys_id, SysCat_GET_NEXT, nullptr, &st, &row, tx)) {
    const int r = each(static_cast<const Row*>(row));
    free(row);
    row = nullptr;
    if (r != 0) return -1;
  }
  return rc == 1 ? 0 : -1;
}

// The name of index idx's node on table tableid (idb_index_node_name): a
// master key names the item of the table's first entry, as create does;
// clients define a master's key without a segment row.
int index_object_name(SysCat_DB_CATALOG* cat, uint32_t tableid, const SysCat_INDEX* idx,
                      bool master_key, Node* tx, std::string* out) {
  // The table row is read only for its name, which is copied before the row is freed.
  SysCat_TABLE* t = SysCat_get_table_by_id(cat, tableid, tx);
  if (t == nullptr) return -1;
  const std::string set_name = t->name != nullptr ? t->name : "";
  free(t);
  if (!master_key) {
    *out = idb_index_node_name(set_name.c_str(), idx->name != nullptr ? idx->name : "");
    return 0;
  }
  // Every tablecolumn row is scanned; the table's row with idx 1, its first entry, gives the
  // column whose name the key node carries.
  uint32_t colid = 0;
  if (walk<SysCat_TABLECOLUMN>(cat, SysTableColumn_ID, tx, [&](const SysCat_TABLECOLUMN* tc) {
        if (tc->tableid == tableid && tc->idx == 1) colid = tc->colid;
        return 0;
      }) != 0)
    return -1;
  SysCat_COLUMN* col = SysCat_get_column_by_id(cat, colid, tx);
  if (col == nullptr) return -1;
  *out = idb_index_node_name(set_name.c_str(), col->name != nullptr ? col->name : "");
  free(col);
  return 0;
}

// SysCat_OBJECT holds a non-const name pointer; name stays alive until SysCat_add_object returns.
int add_object(uint32_t id, uint32_t type, const std::string& name, uint32_t link, Node* tx) {
  SysCat_OBJECT o{id, type, const_cast<char*>(name.c_str()), link};
  return SysCat_add_object(&o, tx);
}

// Every row links to the database's own node. Tables with a type and a node get a type 3 row;
// master-key indexes (sysindex flags bit 2) and each tableindex node get a type 4 row under the
// name idb_index_node_name gives.
int add_set_objects(SysCat_DB_CATALOG* cat, Node* tx) {
  const uint32_t link = cat->db->nodeid;
  if (walk<SysCat_TABLE>(cat, SysTables_ID, tx, [&](const SysCat_TABLE* t) {
        if (t->type == 0 || t->nodeid == 0) return 0;
        return add_object(t->nodeid, 3, t->name != nullptr ? t->name : "", link, tx);
      }) != 0)
    return -1;
  if (walk<SysCat_INDEX>(cat, SysIndex_ID, tx, [&](const SysCat_INDEX* ix) {
        if ((ix->flags & 4u) == 0 || ix->nodeid == 0) return 0;
        std::string name;
        if (index_object_name(cat, ix->tableid, ix, true, tx, &name) != 0) return -1;
        return add_object(ix->nodeid, 4, name, link, tx);
      }) != 0)
    return -1;
  return walk<SysCat_TABLEINDEX>(cat, SysTableIndex_ID, tx, [&](const SysCat_TABLEINDEX* ti) {
    if (ti->nodeid == 0) return 0;
    SysCat_INDEX* ix = SysCat_get_index_by_id(cat, ti->idxid, tx);
    if (ix == nullptr) return -1;
    std::string name;
    const int rc = index_object_name(cat, ti->tableid, ix, false, tx, &name);
    free(ix);
    if (rc != 0) return -1;
    return add_object(ti->nodeid, 4, name, link, tx);
  });
}

}  // namespace

// --- Store ---------------------------------------------------------------------------------------

int idb_store_db(idb_session* s, int32_t dbid, Archive_STREAM* stream, int32_t* status,
                 int32_t set_cnt, const int32_t* set_flags) {
  debug_log('I', 3, "idb__store(dbid=%d)", static_cast<int>(dbid));
  status[5] = IDB_STORE;
  status[8] = 0;
  db_ctx* ctx = idb_get_db_ctx(s, dbid);
  if (ctx == nullptr) {
    IDB_ERROR(s, S_BADID, 0);
    return idb_fail_status(s, -1, status);
  }
  // Store needs mode 13, one of the two exclusive modes; mode 3 is refused with S_BADMODE.
  if (ctx->mode != 13) return idb_fail_status(s, S_BADMODE, status);
  // An open transaction blocks the store with code 32.
  if (Tlog_TxDepth(idb_tx_node(s)) != 0) return idb_fail_status(s, IDB_RC_OPEN_TX, status);
  const global& schema = ctx->root->schema;
  // set_cnt 0 stores every set. A positive count must equal the schema's set count and come with
  // flags; e.g. a 5-set schema with set_cnt 3 gives S_BAD.
  if (set_cnt < 0 || (set_cnt > 0 && (set_cnt != schema.set_cnt || set_flags == nullptr))) {
    IDB_ERROR(s, S_BAD, 0);
    return idb_fail_status(s, -1, status);
  }
  // The flags go into the header as the set selection. With set_cnt 0 the list is empty, so a full
  // store writes no flags and restore's check for a 0 flag passes.
  std::vector<uint32_t> items(static_cast<size_t>(set_cnt));
  for (int32_t i = 0; i < set_cnt; ++i) items[i] = static_cast<uint32_t>(set_flags[i]);
  const SysCat_DB* db = ctx->root->cat->db;
  int rc = Node_BeginArchive(stream, db->name, db->flags, db->nodeid, items.data(),
                             static_cast<uint32_t>(items.size()));
  if (rc == 0) rc = SysCat_db_dump(stream, ctx->root->cat);
  // A zero flag leaves that set's nodes out. The archive still carries the full catalog, so
  // restore refuses such an archive.
  for (int32_t i = 0; rc == 0 && i < schema.set_cnt; ++i) {
    if (set_cnt > 0 && set_flags[i] == 0) continue;
    rc = store_set(stream, schema.set[i]);
  }
  if (rc == 0) rc = Node_EndArchive(stream);
  // Any failure in header, dump, sets or EOF is reported as S_VOLNODE with the lower layer's
  // status as sub-code.
  if (rc != 0) {
    IDB_ERROR(s, S_VOLNODE, idb_lower_status());
    return idb_fail_status(s, -1, status);
  }
  clear_status(status);
  s->error.code = 0;
  return 0;
}

// --- Restore -------------------------------------------------------------------------------------

int restore_coll(Archive_STREAM* stream, std::vector<SysCat_COLLMAP>* map, Node* tx) {
  // Reads COLL_DATA tags until the END tag; an END that closes any block but COLL is refused.
  for (;;) {
    Node_TAGHEAD h;
    if (Node_RestoreTagHead(stream, &h) != 0) return -1;
    if (h.type == Node_ATT_COLL_DATA) {
      uint32_t archived = 0, now = 0;
      if (Node_RestoreColl(stream, &h, &archived, &now, tx) != 0) return -1;
      // Pairs are appended in archive order; the map may repeat an id if the archive does.
      map->push_back({archived, now});
      continue;
    }
    if (h.type != Node_ATT_END)
      return Node_ArchiveRefuse("idb__restore() failed: unexpected tag type #%d", h.type);
    uint8_t block = 0;
    if (Node_RestoreBlockTag(stream, &h, &block) != 0) return -1;
    if (block != Node_ATT_COLL)
      return Node_ArchiveRefuse("idb__restore() failed: unexpected block type #%d", block);
    return 0;
  }
}

int idb_restore_catalog(idb_session* s, const char* db_name, const Node_DB_HEADER* head,
                        const std::vector<SysCat_COLLMAP>& colls,
                        const std::vector<Node_RESTORED>& nodes, Node* tx) {
  // The node map keeps the order of nodes, pairing each archived id with its restored node.
  std::vector<SysCat_NODEMAP> map;
  map.reserve(nodes.size());
  for (const Node_RESTORED& r : nodes) map.push_back({r.archived_id, r.node});
  const SysCat_DBHEAD dbhead{db_name, head->flags};
  SysCat_DB_CATALOG* cat = SysCat_db_restore(&dbhead, colls.data(), static_cast<int>(colls.size()),
                                             map.data(), static_cast<int>(map.size()), tx);
  // A failed catalog restore is S_SYSCAT, with the lower status as sub-code; the caller rolls back
  // tx.
  if (cat == nullptr) {
    IDB_ERROR(s, S_SYSCAT, idb_lower_status());
    return -1;
  }
  const int rc = add_set_objects(cat, tx);
  // The catalog is closed before rc is checked, so it is closed on both paths.
  SysCat_db_close(cat);
  if (rc != 0) {
    debug_log('I', 0, "idb__restore_catalog: sysobjects rows of \"%s\" could not be added",
              LogText(db_name).c_str());
    IDB_ERROR(s, S_SYSCAT, idb_lower_status());
    return -1;
  }
  return 0;
}

// Returns 0 restored, 1 not an archive, 2 the name exists, -1 any other failure.
int idb_restore(idb_session* s, Archive_STREAM* stream, int32_t* status, std::string* db_name) {
  debug_log('I', 3, "idb__restore()");
  status[5] = IDB_RESTORE;
  status[8] = 0;
  // The magic is checked before the transaction check, so a bad stream gives 1 even inside a
  // transaction.
  if (Node_RestoreMagic(stream) != 0) {
    debug_log('I', 1, "idb__restore: not a valid archive");
    IDB_ERROR(s, S_VOLNODE, idb_lower_status());
    idb_fail_status(s, -1, status);
    return 1;
  }
  Node* tx = idb_tx_node(s);
  // Restore runs in its own command transaction, so an open one is refused with code 32.
  if (Tlog_TxDepth(tx) != 0) return idb_fail_status(s, IDB_RC_OPEN_TX, status);
  if (idb_begin_cmd(s, "DBRESTORE") != 0) return idb_fail_status(s, -1, status);
  RestoreWork w;
  w.name = *db_name;
  // Clearing the code lets the failure path tell whether a step set its own code or only refused
  // the archive.
  s->error.code = 0;
  const int rc = restore_body(s, stream, &w, tx);
  // If the commit itself fails, no rollback is run here and the status comes from the session's
  // record.
  if (rc == 0 && idb_commit_cmd(s) == 0) {
    if (db_name->empty()) *db_name = w.name;
    clear_status(status);
    s->error.code = 0;
    return 0;
  }
  // Every failed body is rolled back, including 2; its record is still empty then, so it gets
  // S_VOLNODE.
  if (rc != 0) {
    if (s->error.code == 0) IDB_ERROR(s, S_VOLNODE, idb_lower_status());
    idb_rollback_cmd(s);
  }
  idb_fail_status(s, -1, status);
  // On 2 the name that clashed is handed back so the caller can report it.
  if (rc == 2) {
    if (db_name->empty()) *db_name = w.name;
    return 2;
  }
  return -1;
}
