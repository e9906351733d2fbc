// idb_get.cpp - DBGET: reads by record number, serial, chained, calculated
// and index reads, and the cursor they move (see idb_get.h).
//
// State: none of its own; the cursor is the open database's `set_ctx`.
// The media record goes through one work buffer (base/vbuf); keys stay in the B-tree handle's buffers until copied into
// the cursor. A node-lock retry yields (idb_bt_seq); a step whose cursor
// another session's change invalidated is sought again from its key.
#include "access/idb_get.h"

#include <cstring>

#include "access/idb_cmd.h"
#include "access/idb_dbctx.h"
#include "access/idb_key.h"
#include "access/idb_lookup.h"
#include "access/idb_re.h"
#include "access/idb_rec.h"
#include "access/idb_status.h"
#include "base/debug_log.h"
#include "base/panic.h"
#include "base/vbuf.h"
#include "storage/disk_bytes.h"
#include "storage/fixrec.h"

namespace {

// This is the per-call state of a DBGET. work points into idb_get's work buffer; the mode's read
// fills it, and idb_get copies the user record from it.
struct Get {
  idb_session* s;
  const global* schema;
  const idb_set* set;
  set_ctx* c;
  uint8_t* work;  // the media record
  uint32_t work_len;
};

// Reads recno into the work buffer through the set's record file; it
// becomes the current record. 0 or -1.
int read_recno(Get& r, uint32_t recno) {
  // The set's record file must already be held. The cursor moves to recno only on a successful
  // read, so a failed read leaves the current record where it was.
  if (idb_held_node(r.s, r.c, r.set) == nullptr) return -1;
  const int rc = idb_read_rec(r.s, 0, r.set, recno, r.work, r.work_len);
  if (rc == 0) r.c->recno = static_cast<int32_t>(recno);
  return rc;
}

// Modes 2 and 3: the next used record number in the direction.
int read_serial(Get& r, bool forward) {
  // The scan starts next to the current record and steps over deleted numbers. Example: with
  // current 5, 6 deleted and 7 used, a forward read returns 7 and 7 becomes current.
  Node* node = idb_held_node(r.s, r.c, r.set);
  if (node == nullptr) return -1;
  const uint32_t cur = static_cast<uint32_t>(r.c->recno);
  // With no current record (0), a forward read starts at 1 and a backward read starts at the
  // file's highest record number.
  uint32_t at = forward ? cur + 1 : (cur != 0 ? cur - 1 : FixRec_MaxRecno(node));
  int out = 0;
  for (;;) {
    const int rc = FixRec_Get(node, at, r.work, nullptr, idb_tx_node(r.s));
    if (rc == 0) break;
    // Only a result of 1 is classified by idb_rec_state; any other failure leaves state 0 and ends
    // as S_VOLFREC.
    const int state = rc == 1 ? idb_rec_state() : 0;
    if (state == FixRec_R_DELETED) {
      at = forward ? at + 1 : at - 1;
      continue;
    }
    // Running off the end going forward, or reaching record number 0 going backward, is S_EOF with
    // the state as sub-code.
    if ((forward && state == FixRec_R_END) || (!forward && state == FixRec_R_RECNO_ZERO))
      IDB_ERROR(r.s, S_EOF, state);
    else
      IDB_ERROR(r.s, S_VOLFREC, idb_lower_status());
    out = -1;
    break;
  }
  if (out == 0) r.c->recno = static_cast<int32_t>(at);
  return out;
}

bool same_key(const btree_DBT& key, const uint8_t* k, uint32_t n) {
  return key.size == n && memcmp(key.data, k, n) == 0;
}

// The first key of a read from index position mode (1, 2, 3 or 4).
int position(btree_HANDLE* t, const set_ctx* c, int32_t mode, bool forward, btree_DBT* key,
             btree_DBT* data) {
  // After a previous index read the cursor sits on a whole key, so the read steps from it. Without
  // an argument, only forward from BEFORE (first key) or backward from AFTER (last key) has
  // anything to read; other combinations yield RET_SPECIAL.
  if (mode == IDB_IDX_ON_FWD || mode == IDB_IDX_ON_BWD)
    return idb_step_from(t, c->key, static_cast<uint32_t>(c->key_len), forward, key, data);
  if (c->arg_len == 0) {
    if (forward && mode == IDB_IDX_BEFORE) return idb_bt_seq(t, key, data, BT_SEQ_FIRST);
    if (!forward && mode == IDB_IDX_AFTER) return idb_bt_seq(t, key, data, BT_SEQ_LAST);
    return RET_SPECIAL;
  }
  *key = btree_DBT{c->key, static_cast<uint32_t>(c->arg_len)};
  // A backward read starts at the key before the one found, or at the last key when the seek found
  // nothing at or after the argument.
  int r = idb_bt_seq(t, key, data, mode == IDB_IDX_BEFORE ? BT_SEQ_CURSOR : BT_SEQ_PREFIX);
  if (!forward) {
    if (r == RET_SUCCESS)
      r = idb_bt_seq(t, key, data, BT_SEQ_PREV);
    else if (r == RET_SPECIAL)
      r = idb_bt_seq(t, key, data, BT_SEQ_LAST);
  }
  return r;
}

bool pattern_match(const set_ctx* c, const btree_DBT& key) {
  // Only the leading character segments (pat_span bytes, or the whole key if shorter) are matched
  // against the pattern.
  const uint32_t n =
      key.size < static_cast<uint32_t>(c->pat_span) ? key.size : static_cast<uint32_t>(c->pat_span);
  return idb_re_match(static_cast<const uint8_t*>(key.data), n, c->pattern, false) != nullptr;
}

// Reads through the positioned index (read_indx): forward or backward,
// bound to the chain of the argument (modes 5 and 6) or not (15, 16).
int read_indx(Get& r, bool forward, bool bound) {
  set_ctx* c = r.c;
  // A DBGET 5, 6, 15 or 16 needs a cursor positioned by DBFIND or by an earlier index read.
  if (c->index_mode == IDB_IDX_NONE || c->key == nullptr) {
    IDB_ERROR(r.s, S_ENDCHAIN, 0);
    return -1;
  }
  void* coll = nullptr;
  // Index 1 is the master key tree of a master set; indexes from 2 up number set->index, as DBFIND
  // sets them.
  if (c->index == 1)
    ZENT_ASSERT((r.set->s.type == 'M' || r.set->s.type == 'A') &&
                "set->s.type == 'M' || set->s.type == 'A'");
  else
    ZENT_ASSERT(c->index - 2 >= 0 && c->index - 2 < static_cast<int32_t>(r.set->s.index_cnt) &&
                "idx >= 0 && idx < set->s.index_cnt");
  Node* node = idb_index_node(r.set, c->index, &coll);
  btree_HANDLE* t = nullptr;
  if (idb_bt_open(r.s, node, coll, &t) != 0) return -1;
  const btree_KEYDEF* kd = btree_GetKeyDef(t);
  ZENT_ASSERT(kd->k_nparts == static_cast<uint32_t>(c->seg_cnt) &&
              "keydef->k_nparts == set_ctx->idx_desc.seg_cnt");
  ZENT_ASSERT(kd->k_len == static_cast<uint32_t>(c->key_len) &&
              "keydef->k_len == set_ctx->idx_desc.key_length");
  int32_t mode = c->index_mode;
  // A range counted by DBFIND mode 1 is read forward from its first key or backward from its last.
  if (mode == IDB_IDX_RANGE) mode = forward ? IDB_IDX_BEFORE : IDB_IDX_AFTER;
  ZENT_ASSERT(mode >= IDB_IDX_BEFORE && mode <= IDB_IDX_ON_BWD &&
              "read_indx(): bad set_ctx->idx_mode");
  btree_DBT key{};
  btree_DBT data{};
  int rc = RET_CURSOR;
  // Positioning is retried while another session's change invalidates the cursor. After
  // IDB_CURSOR_TRIES attempts RET_CURSOR stays and is reported as S_BTREE.
  for (int tries = 0; rc == RET_CURSOR && tries < IDB_CURSOR_TRIES; ++tries)
    rc = position(t, c, mode, forward, &key, &data);
  vbuf* scratch = nullptr;
  // A bound read steps over keys that collate with the argument but differ in their bytes, and
  // over keys that fail the pattern. It stops at the first key inside the range; any other
  // position ends the chain. Unbound reads apply neither test.
  while (bound && rc == RET_SUCCESS) {
    const idb_chain_pos at = idb_chain_key(c, kd, coll, &key);
    const bool skip = at == IDB_CHAIN_OTHER ||
                      (at == IDB_CHAIN_IN && c->pattern != nullptr && !pattern_match(c, key));
    if (!skip) {
      if (at != IDB_CHAIN_IN) rc = RET_SPECIAL;
      break;
    }
    rc = idb_bt_seq(t, &key, &data, forward ? BT_SEQ_NEXT : BT_SEQ_PREV);
    // key.data points into the handle's buffers, which the re-seek overwrites, so the key is
    // copied to scratch first. idb_step_from then does its own retries.
    if (rc == RET_CURSOR) {
      // The handle still holds the key stepped from: seek it again.
      if (scratch == nullptr) scratch = VBUF_OPEN(key.size);
      if (scratch->size < key.size) open_vbuf(scratch, key.size);
      memcpy(scratch->data, key.data, key.size);
      rc = idb_step_from(t, static_cast<const uint8_t*>(scratch->data), key.size, forward, &key,
                         &data);
    }
  }
  VBuf_Close(scratch);
  int out = -1;
  if (rc == RET_SUCCESS) {
    ZENT_ASSERT(data.size == sizeof(uint32_t) && "data.size == sizeof(recno_t)");
    const uint32_t recno = le_get32(static_cast<const uint8_t*>(data.data));
    // The record read's failure is reported as S_VOLFREC, keeping its sub-code.
    if (read_recno(r, recno) != 0) {
      IDB_ERROR(r.s, S_VOLFREC, r.s->error.sub_code);
    } else {
      // The cursor's key buffer holds key_len bytes, so at most that much is copied.
      const uint32_t n = key.size < static_cast<uint32_t>(c->key_len)
                             ? key.size
                             : static_cast<uint32_t>(c->key_len);
      memcpy(c->key, key.data, n);
      // The next index read steps from this key rather than positioning again.
      c->index_mode = forward ? IDB_IDX_ON_FWD : IDB_IDX_ON_BWD;
      out = 0;
    }
  } else if (rc == RET_SPECIAL) {
    // Running out of keys is the end of the chain for a bound read and the end of the file
    // otherwise.
    if (bound)
      IDB_ERROR(r.s, S_ENDCHAIN, 0);
    else
      IDB_ERROR(r.s, S_EOF, 0);
  } else {
    IDB_ERROR(r.s, S_BTREE, idb_lower_status());
  }
  idb_bt_close(r.s, t);
  return out;
}

int read_chained(Get& r, bool forward) {
  // A positioned index cursor takes precedence over a path chain.
  if (r.c->index_mode != IDB_IDX_NONE) return read_indx(r, forward, true);
  if (r.set->s.type != 'D') {
    IDB_ERROR(r.s, S_ENDCHAIN, 0);
    return -1;
  }
  if (r.set->s.path_cnt == 0) {
    IDB_ERROR(r.s, S_BADMODE, 0);
    return -1;
  }
  // fwd and bwd start as the master's first and last from DBFIND, and are taken from each record
  // read after that. Example: a head with first 7 and last 9 makes DBGET 5 read 7 and DBGET 6 read
  // 9. A link of 0 ends the chain.
  const uint32_t link = static_cast<uint32_t>(forward ? r.c->fwd : r.c->bwd);
  if (link == 0) {
    IDB_ERROR(r.s, S_ENDCHAIN, 0);
    return -1;
  }
  if (read_recno(r, link) == 0) return 0;
  // A link to a number that is missing or past the file's end means the chain itself is
  // inconsistent, so it is reported as S_BROKEN.
  if (r.s->error.code == S_NOREC || r.s->error.code == S_DIREOF) IDB_ERROR(r.s, S_BROKEN, 0);
  return -1;
}

int read_directed(Get& r, std::span<const uint8_t> arg) {
  int32_t recno = 0;
  // The argument must hold at least a 4-byte record number.
  if (arg.size() < sizeof recno) {
    IDB_ERROR(r.s, S_BAD, 0);
    return -1;
  }
  memcpy(&recno, arg.data(), sizeof recno);
  if (recno == 0) {
    IDB_ERROR(r.s, S_DIRBOF, 0);
    return -1;
  }
  if (read_recno(r, static_cast<uint32_t>(recno)) == 0) return 0;
  if (r.s->error.code == S_NOREC) {
    // A serial read continues after the unused number.
    r.c->recno = recno;
    // The links are cleared, so a chained read from this unused number answers S_ENDCHAIN.
    r.c->fwd = 0;
    r.c->bwd = 0;
  }
  return -1;
}

int read_calculated(Get& r, std::span<const uint8_t> arg) {
  // Calculated reads need a master key, so detail sets are refused.
  if (r.set->s.type == 'D') {
    IDB_ERROR(r.s, S_BADMODE, 0);
    return -1;
  }
  if (arg.size() < r.schema->item[r.set->entry[0].item].size) {
    IDB_ERROR(r.s, S_BAD, 0);
    return -1;
  }
  // The record file is opened for this read alone and closed whatever the outcome. Lookup and read
  // failures keep their own codes, and the cursor moves only on success.
  if (idb_open_node(r.s, r.set, 1) != 0) return -1;
  uint32_t recno = 0;
  int rc = idb_master_lookup(r.s, r.schema, r.set, arg.data(), &recno);
  if (rc == 0) rc = idb_read_rec(r.s, 0, r.set, recno, r.work, r.work_len);
  idb_close_nodes(r.s);
  if (rc == 0) r.c->recno = static_cast<int32_t>(recno);
  return rc;
}

int dispatch(Get& r, int32_t mode, std::span<const uint8_t> arg) {
  switch (mode) {
    case 1:
      // Mode 1 re-reads the current record; a number past the file's end is reported as S_NOREC
      // with the same sub-code.
      if (read_recno(r, static_cast<uint32_t>(r.c->recno)) == 0) return 0;
      if (r.s->error.code == S_DIREOF) IDB_ERROR(r.s, S_NOREC, r.s->error.sub_code);
      return -1;
    case 2: return read_serial(r, true);
    case 3: return read_serial(r, false);
    case 4: return read_directed(r, arg);
    case 5: return read_chained(r, true);
    case 6: return read_chained(r, false);
    case 7: return read_calculated(r, arg);
    case 15: return read_indx(r, true, false);
    case 16: return read_indx(r, false, false);
    // Mode numbers 8 to 14 and any number outside 1 to 16 are refused here.
    default: IDB_ERROR(r.s, S_BADMODE, 0); return -1;
  }
}

}  // namespace

Node* idb_index_node(const idb_set* set, int32_t index, void** coll) {
  // The master key tree has no collating sequence; index n from 2 up is set->index[n - 2].
  if (index == 1) {
    *coll = nullptr;
    return set->s.key.node;
  }
  const idb_index& x = set->index[index - 2];
  *coll = x.coll;
  return x.node;
}

int idb_step_from(btree_HANDLE* t, const uint8_t* k, uint32_t n, bool forward, btree_DBT* key,
                  btree_DBT* data) {
  // The seek finds the first key at or after k. Forward: landing exactly on k steps on, and
  // landing on a greater key (k is gone) returns that key. Example: with keys A and C, stepping
  // forward from B gives C and backward gives A. Each retry seeks from k again, up to
  // IDB_CURSOR_TRIES.
  int r = RET_CURSOR;
  for (int tries = 0; r == RET_CURSOR && tries < IDB_CURSOR_TRIES; ++tries) {
    // at is rebuilt on each try because the seek replaces it with the key found.
    btree_DBT at{const_cast<uint8_t*>(k), n};
    r = idb_bt_seq(t, &at, data, BT_SEQ_CURSOR);
    *key = at;
    if (forward) {
      if (r == RET_SUCCESS && same_key(*key, k, n)) r = idb_bt_seq(t, key, data, BT_SEQ_NEXT);
    } else if (r == RET_SUCCESS) {
      r = idb_bt_seq(t, key, data, BT_SEQ_PREV);
    } else if (r == RET_SPECIAL) {
      // Nothing at or after k: the key before it is the last one.
      r = idb_bt_seq(t, key, data, BT_SEQ_LAST);
    }
  }
  return r;
}

idb_chain_pos idb_chain_key(const set_ctx* c, const btree_KEYDEF* keydef, void* coll,
                            const btree_DBT* key) {
  const uint32_t n = static_cast<uint32_t>(c->arg_len);
  // With no argument, every key of the index is in the range.
  if (n == 0) return IDB_CHAIN_IN;
  const btree_DBT head{key->data, key->size < n ? key->size : n};
  const btree_DBT arg{c->key, n};
  // Only the key's first arg_len bytes (or all of them, if the key is shorter) are compared, under
  // the key definition and collating sequence.
  const int cmp = idb_bt_cmp(keydef, &head, &arg, coll);
  if (cmp < 0) return IDB_CHAIN_BEFORE;
  if (cmp > 0) return IDB_CHAIN_AFTER;
  if (head.size == n && memcmp(head.data, c->key, n) == 0) return IDB_CHAIN_IN;
  // Under a collating sequence a key may sort with the argument and still
  // not begin with its bytes: it lies inside the range. A number that
  // compares equal with other bytes does not.
  const auto* a = static_cast<const uint8_t*>(head.data);
  uint32_t at = 0;
  while (at < head.size && a[at] == c->key[at]) ++at;
  uint32_t end = 0;
  // The first differing byte is looked up among the key parts. Example: with a character part of 8
  // bytes, then a 4-byte number, and a difference at byte 9, the answer is IDB_CHAIN_END; a
  // difference at byte 3 gives IDB_CHAIN_OTHER, which callers step over.
  for (uint32_t p = 0; p < keydef->k_nparts; ++p) {
    end += keydef->k_part[p].kp_leng;
    if (at < end) return keydef->k_part[p].kp_type == IDB_KT_CHAR ? IDB_CHAIN_OTHER : IDB_CHAIN_END;
  }
  return IDB_CHAIN_OTHER;
}

int idb_get(idb_session* s, int32_t dbid, const void* set_ref, int set_size, int32_t mode,
            const void* /*list*/, int /*list_size*/, std::span<uint8_t> buffer,
            std::span<const uint8_t> arg, int32_t* status) {
  debug_log('I', 3, "idb_get(dbid=%d, mode=%d)", static_cast<int>(dbid), static_cast<int>(mode));
  status[5] = IDB_GET;
  status[8] = mode;
  db_ctx* ctx = nullptr;
  const int setno = idb_call_set(s, dbid, set_ref, set_size, &ctx);
  if (setno < 0) return idb_fail_status(s, -1, status);
  const global* schema = &ctx->root->schema;
  const idb_set* set = &schema->set[setno];
  // The caller's buffer must hold the set's whole user record.
  if (buffer.size() < set->rec_len) {
    IDB_ERROR(s, S_BAD, 0);
    return idb_fail_status(s, -1, status);
  }
  vbuf* work = VBUF_OPEN(IDB_WORK_BUF);
  ZENT_ASSERT(work->size >= media_len(set) && "sz >= media_len(set)");
  Get r{s, schema, set, &ctx->sets[setno], static_cast<uint8_t*>(work->data), work->size};
  // On failure no bytes reach the caller's buffer.
  if (dispatch(r, mode, arg) != 0) {
    VBuf_Close(work);
    return idb_fail_status(s, -1, status);
  }
  set_ctx* c = r.c;
  // The caller gets the first rec_len bytes of the media record. The cursor then takes its chain
  // links from that record, so a following mode 5 or 6 read goes on from it.
  memcpy(buffer.data(), r.work, set->rec_len);
  idb_cursor_links(c, set, r.work);
  VBuf_Close(work);
  idb_record_status(s, set, c, status);
  return 0;
}
