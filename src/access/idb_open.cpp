// idb_open.cpp - session life and what the public face tells of a session
// (its task state, transaction node, user, the client transaction's marks),
// DBOPEN and DBCLOSE (see idb.h).
//
// State: none of its own. Suspends in Tlog_Create, the open of a database
// and the rollback at a session's end.
#include "access/idb.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "access/idb_dbctx.h"
#include "access/idb_lock.h"
#include "access/idb_lookup.h"
#include "access/idb_re.h"
#include "access/idb_status.h"
#include "access/schema_cache.h"
#include "base/debug_log.h"
#include "base/error_status.h"
#include "storage/node_logrec.h"
#include "storage/tlog.h"

// Each failing step undoes the earlier ones in reverse order, so a -1 return leaves nothing
// allocated and *out unset.
int idb_init_session(void* owner, idb_session** out) {
  debug_log('I', 3, "idb_init_session()");
  // nothrow turns an allocation failure into S_SYSTEM and -1; the braces value-initialize every
  // field, so pointers start null and counts zero.
  auto* s = new (std::nothrow) idb_session{};
  if (s == nullptr) {
    IDB_ERROR(nullptr, S_SYSTEM, 0);
    return -1;
  }
  s->owner = owner;
  s->adv_locks = Node_InitAdvLock(64, 64);
  if (s->adv_locks == nullptr) {
    IDB_ERROR(nullptr, S_SYSTEM, 0);
    delete s;
    return -1;
  }
  Node* tx = Tlog_Create();
  if (tx == nullptr) {
    IDB_ERROR(nullptr, S_VOLNODE, idb_lower_status());
    fprintf(stderr, "Tlog_Create(), error code %s\n", error_text());
    Node_FreeAdvLock(s->adv_locks);
    delete s;
    return -1;
  }
  // The session state and the B-tree context share one transaction node, which idb_exit_session
  // rolls back and destroys.
  s->ssn.tx_node = tx;
  s->bt_ctx.tx_node = tx;
  s->bt_ctx.session_word = 1;
  *out = s;
  return 0;
}

Ssn_STATE* idb_session_ssn(idb_session* s) { return &s->ssn; }

Node* idb_tx_node(const idb_session* s) { return s->ssn.tx_node; }

const char* idb_session_user_name(const idb_session* s) {
  // A null session or one with no user gives the empty string, so callers can print the result
  // without checking.
  return s != nullptr && s->user_name != nullptr ? s->user_name : "";
}

int idb_tx_precommitted(const idb_session* s) { return s != nullptr && s->tx_precommitted != 0; }

void idb_tx_mark_precommitted(idb_session* s) { s->tx_precommitted = 1; }

// Ends a transaction: its locks are dropped and the precommitted mark is cleared for the next one.
void idb_tx_end(idb_session* s) {
  idb_del_tx_locks(s);
  s->tx_precommitted = 0;
}

// Databases are closed before the advisory lock list is freed, and any unfinished transaction work
// is rolled back before its node is destroyed.
void idb_exit_session(idb_session* s) {
  if (s == nullptr) return;
  debug_log('I', 3, "idb_exit_session()");
  idb_close_all_dbs(s);
  Node_FreeAdvLock(s->adv_locks);
  if (s->ssn.tx_node != nullptr) {
    Tlog_Rollback(s->ssn.tx_node, 0);
    Tlog_Destroy(s->ssn.tx_node);
  }
  btree_EndContext(&s->bt_ctx);
  free(s->user_name);
  delete s;
}

int32_t idb_open(idb_session* s, const char* db_name, const char* password, int32_t mode,
                 int32_t* status) {
  // The password decides nothing here and never reaches the log.
  debug_log('I', 3, "idb_open(db_name=%s, passwd=%s, mode=%d)", LogText(db_name).c_str(),
            password != nullptr ? "********" : "(none)", static_cast<int>(mode));
  // The command and mode words are set before any check so every failure's status reports them.
  status[5] = IDB_OPEN;
  status[8] = mode;
  if (db_name == nullptr || *db_name == '\0') {
    IDB_ERROR(s, S_BADID, 0);
    return idb_fail_status(s, -1, status);
  }
  // Only modes 1, 3, 8, 9 and 13 are accepted; any other fails before the database is touched.
  if (mode != 1 && mode != 3 && mode != 8 && mode != 9 && mode != 13) {
    IDB_ERROR(s, S_BADMODE, 0);
    return idb_fail_status(s, -1, status);
  }
  const int32_t dbid = idb_open_database(s, db_name, mode);
  if (dbid < 0) {
    IDB_ERROR(s, S_CANTOPEN, 0);
    return idb_fail_status(s, -1, status);
  }
  db_ctx* ctx = idb_get_db_ctx(s, dbid);
  if (mode != 13) {
    bool created = false;
    const global& schema = ctx->root->schema;
    // Stops at the first set that has a node; mode 13 skips this check altogether.
    for (int32_t i = 0; i < schema.set_cnt && !created; ++i)
      created = schema.set[i].s.node != nullptr;
    if (!created) {
      // The database is closed before the refusal, so a refused open leaves nothing open.
      idb_close_database(s, ctx);
      IDB_ERROR(s, S_NOCREAT, 0);
      return idb_fail_status(s, -1, status);
    }
  }
  status[0] = 0;
  status[1] = s->uid;
  status[2] = status[3] = status[4] = 0;
  // The mode rides above the command code: mode 3 gives IDB_OPEN + 3 * 4096.
  status[5] = IDB_OPEN + mode * 4096;
  status[6] = status[7] = 0;
  status[8] = mode;
  status[9] = dbid;
  return dbid;
}

int idb_close(idb_session* s, int32_t dbid, const void* set_ref, int ref_size, int32_t mode,
              int32_t* status) {
  debug_log('I', 3, "idb_close(dbid=%d, mode=%d)", static_cast<int>(dbid), static_cast<int>(mode));
  status[5] = IDB_CLOSE;
  status[8] = mode;
  db_ctx* ctx = idb_get_db_ctx(s, dbid);
  if (ctx == nullptr) {
    IDB_ERROR(s, S_BADID, 0);
    return idb_fail_status(s, -1, status);
  }
  if (mode != 1 && mode != 3 && mode != 4) {
    IDB_ERROR(s, S_BADMODE, 0);
    return idb_fail_status(s, -1, status);
  }
  // Read before a mode 1 close, after which ctx is no longer used.
  const int32_t open_mode = ctx->mode;
  if (mode == 1) {
    idb_close_database(s, ctx);
  } else if (mode == 3) {
    // A null set reference counts as a bad one and fails with S_BAD.
    const int setno =
        set_ref != nullptr ? idb_set_number(&ctx->root->schema, set_ref, ref_size) : -1;
    if (setno < 0) {
      IDB_ERROR(s, S_BAD, 0);
      return idb_fail_status(s, -1, status);
    }
    set_ctx& c = ctx->sets[setno];
    // Mode 3 clears the set's cursor and its search state; key and pattern are freed and then
    // nulled, so a later reset or close does not free them again.
    c.recno = 0;
    c.index = 0;
    c.index_mode = 0;
    c.arg_len = 0;
    free(c.key);
    c.key = nullptr;
    idb_re_free(c.pattern);
    c.pattern = nullptr;
    c.pat_span = 0;
    c.path = 0;
    c.fwd = 0;
    c.bwd = 0;
  }
  status[0] = 0;
  status[4] = 0;
  // The status reports the mode the database was opened with, not the close mode: a database
  // opened in mode 1 gives IDB_CLOSE + 4096.
  status[5] = IDB_CLOSE + open_mode * 4096;
  status[6] = status[7] = status[9] = 0;
  status[8] = mode;
  return 0;
}
