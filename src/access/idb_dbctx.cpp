// idb_dbctx.cpp - open contexts and access checks (see idb_dbctx.h).
//
// State: none of its own beyond the test hook; contexts live on their
// sessions, share counters in the schema cache entries. Suspends in the
// schema cache open and the catalog scans only.
#include "access/idb_dbctx.h"

#include <cerrno>
#include <cstdlib>

#include "access/access_testing.h"
#include "access/idb_cmd.h"
#include "access/idb_lock.h"
#include "access/idb_logon.h"
#include "access/idb_lookup.h"
#include "access/idb_re.h"
#include "access/idb_status.h"
#include "access/schema_cache.h"
#include "base/debug_log.h"
#include "base/panic.h"
#include "catalog/syscat.h"

namespace {

// Test hook, called once per open after the share counter is raised and before the catalog scans;
// idb_set_open_scan_hook sets it, and nullptr turns it off.
void (*g_scan_hook)() = nullptr;

// Maps an open mode to its share counter: modes 3 and 13 count as exclusive, 8 as read-exclusive,
// 1 as write and 9 as read. Any other mode fails the assertion.
int share_class(int32_t mode) {
  switch (mode) {
    case 3:
    case 13: return IDB_SHARE_EXCL;
    case 8: return IDB_SHARE_READ_EXCL;
    case 1: return IDB_SHARE_WRITE;
    case 9: return IDB_SHARE_READ;
    default: ZENT_ASSERT(!"Bad open mode"); return 0;
  }
}

// The groups a user belongs to. The list is capped at IDB_MAX_GROUPS and searched linearly by has.
struct GroupList {
  uint32_t uid;
  int count;
  uint32_t gid[IDB_MAX_GROUPS];
  bool has(uint32_t g) const {
    for (int i = 0; i < count; ++i)
      if (gid[i] == g) return true;
    return false;
  }
};

// Calls each(row) for every row of table sys_id that keep passes. 0 or -1.
template <typename Row, typename F>
int scan(idb_session* s, SysCat_DB_CATALOG* cat, int sys_id, Node* tx, F each) {
  SysCat_GETSTATE state;
  // The first call fetches with GET_FIRST and every later call with GET_NEXT. Status 1 ends the
  // table cleanly, and any other nonzero status is reported as a catalog error.
  for (int mode = SysCat_GET_FIRST;; mode = SysCat_GET_NEXT) {
    void* row = nullptr;
    const int rc = SysCat_get(cat, sys_id, mode, nullptr, &state, &row, tx);
    if (rc == 1) return 0;
    if (rc != 0) {
      IDB_ERROR(s, S_SYSCAT, idb_lower_status());
      return -1;
    }
    // The row is freed as soon as the callback returns, so the callback must copy whatever it
    // keeps.
    each(*static_cast<const Row*>(row));
    free(row);
  }
}

int get_group_list(idb_session* s, SysCat_DB_CATALOG* cat, GroupList* groups, Node* tx) {
  // Rows for other uids are skipped. A membership found after the list is full is logged and
  // dropped, so count never exceeds IDB_MAX_GROUPS.
  if (scan<SysCat_MEMBER>(s, cat, SysMember_ID, tx, [&](const SysCat_MEMBER& m) {
        if (m.uid != groups->uid) return;
        if (groups->count == IDB_MAX_GROUPS) {
          debug_log('I', 1, "get_group_list: Group %d for user id %d ignored (maximum %d)",
                    static_cast<int>(m.gid), static_cast<int>(m.uid), IDB_MAX_GROUPS);
          return;
        }
        groups->gid[groups->count++] = m.gid;
      }) != 0)
    return -1;
  debug_log('I', 2, "Found %d groups", groups->count);
  for (int i = 0; i < groups->count; ++i)
    debug_log('I', 2, " gid[%d] = %d", i, static_cast<int>(groups->gid[i]));
  return 0;
}

// ORs together the priv of every group row whose gid is in the list. If the scan fails partway,
// *privs keeps the bits ORed up to that row.
int group_privileges(idb_session* s, SysCat_DB_CATALOG* cat, const GroupList& groups,
                     uint32_t* privs, Node* tx) {
  *privs = 0;
  if (scan<SysCat_GROUP>(s, cat, SysGroup_ID, tx, [&](const SysCat_GROUP& g) {
        if (groups.has(g.gid)) *privs |= g.priv;
      }) != 0)
    return -1;
  debug_log('I', 2, "Group privileges = 0x%x", static_cast<unsigned>(*privs));
  return 0;
}

// Frees each set's key and pattern, then the array. A null array is tolerated, and the pointer is
// cleared afterwards, so a second call frees nothing more.
void free_sets(db_ctx* ctx, int32_t set_cnt) {
  if (ctx->sets != nullptr)
    for (int32_t i = 0; i < set_cnt; ++i) {
      free(ctx->sets[i].key);
      idb_re_free(ctx->sets[i].pattern);
    }
  free(ctx->sets);
  ctx->sets = nullptr;
}

// Takes back what an open that got past its check holds.
void abandon(db_ctx* ctx) {
  // The steps undo an open in reverse: held nodes first, then the share count raised after
  // check_share, then the per-set state, the root and the context. The context must have passed
  // check_share, or the counter would be lowered without ever having been raised.
  idb_release_held_nodes(ctx);
  --ctx->root->share[share_class(ctx->mode)];
  free_sets(ctx, ctx->root->schema.set_cnt);
  idb_vclose_root(ctx->root);
  free(ctx);
}

}  // namespace

void idb_set_open_scan_hook(void (*hook)()) { g_scan_hook = hook; }

// Any exclusive holder refuses every mode. Modes 3 and 13 are also refused when ref_cnt exceeds 1,
// and any read-exclusive holder refuses every mode. Mode 8 is refused only while a writer is
// counted. For example, mode 9 opened beside one mode-1 writer passes.
int check_share(const vglobal* root, int32_t mode) {
  const char* why = nullptr;
  if (root->share[IDB_SHARE_EXCL] != 0)
    why = "check_share: db already used exclusively";
  else if ((mode == 3 || mode == 13) && root->ref_cnt > 1)
    why = "check_share: db already in use";
  else if (root->share[IDB_SHARE_READ_EXCL] != 0)
    why = "check_share: db in read-only use";
  else if (mode == 8 && root->share[IDB_SHARE_WRITE] != 0)
    why = "check_share: db alreay in read/write use";
  if (why == nullptr) return 0;
  debug_log('I', 2, "%s", why);
  return -1;
}

int open_db_session(idb_session* s, int32_t uid, const char* name, int32_t mode, db_ctx** out,
                    Node* tx) {
  debug_log('I', 3, "open_db_session(uid=%d, db_name=%s)", static_cast<int>(uid),
            LogText(name).c_str());
  // calloc leaves sets null and privs zero, so abandon and the privilege ORs start from a known
  // state.
  auto* ctx = static_cast<db_ctx*>(calloc(1, sizeof(db_ctx)));
  if (ctx == nullptr) {
    IDB_ERROR(s, S_SYSTEM, errno);
    debug_log('I', 1, "open_db_session: Memory allocation failed");
    return -1;
  }
  if (idb_vopen_root(name, &ctx->root, s) != 0) {
    IDB_ERROR(s, S_CANTOPEN, 0);
    free(ctx);
    return -1;
  }
  if (check_share(ctx->root, mode) != 0) {
    debug_log('I', 2, "open_db_session: DB sharing violation");
    IDB_ERROR(s, S_CANTOPEN, 0);
    idb_vclose_root(ctx->root);
    free(ctx);
    return -1;
  }
  // Counted now: the scans below may suspend, and an open that overlaps
  // them must see this one.
  ctx->mode = mode;
  ++ctx->root->share[share_class(mode)];
  if (g_scan_hook != nullptr) g_scan_hook();
  const int32_t set_cnt = ctx->root->schema.set_cnt;
  // At least one entry is allocated, so a schema with no sets still gets a non-null array that is
  // not mistaken for an allocation failure.
  ctx->sets = static_cast<set_ctx*>(calloc(set_cnt > 0 ? set_cnt : 1, sizeof(set_ctx)));
  if (ctx->sets == nullptr) {
    IDB_ERROR(s, S_SYSTEM, errno);
    debug_log('I', 1, "open_db_session: Memory allocation failed");
    abandon(ctx);
    return -1;
  }
  SysCat_DB_CATALOG* cat = ctx->root->cat;
  GroupList groups{static_cast<uint32_t>(uid), 0, {}};
  if (get_group_list(s, cat, &groups, tx) != 0) {
    abandon(ctx);
    return -1;
  }
  if (groups.count == 0) {
    debug_log('I', 1, "open_db_session: Permission denied");
    IDB_ERROR(s, S_DENIED, 0);
    abandon(ctx);
    return -1;
  }
  if (group_privileges(s, cat, groups, &ctx->privs, tx) != 0) {
    abandon(ctx);
    return -1;
  }
  uint32_t all_maps = 0;
  const global& schema = ctx->root->schema;
  // Each privilege row of one of the user's groups ORs its map into the access of every set with a
  // matching tableid. all_maps collects the maps of all such rows, including rows whose table
  // matches no set.
  if (scan<SysCat_PRIVILEGE>(s, cat, SysPrivilege_ID, tx, [&](const SysCat_PRIVILEGE& p) {
        if (!groups.has(p.gid)) return;
        for (int32_t i = 0; i < schema.set_cnt; ++i)
          if (schema.set[i].s.tableid == p.tableid) ctx->sets[i].access |= p.map;
        all_maps |= p.map;
      }) != 0) {
    abandon(ctx);
    return -1;
  }
  // Mode 13 may open with no privilege rows at all. idb_open_database then decides whether the
  // session may use it.
  if (all_maps == 0 && mode != 13) {
    debug_log('I', 1, "open_db_session: Permission denied");
    IDB_ERROR(s, S_DENIED, 0);
    abandon(ctx);
    return -1;
  }
  *out = ctx;
  return 0;
}

void close_db_session(idb_session* s, db_ctx* ctx) {
  debug_log('I', 3, "close_db_session()");
  idb_del_db_locks(s, ctx);
  abandon(ctx);
}

int32_t idb_open_database(idb_session* s, const char* name, int32_t mode) {
  // A uid of 0 means the session has not logged on, so it is first logged on as "public".
  if (s->uid == 0 && idb_logon_user(s, "public", nullptr) != 0) return -1;
  db_ctx* ctx = nullptr;
  if (open_db_session(s, s->uid, name, mode, &ctx, idb_tx_node(s)) != 0) return -1;
  // Mode 13 needs the DBA capability, database privilege bit 1, or access bit 4 on at least one
  // set.
  if (mode == 13 && (s->caps & IDB_CAP_DBA) == 0 && (ctx->privs & 1u) == 0) {
    bool erase = false;
    for (int32_t i = 0; i < ctx->root->schema.set_cnt; ++i)
      erase = erase || (ctx->sets[i].access & 4u) != 0;
    if (!erase) {
      IDB_ERROR(s, S_DENIED, 0);
      debug_log('I', 1, "Permission denied - dba or dadmin capabilities required");
      close_db_session(s, ctx);
      return -1;
    }
    debug_log('I', 2, "idb__open_database: user has erase privilege");
  }
  // An exclusive open, and mode 8, keep every writer out for as long as the
  // connection lasts: not for a session that may only read.
  if ((mode == 3 || mode == 8) && !idb_may_hold_out_writers(s, ctx, -1)) {
    IDB_ERROR(s, S_DENIED, 0);
    debug_log('I', 1, "Permission denied - write or erase access required for open mode %d",
              static_cast<int>(mode));
    close_db_session(s, ctx);
    return -1;
  }
  // One full cycle of ids at most: with all 32767 in use the open fails
  // instead of searching for ever. The ids in use are marked in one pass.
  uint32_t used[(0x7FFF + 1) / 32] = {};
  for (const db_ctx* c = s->db_list; c != nullptr; c = c->next)
    used[c->dbid >> 5] |= 1u << (c->dbid & 31);
  int32_t id = 0;
  for (int n = 0; n < 0x7FFF && id == 0; ++n) {
    // The counter is stepped as unsigned, so it wraps without signed overflow. Masking to 15 bits
    // can give id 0, which is skipped the same way a used id is. For example, a counter at 0x7FFF
    // steps to 0x8000 and yields id 0, so the next step gives id 1.
    s->dbid_cnt = static_cast<int32_t>(static_cast<uint32_t>(s->dbid_cnt) + 1);
    id = s->dbid_cnt & 0x7FFF;
    if ((used[id >> 5] >> (id & 31)) & 1u) id = 0;
  }
  if (id == 0) {
    debug_log('I', 1, "idb__open_database: no free database id");
    IDB_ERROR(s, S_CANTOPEN, 0);
    close_db_session(s, ctx);
    return -1;
  }
  ctx->dbid = id;
  // The new context goes at the head of the session's list.
  ctx->next = s->db_list;
  s->db_list = ctx;
  return id;
}

db_ctx* idb_get_db_ctx(idb_session* s, int32_t dbid) {
  for (db_ctx* c = s->db_list; c != nullptr; c = c->next)
    if (c->dbid == dbid) return c;
  return nullptr;
}

void idb_close_database(idb_session* s, db_ctx* ctx) {
  // Walking a pointer to each link lets the context be unlinked without tracking the previous
  // node. A context that is not on the list fails the assertion.
  db_ctx** link = &s->db_list;
  while (*link != nullptr && *link != ctx) link = &(*link)->next;
  ZENT_ASSERT(*link != nullptr && "db_ctx_prev != NULL");
  *link = ctx->next;
  close_db_session(s, ctx);
}

void idb_close_all_dbs(idb_session* s) {
  // The session's locks are dropped first, then the databases are closed from the head of the list
  // until it is empty.
  idb_del_session_locks(s);
  while (s->db_list != nullptr) idb_close_database(s, s->db_list);
}

const global* idb_db_schema(const db_ctx* ctx) { return &ctx->root->schema; }

int32_t idb_db_id(const db_ctx* ctx) { return ctx->dbid; }

// Bit 2 takes precedence and returns -1, bit 1 returns 1, and neither returns 0. For example,
// access 3 yields -1.
int chk_set_access(const db_ctx* ctx, int32_t setno) {
  const uint32_t a = ctx->sets[setno].access;
  if ((a & 2u) != 0) return -1;
  if ((a & 1u) != 0) return 1;
  debug_log('I', 2, "chk_set_access(setno=%d): no access, privs = 0x%x", static_cast<int>(setno),
            static_cast<unsigned>(a));
  return 0;
}

bool idb_may_hold_out_writers(const idb_session* s, const db_ctx* ctx, int32_t setno) {
  if ((s->caps & IDB_CAP_DBA) != 0 || (ctx->privs & 1u) != 0) return true;
  const int32_t set_cnt = ctx->root->schema.set_cnt;
  // A negative setno checks every set, and any other value checks only that set. Either access bit
  // 2 or bit 4 is enough.
  for (int32_t i = setno < 0 ? 0 : setno; i < (setno < 0 ? set_cnt : setno + 1); ++i)
    if ((ctx->sets[i].access & 6u) != 0) return true;
  return false;
}

int idb_call_set(idb_session* s, int32_t dbid, const void* set_ref, int set_size, db_ctx** ctx) {
  *ctx = idb_get_db_ctx(s, dbid);
  if (*ctx == nullptr) {
    IDB_ERROR(s, S_BADID, 0);
    return -1;
  }
  const global* schema = &(*ctx)->root->schema;
  const int setno = set_ref != nullptr ? idb_set_number(schema, set_ref, set_size) : -1;
  // Only a result of 0 from chk_set_access is refused, so a set with bit 2 still returns its
  // number. A null set_ref gives setno -1 and fails with S_BAD.
  if (setno < 0 || chk_set_access(*ctx, setno) == 0) {
    IDB_ERROR(s, S_BAD, 0);
    return -1;
  }
  return setno;
}

// Makes the same group and privilege lookups as an open, for the session's own uid, without a
// database context. A user in no group is denied.
int idb_get_db_privileges(idb_session* s, SysCat_DB_CATALOG* cat, uint32_t* privs, Node* tx) {
  GroupList groups{static_cast<uint32_t>(s->uid), 0, {}};
  if (get_group_list(s, cat, &groups, tx) != 0) return -1;
  if (groups.count == 0) {
    debug_log('I', 1, "idb__get_db_privileges: Permission denied");
    IDB_ERROR(s, S_DENIED, 0);
    return -1;
  }
  return group_privileges(s, cat, groups, privs, tx);
}
