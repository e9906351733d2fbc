// idb_delete.cpp - DBDELETE, unlinking a detail record from its chains,
// the masters' bookkeeping and removing a record with its keys (see
// idb_delete.h).
//
// State: none of its own; the cursor is the open database's `set_ctx`, the
// node list, advisory locks and error record are the session's.
#include "access/idb_delete.h"

#include <cerrno>
#include <cstring>

#include "access/idb_cmd.h"
#include "access/idb_dbctx.h"
#include "access/idb_lookup.h"
#include "access/idb_put.h"
#include "access/idb_rec.h"
#include "access/idb_status.h"
#include "base/panic.h"
#include "base/vbuf.h"
#include "storage/disk_bytes.h"
#include "storage/fixrec.h"

namespace {

// A null mask selects every path; otherwise path p is selected only when its word is nonzero.
bool selected(const int32_t* mask, uint32_t p) { return mask == nullptr || mask[p] != 0; }

// Neighbour n of the record on path p must link back to it (at byte ofs of
// its link: 0 forward, 4 backward); that link becomes to.
int relink(idb_session* s, const idb_set* set, uint32_t n, uint32_t p, uint32_t ofs, uint32_t recno,
           uint32_t to, vbuf* buf) {
  // The neighbour is read into the caller's shared buffer, and its link is checked before it is
  // overwritten. Example: for record 7 in chain 3→7→9, neighbour 3's forward link (ofs 0) must
  // read 7 and becomes 9, and neighbour 9's backward link (ofs 4) must read 7 and becomes 3. A
  // mismatch answers S_POINTER and nothing is written.
  uint8_t* media = static_cast<uint8_t*>(buf->data);
  if (idb_read_linked(s, set, n, media, buf->size, S_POINTER) != 0) return -1;
  uint8_t* link = idb_link_of(set, media, p) + ofs;
  if (le_get32(link) != recno) {
    IDB_ERROR(s, S_POINTER, 0);
    return -1;
  }
  le_put32(link, to);
  return idb_write_rec(s, set, n, media, buf->size);
}

// The deleted record's own links are read but never changed: related_path and the cursor still
// need them after the unlink.
int unlink_path(idb_session* s, const idb_set* set, uint8_t* media, uint32_t recno, uint32_t p,
                vbuf* buf) {
  const uint8_t* mine = idb_link_of(set, media, p);
  const uint32_t f = le_get32(mine), b = le_get32(mine + 4);
  // A link of 0 means there is no neighbour on that side (the record was first or last), so only
  // the master's first or last needs fixing, which related_path does.
  if (b != 0 && relink(s, set, b, p, 0, recno, f, buf) != 0) return -1;
  if (f != 0 && relink(s, set, f, p, 4, recno, b, buf) != 0) return -1;
  return 0;
}

// The master is found by the detail's search-item value, read into buf, and its head for this path
// has 1 taken from its count. Then either the whole master is deleted or its head is corrected and
// rewritten.
int related_path(idb_session* s, const global* schema, const idb_set* set, const uint8_t* media,
                 uint32_t recno, uint32_t p, bool keep, vbuf* buf) {
  const idb_path& path = set->path[p];
  const idb_set* mset = &schema->set[path.set];
  ZENT_ASSERT(buf->size >= media_len(mset) && "tmp_buf_sz >= media_len(mset)");
  uint8_t* master = static_cast<uint8_t*>(buf->data);
  uint32_t mrec = 0;
  // Only a missing master becomes S_NOMASTER; a tree or file failure keeps its own code.
  if (idb_master_lookup(s, schema, mset, media + set->offset[path.search], &mrec) != 0) {
    if (s->error.code == S_NOREC) IDB_ERROR(s, S_NOMASTER, 0);
    return -1;
  }
  if (idb_read_linked(s, mset, mrec, master, buf->size, S_IMAGE) != 0) return -1;
  uint8_t* head = idb_head_of(mset, master, static_cast<uint32_t>(path.path));
  const uint32_t count = le_get32(head);
  // A detail is leaving, so a count already at 0 cannot be right.
  if (count == 0) {
    IDB_ERROR(s, S_POINTER, 0);
    return -1;
  }
  le_put32(head, count - 1);
  // Every path of the master is checked after the decrement, not just this one, so an automatic
  // master goes only when all its chains are empty.
  bool empty = true;
  for (uint32_t mp = 0; mp < mset->s.path_cnt; ++mp)
    if (le_get32(idb_head_of(mset, master, mp)) != 0) empty = false;
  // The master record is removed with its keys, so its head is neither corrected nor written back.
  if (empty && mset->s.type == 'A' && !keep) return idb_del_rec(s, mset, master, mrec);
  const uint8_t* mine = idb_link_of(set, const_cast<uint8_t*>(media), p);
  // Each head holds the count at byte 0, the first detail at 4 and the last at 8. Example: for
  // chain 3→7→9, deleting 3 moves first to 3's forward link, 7; deleting 9 moves last to 9's
  // backward link, 7.
  if (le_get32(head + 4) == recno) le_put32(head + 4, le_get32(mine));
  if (le_get32(head + 8) == recno) le_put32(head + 8, le_get32(mine + 4));
  // When the only detail leaves, its links are both 0, so first and last must both have become 0.
  if (count == 1 && (le_get32(head + 4) != 0 || le_get32(head + 8) != 0)) {
    IDB_ERROR(s, S_POINTER, 0);
    return -1;
  }
  return idb_write_rec(s, mset, mrec, master, buf->size);
}

// A key removal's outcome as the access layer reports it.
int key_gone(idb_session* s, int rc) {
  // RET_SPECIAL (no such key) is reported with sub-code 0; any other failure carries errno as the
  // sub-code.
  if (rc == RET_SUCCESS) return 0;
  if (rc == RET_SPECIAL)
    IDB_ERROR(s, S_BTREE, 0);
  else
    IDB_ERROR(s, S_BTREE, errno);
  return -1;
}

// These are the arguments handed to delete_work through idb_run_cmd's void pointer. media lives in
// idb_delete's work buffer, so it outlives the command and the cursor's links can be taken from it
// afterwards.
struct Delete {
  const global* schema;
  db_ctx* ctx;
  int setno;
  uint8_t* media;  // the record as read
  uint32_t recno;
};

// The current record is read first, and the record-lock check comes before any change. A nonzero
// lock code is returned as is, as a code given directly.
int32_t delete_body(idb_session* s, Delete& w) {
  const idb_set* set = &w.schema->set[w.setno];
  if (idb_read_current(s, set, w.recno, w.media, IDB_WORK_BUF) != 0) return -1;
  const int32_t lc = idb_rec_lock_code(s, w.ctx, w.setno, w.media);
  if (lc != 0) return lc;
  // A master, or any set that is not 'D', is only deleted while every path head counts 0. A detail
  // with paths is unlinked first and then its masters' bookkeeping is updated, both from the same
  // unchanged media.
  if (set->s.type != 'D') {
    for (uint32_t p = 0; p < set->s.path_cnt; ++p)
      if (le_get32(idb_head_of(set, w.media, p)) != 0) {
        IDB_ERROR(s, S_CANTDEL, 0);
        return -1;
      }
  } else if (set->s.path_cnt > 0) {
    if (idb_unlink_chain(s, set, w.media, w.recno, nullptr) != 0) return -1;
    if (idb_del_related(s, w.schema, set, w.media, w.recno, nullptr) != 0) return -1;
  }
  return idb_del_rec(s, set, w.media, w.recno);
}

// The nodes are closed on both success and failure. The flag asks for the detail case when the set
// is 'D'.
int32_t delete_work(idb_session* s, void* arg) {
  Delete& w = *static_cast<Delete*>(arg);
  const idb_set* set = &w.schema->set[w.setno];
  if (idb_open_change_nodes(s, w.schema, w.setno, set->s.type == 'D') != 0) return -1;
  const int32_t rc = delete_body(s, w);
  idb_close_nodes(s);
  return rc;
}

}  // namespace

// One buffer serves every path. The session's advisory-lock state is saved before each path and
// restored after it. The loop stops at the first failure, leaving the remaining paths untouched.
int idb_unlink_chain(idb_session* s, const idb_set* set, uint8_t* media, uint32_t recno,
                     const int32_t* path_mask) {
  vbuf* buf = VBUF_OPEN(IDB_WORK_BUF);
  int rc = 0;
  for (uint32_t p = 0; rc == 0 && p < set->s.path_cnt; ++p) {
    if (!selected(path_mask, p)) continue;
    const int save = Node_SaveAdvLock(s->adv_locks);
    rc = unlink_path(s, set, media, recno, p, buf);
    Node_RestoreAdvLock(s->adv_locks, save);
  }
  VBuf_Close(buf);
  return rc;
}

// A path's master is kept only when keep_mask is given and its word for that path is nonzero.
int idb_del_related(idb_session* s, const global* schema, const idb_set* set, uint8_t* media,
                    uint32_t recno, const int32_t* path_mask, const int32_t* keep_mask) {
  vbuf* buf = VBUF_OPEN(IDB_WORK_BUF);
  int rc = 0;
  for (uint32_t p = 0; rc == 0 && p < set->s.path_cnt; ++p)
    if (selected(path_mask, p))
      rc = related_path(s, schema, set, media, recno, p, keep_mask != nullptr && keep_mask[p] != 0,
                        buf);
  VBuf_Close(buf);
  return rc;
}

// The record file entry goes first, and a failure there maps to S_VOLFREC with the lower layer's
// status. Then each key tree of the set drops the record's key, built from media into one shared
// key buffer, stopping at the first failure.
int idb_del_rec(idb_session* s, const idb_set* set, const uint8_t* media, uint32_t recno) {
  if (FixRec_Delete(set->s.node, recno, nullptr, idb_tx_node(s)) != 0) {
    IDB_ERROR(s, S_VOLFREC, idb_lower_status());
    return -1;
  }
  vbuf* keybuf = VBUF_OPEN(IDB_WORK_BUF);
  const int rc = idb_each_key_tree(s, set, [&](btree_HANDLE* t, int) {
    return key_gone(s, idb_delete_key(t, btree_GetKeyDef(t), keybuf, media));
  });
  VBuf_Close(keybuf);
  return rc;
}

int idb_delete(idb_session* s, int32_t dbid, const void* set_ref, int set_size, int32_t mode,
               int32_t* status) {
  // The call and mode are written into status first, so even a refusal reports them.
  status[5] = IDB_DELETE;
  status[8] = mode;
  db_ctx* ctx = nullptr;
  int setno = -1;
  const int32_t refused =
      idb_change_refusals(s, dbid, set_ref, set_size, mode == 1, nullptr, &ctx, &setno);
  if (refused != 0) return idb_fail_status(s, refused, status);
  const global* schema = &ctx->root->schema;
  const idb_set* set = &schema->set[setno];
  set_ctx* c = &ctx->sets[setno];
  vbuf* work = VBUF_OPEN(IDB_WORK_BUF);
  // The whole media record, links included, must fit the work buffer.
  ZENT_ASSERT(work->size >= media_len(set) && "sz >= media_len(set)");
  // The record deleted is always the cursor's current record number.
  Delete w{schema, ctx, setno, static_cast<uint8_t*>(work->data), static_cast<uint32_t>(c->recno)};
  const int32_t rc = idb_run_cmd(s, "DBDELETE", delete_work, &w);
  if (rc != 0) {
    VBuf_Close(work);
    return idb_fail_status(s, rc, status);
  }
  // The deleted record stays current; its links lead a chained read on.
  idb_cursor_links(c, set, w.media);
  VBuf_Close(work);
  // On success, status describes the deleted record, which stays current.
  idb_record_status(s, set, c, status);
  return 0;
}
