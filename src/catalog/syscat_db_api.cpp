// syscat_db_api.cpp - the typed functions of a database's catalog: groups,
// members, privileges, columns, indexes and their segments, tables, table
// columns, paths and table indexes. Each checks its arguments, takes the
// table lock when a transaction is given, and works through the core
// operations; a lookup returns a row the caller frees.
//
// Context: a task of the server thread; suspends where the core
// operations do.
#include <cstdlib>

#include "base/debug_log.h"
#include "catalog/syscat.h"
#include "catalog/syscat_internal.h"

namespace {

// Adds row with a new id from the table's counter in *id.
int add_with_id(SysCat_DB_CATALOG* cat, int sys_id, void* row, uint32_t* id, Node* tx) {
  // Takes the next value of the table's id counter before the row is stored. A 0 from the counter
  // counts as failure, so no row added here gets id 0, and the update and delete functions refuse
  // a 0 id for that reason.
  const uint32_t next = SysCat_get_unique_id(cat, sys_id, tx);
  if (next == 0) return -1;
  *id = next;
  // In every caller, id points into row itself (gid, colid, idxid or tableid of the caller's
  // struct), so the id must be written before the add for the stored row to carry it.
  if (SysCat_add_entry(cat, sys_id, row, nullptr, tx) == 0) return 0;
  *id = 0;
  return -1;
}

}  // namespace

// --- sysgroup
// -------------------------------------------------------------------------------------

int SysCat_add_group(SysCat_DB_CATALOG* cat, SysCat_GROUP* group, Node* tx) {
  // A group needs a name with text. Its gid is not read on input, because add_with_id overwrites
  // it with the next sysgroup id.
  if (cat == nullptr || group == nullptr || !SysCat_HasText(group->name)) {
    // This check logs and sets SC_E_ARG inline, where most functions below go through
    // SYSCAT_INVALID_ARGS.
    debug_log('O', 1, "SysCat_add_group() failed: Invalid arguments");
    SysCat_Error(SC_E_ARG);
    return -1;
  }
  debug_log('O', 3, "SysCat_add_group(name=\"%s\")", LogText(group->name).c_str());
  return SysCat_Locked(cat, SysGroup_ID, tx,
                       [&] { return add_with_id(cat, SysGroup_ID, group, &group->gid, tx); });
}

// Replaces the whole stored row of group->gid with *group. A gid of 0 is refused because
// add_with_id never hands one out.
int SysCat_upd_group(SysCat_DB_CATALOG* cat, const SysCat_GROUP* group, Node* tx) {
  if (cat == nullptr || group == nullptr || group->gid == 0 || !SysCat_HasText(group->name))
    return SYSCAT_INVALID_ARGS("SysCat_upd_group");
  debug_log('O', 3, "SysCat_upd_group(gid=%d)", static_cast<int>(group->gid));
  return SysCat_Locked(cat, SysGroup_ID, tx, [&] {
    // The key names the gid field of SysCat_GROUP and the value to look for; SysCat_MatchU32
    // compares that one field.
    SysCat_KEY k = SYSCAT_KEY(SysCat_GROUP, gid, group->gid);
    // As every caller here reads it, SysCat_ChangeOne with a row rewrites the matching row and
    // with nullptr deletes it. It returns 0 when done, 1 when no row matched, and anything else on
    // an error.
    const int rc = SysCat_ChangeOne(cat, SysGroup_ID, group, SysCat_MatchU32, &k, tx);
    if (rc == 1)
      debug_log('O', 2, "SysCat_get_group_by_id(id=%d) failed: Group not found",
                static_cast<int>(group->gid));
    // Not found and errors both become -1; only the not-found case is logged here.
    return rc == 0 ? 0 : -1;
  });
}

// Deletes the group row only. Member and privilege rows that name gid are not touched by this
// function.
int SysCat_del_group(SysCat_DB_CATALOG* cat, uint32_t gid, Node* tx) {
  if (cat == nullptr || gid == 0) return SYSCAT_INVALID_ARGS("SysCat_del_group");
  debug_log('O', 3, "SysCat_del_group(gid=%d)", static_cast<int>(gid));
  return SysCat_Locked(cat, SysGroup_ID, tx, [&] {
    SysCat_KEY k = SYSCAT_KEY(SysCat_GROUP, gid, gid);
    // A nullptr row turns the change into a delete of the one row matching gid.
    const int rc = SysCat_ChangeOne(cat, SysGroup_ID, nullptr, SysCat_MatchU32, &k, tx);
    if (rc == 1)
      debug_log('O', 2, "SysCat_get_group_by_id(id=%d) failed: Group not found",
                static_cast<int>(gid));
    return rc == 0 ? 0 : -1;
  });
}

// gid is not checked. The format passed to SysCat_GetLogged is the message for a gid with no row,
// and nullptr is then returned. A found row is heap memory the caller frees.
SysCat_GROUP* SysCat_get_group_by_id(SysCat_DB_CATALOG* cat, uint32_t gid, Node* tx) {
  if (cat == nullptr) {
    SYSCAT_INVALID_ARGS("SysCat_get_group_by_id");
    return nullptr;
  }
  debug_log('O', 3, "SysCat_get_group_by_id(id=%d)", static_cast<int>(gid));
  SysCat_KEY k = SYSCAT_KEY(SysCat_GROUP, gid, gid);
  return static_cast<SysCat_GROUP*>(SysCat_GetLogged(
      cat, SysGroup_ID, SysCat_MatchU32, &k, tx,
      "SysCat_get_group_by_id(id=%d) failed: Group not found", static_cast<int>(gid)));
}

// --- sysmember
// --------------------------------------------------------------------------------------

int SysCat_add_member(SysCat_DB_CATALOG* cat, uint32_t uid, uint32_t gid, Node* tx) {
  // Both ids must be non-zero. The user and the group must exist, and the pair must not already
  // have a member row.
  if (cat == nullptr || uid == 0 || gid == 0) return SYSCAT_INVALID_ARGS("SysCat_add_member");
  debug_log('O', 3, "SysCat_add_member(uid=%d, gid=%d)", static_cast<int>(uid),
            static_cast<int>(gid));
  return SysCat_Locked(cat, SysMember_ID, tx, [&] {
    // SysCat_get_user_by_id takes no catalog argument, unlike the group lookup. The row is only
    // probed for existence and freed at once.
    SysCat_USER* user = SysCat_get_user_by_id(uid, tx);
    if (user == nullptr) {
      debug_log('O', 1, "SysCat_add_member() failed: User id %d does not exist",
                static_cast<int>(uid));
      SysCat_Error(SC_E_ARG);
      return -1;
    }
    free(user);
    // The group lookup runs while the sysmember lock is held, and SysCat_get_group_by_id takes no
    // lock of its own.
    SysCat_GROUP* group = SysCat_get_group_by_id(cat, gid, tx);
    if (group == nullptr) {
      debug_log('O', 1, "SysCat_add_member() failed: Gropup id %d does not exist",
                static_cast<int>(gid));
      SysCat_Error(SC_E_ARG);
      return -1;
    }
    free(group);
    // The member row is just the two ids, in the order uid then gid.
    SysCat_MEMBER m{uid, gid};
    SysCat_KEY k = SYSCAT_KEY2(SysCat_MEMBER, uid, uid, gid, gid);
    // AddUnique stores m only when no row matches both uid and gid. rc 1 reports that such a row
    // exists and is turned into an argument error; any other rc is passed through.
    const int rc = SysCat_AddUnique(cat, SysMember_ID, &m, SysCat_MatchU32Pair, &k, tx);
    if (rc == 1) {
      debug_log('O', 1, "SysCat_add_member() failed: User %d is already member of group %d",
                static_cast<int>(uid), static_cast<int>(gid));
      SysCat_Error(SC_E_ARG);
      return -1;
    }
    return rc;
  });
}

// uid and gid are not checked for 0. A pair with no member row ends as an SC_E_ARG failure, not as
// an invalid-argument one.
int SysCat_del_member(SysCat_DB_CATALOG* cat, uint32_t uid, uint32_t gid, Node* tx) {
  if (cat == nullptr) return SYSCAT_INVALID_ARGS("SysCat_del_member");
  debug_log('O', 3, "SysCat_del_member(uid=%d, gid=%d)", static_cast<int>(uid),
            static_cast<int>(gid));
  return SysCat_Locked(cat, SysMember_ID, tx, [&] {
    SysCat_KEY k = SYSCAT_KEY2(SysCat_MEMBER, uid, uid, gid, gid);
    // The two-key matcher needs both uid and gid to match, so only that one membership is deleted.
    const int rc = SysCat_ChangeOne(cat, SysMember_ID, nullptr, SysCat_MatchU32Pair, &k, tx);
    if (rc == 1) {
      debug_log('O', 2, "SysCat_is_member(uid=%d, gid=%d): Not a member", static_cast<int>(uid),
                static_cast<int>(gid));
      SysCat_Error(SC_E_ARG);
    }
    return rc == 0 ? 0 : -1;
  });
}

// No table lock is taken. The result is found as GetOne set it: negative gives -1, 0 means not a
// member, and non-zero means a member.
int SysCat_is_member(SysCat_DB_CATALOG* cat, uint32_t uid, uint32_t gid, Node* tx) {
  if (cat == nullptr) return SYSCAT_INVALID_ARGS("SysCat_is_member");
  int found = 0;
  SysCat_KEY k = SYSCAT_KEY2(SysCat_MEMBER, uid, uid, gid, gid);
  // The row is only probed for existence and freed at once. free(nullptr) does nothing when no row
  // was found.
  free(SysCat_GetOne(cat, SysMember_ID, SysCat_MatchU32Pair, &k, tx, &found));
  if (found < 0) return -1;
  debug_log('O', 3,
            found ? "SysCat_is_member(uid=%d, gid=%d): User is member"
                  : "SysCat_is_member(uid=%d, gid=%d): Not a member",
            static_cast<int>(uid), static_cast<int>(gid));
  return found;
}

// --- sysprivilege
// -------------------------------------------------------------------------------------

int SysCat_add_privilege(SysCat_DB_CATALOG* cat, const SysCat_PRIVILEGE* priv, Node* tx) {
  // A privilege needs a non-zero gid. tableid is not checked, so 0 is accepted as part of the key.
  if (cat == nullptr || priv == nullptr || priv->gid == 0) {
    debug_log('O', 1, "SysCat_set_privilege() failed: invalid arguments");
    SysCat_Error(SC_E_ARG);
    return -1;
  }
  debug_log('O', 3, "SysCat_add_privilege(gid=%d, tableid=%d)", static_cast<int>(priv->gid),
            static_cast<int>(priv->tableid));
  return SysCat_Locked(cat, SysPrivilege_ID, tx, [&] {
    // Keyed on the (gid, tableid) pair, so each group holds at most one privilege row per table
    // through this path.
    SysCat_KEY k = SYSCAT_KEY2(SysCat_PRIVILEGE, gid, priv->gid, tableid, priv->tableid);
    const int rc = SysCat_ChangeOne(cat, SysPrivilege_ID, priv, SysCat_MatchU32Pair, &k, tx);
    // Stores the row whether or not it exists. An existing row is overwritten (rc 0), an error is
    // returned as is, and only rc 1, meaning no match, falls through to the add. Example: a second
    // add for gid 2 on table 105 rewrites the first row.
    if (rc != 1) return rc;
    return SysCat_add_entry(cat, SysPrivilege_ID, priv, nullptr, tx);
  });
}

int SysCat_del_privilege(SysCat_DB_CATALOG* cat, uint32_t gid, uint32_t tableid, Node* tx) {
  // tableid may be 0, as in the add.
  if (cat == nullptr || gid == 0) return SYSCAT_INVALID_ARGS("SysCat_del_privilege");
  debug_log('O', 3, "SysCat_del_privilege(gid=%d, tableid=%d)", static_cast<int>(gid),
            static_cast<int>(tableid));
  return SysCat_Locked(cat, SysPrivilege_ID, tx, [&] {
    SysCat_KEY k = SYSCAT_KEY2(SysCat_PRIVILEGE, gid, gid, tableid, tableid);
    // Deletes only the row of this exact pair; other privileges of the group stay.
    const int rc = SysCat_ChangeOne(cat, SysPrivilege_ID, nullptr, SysCat_MatchU32Pair, &k, tx);
    if (rc == 1) {
      debug_log('O', 2, "SysCat_get_table_privilege(tableid=%d, gid=%d): No privileges",
                static_cast<int>(tableid), static_cast<int>(gid));
      SysCat_Error(SC_E_ARG);
    }
    return rc == 0 ? 0 : -1;
  });
}

// The arguments come as (tableid, gid), but the key below is built as (gid, tableid), the same as
// in the add and the delete.
SysCat_PRIVILEGE* SysCat_get_table_privilege(SysCat_DB_CATALOG* cat, uint32_t tableid, uint32_t gid,
                                             Node* tx) {
  if (cat == nullptr) {
    SYSCAT_INVALID_ARGS("SysCat_get_table_privilege");
    return nullptr;
  }
  debug_log('O', 3, "SysCat_get_table_privilege(tableid=%d, gid=%d)", static_cast<int>(tableid),
            static_cast<int>(gid));
  SysCat_KEY k = SYSCAT_KEY2(SysCat_PRIVILEGE, gid, gid, tableid, tableid);
  return static_cast<SysCat_PRIVILEGE*>(
      SysCat_GetLogged(cat, SysPrivilege_ID, SysCat_MatchU32Pair, &k, tx,
                       "SysCat_get_table_privilege(tableid=%d, gid=%d): No privileges",
                       static_cast<int>(tableid), static_cast<int>(gid)));
}

// --- syscolumns, sysindex, sysindexseg, systables
// -----------------------------------------------------

int SysCat_add_column(SysCat_DB_CATALOG* cat, SysCat_COLUMN* col, Node* tx) {
  // Same pattern as SysCat_add_group: a name with text is required, and colid is overwritten with
  // the next syscolumns id.
  if (cat == nullptr || col == nullptr || !SysCat_HasText(col->name))
    return SYSCAT_INVALID_ARGS("SysCat_add_column");
  debug_log('O', 3, "SysCat_add_column(name=\"%s\")", LogText(col->name).c_str());
  return SysCat_Locked(cat, SysColumns_ID, tx,
                       [&] { return add_with_id(cat, SysColumns_ID, col, &col->colid, tx); });
}

// colid is not checked for 0. A miss logs the message given and returns nullptr, and a hit is a
// row the caller frees.
SysCat_COLUMN* SysCat_get_column_by_id(SysCat_DB_CATALOG* cat, uint32_t colid, Node* tx) {
  if (cat == nullptr) {
    SYSCAT_INVALID_ARGS("SysCat_get_column_by_id");
    return nullptr;
  }
  debug_log('O', 3, "SysCat_get_column_by_id(id=%d)", static_cast<int>(colid));
  SysCat_KEY k = SYSCAT_KEY(SysCat_COLUMN, colid, colid);
  return static_cast<SysCat_COLUMN*>(SysCat_GetLogged(
      cat, SysColumns_ID, SysCat_MatchU32, &k, tx,
      "SysCat_get_column_by_id(id=%d) failed: Column not found", static_cast<int>(colid)));
}

// Same pattern as SysCat_add_group: the index needs a name, and idxid comes from the sysindex
// counter.
int SysCat_add_index(SysCat_DB_CATALOG* cat, SysCat_INDEX* index, Node* tx) {
  if (cat == nullptr || index == nullptr || !SysCat_HasText(index->name))
    return SYSCAT_INVALID_ARGS("SysCat_add_index");
  debug_log('O', 3, "SysCat_add_index(name=\"%s\")", LogText(index->name).c_str());
  return SysCat_Locked(cat, SysIndex_ID, tx,
                       [&] { return add_with_id(cat, SysIndex_ID, index, &index->idxid, tx); });
}

// Lookup by the single idxid key; the caller frees the row returned.
SysCat_INDEX* SysCat_get_index_by_id(SysCat_DB_CATALOG* cat, uint32_t idxid, Node* tx) {
  if (cat == nullptr) {
    SYSCAT_INVALID_ARGS("SysCat_get_index_by_id");
    return nullptr;
  }
  debug_log('O', 3, "SysCat_get_index_by_id(id=%d)", static_cast<int>(idxid));
  SysCat_KEY k = SYSCAT_KEY(SysCat_INDEX, idxid, idxid);
  return static_cast<SysCat_INDEX*>(SysCat_GetLogged(
      cat, SysIndex_ID, SysCat_MatchU32, &k, tx,
      "SysCat_get_index_by_id(id=%d) failed: Index not found", static_cast<int>(idxid)));
}

// Index segments carry their ids from the caller and take none from a counter. idxid and colid
// must be non-zero. idx is not checked, and no check is made that the index or the column exists.
int SysCat_add_indexseg(SysCat_DB_CATALOG* cat, const SysCat_INDEXSEG* seg, Node* tx) {
  if (cat == nullptr || seg == nullptr || seg->idxid == 0 || seg->colid == 0)
    return SYSCAT_INVALID_ARGS("SysCat_add_indexseg");
  debug_log('O', 3, "SysCat_add_indexseg(idxid=%d, idx=%d, colid=%d)", static_cast<int>(seg->idxid),
            static_cast<int>(seg->idx), static_cast<int>(seg->colid));
  return SysCat_Locked(cat, SysIndexSeg_ID, tx,
                       [&] { return SysCat_add_entry(cat, SysIndexSeg_ID, seg, nullptr, tx); });
}

// Same pattern as SysCat_add_group: the table needs a name, and tableid comes from the systables
// counter.
int SysCat_add_table(SysCat_DB_CATALOG* cat, SysCat_TABLE* table, Node* tx) {
  if (cat == nullptr || table == nullptr || !SysCat_HasText(table->name))
    return SYSCAT_INVALID_ARGS("SysCat_add_table");
  debug_log('O', 3, "SysCat_add_table(name=\"%s\")", LogText(table->name).c_str());
  return SysCat_Locked(cat, SysTables_ID, tx,
                       [&] { return add_with_id(cat, SysTables_ID, table, &table->tableid, tx); });
}

// Lookup by tableid; nullptr when no row matches, otherwise a row the caller frees.
SysCat_TABLE* SysCat_get_table_by_id(SysCat_DB_CATALOG* cat, uint32_t tableid, Node* tx) {
  if (cat == nullptr) {
    SYSCAT_INVALID_ARGS("SysCat_get_table_by_id");
    return nullptr;
  }
  debug_log('O', 3, "SysCat_get_table_by_id(id=%d)", static_cast<int>(tableid));
  SysCat_KEY k = SYSCAT_KEY(SysCat_TABLE, tableid, tableid);
  return static_cast<SysCat_TABLE*>(SysCat_GetLogged(
      cat, SysTables_ID, SysCat_MatchU32, &k, tx,
      "SysCat_get_table_by_id(id=%d) failed: Table not found", static_cast<int>(tableid)));
}

// Adds the row as given. tableid and colid must be non-zero, and duplicate pairs are not looked
// for.
int SysCat_add_tablecolumn(SysCat_DB_CATALOG* cat, const SysCat_TABLECOLUMN* tc, Node* tx) {
  if (cat == nullptr || tc == nullptr || tc->tableid == 0 || tc->colid == 0)
    return SYSCAT_INVALID_ARGS("SysCat_add_tablecolumn");
  debug_log('O', 3, "SysCat_add_tablecolumn(tableid=%d, colid=%d)", static_cast<int>(tc->tableid),
            static_cast<int>(tc->colid));
  return SysCat_Locked(cat, SysTableColumn_ID, tx,
                       [&] { return SysCat_add_entry(cat, SysTableColumn_ID, tc, nullptr, tx); });
}

// Only tableid is checked; idx and the rest of the row are stored as given.
int SysCat_add_tablepath(SysCat_DB_CATALOG* cat, const SysCat_TABLEPATH* tp, Node* tx) {
  if (cat == nullptr || tp == nullptr || tp->tableid == 0)
    return SYSCAT_INVALID_ARGS("SysCat_add_tablepath");
  debug_log('O', 3, "SysCat_add_tablepath(tableid=%d, idx=%d)", static_cast<int>(tp->tableid),
            static_cast<int>(tp->idx));
  return SysCat_Locked(cat, SysTablePath_ID, tx,
                       [&] { return SysCat_add_entry(cat, SysTablePath_ID, tp, nullptr, tx); });
}

// Both ids must be non-zero. Unlike SysCat_add_member, no check for an existing pair is made
// before the add.
int SysCat_add_tableindex(SysCat_DB_CATALOG* cat, const SysCat_TABLEINDEX* ti, Node* tx) {
  if (cat == nullptr || ti == nullptr || ti->tableid == 0 || ti->idxid == 0)
    return SYSCAT_INVALID_ARGS("SysCat_add_tableindex");
  debug_log('O', 3, "SysCat_add_tableindex(tableid=%d, idxid=%d)", static_cast<int>(ti->tableid),
            static_cast<int>(ti->idxid));
  return SysCat_Locked(cat, SysTableIndex_ID, tx,
                       [&] { return SysCat_add_entry(cat, SysTableIndex_ID, ti, nullptr, tx); });
}

// Looked up by the (tableid, idxid) pair with the two-key matcher; the caller frees the row
// returned.
SysCat_TABLEINDEX* SysCat_get_tableindex_by_id(SysCat_DB_CATALOG* cat, uint32_t tableid,
                                               uint32_t idxid, Node* tx) {
  if (cat == nullptr) {
    SYSCAT_INVALID_ARGS("SysCat_get_tableindex_by_id");
    return nullptr;
  }
  debug_log('O', 3, "SysCat_get_tableindex_by_id(tableid=%d, idxid=%d)", static_cast<int>(tableid),
            static_cast<int>(idxid));
  SysCat_KEY k = SYSCAT_KEY2(SysCat_TABLEINDEX, tableid, tableid, idxid, idxid);
  return static_cast<SysCat_TABLEINDEX*>(
      SysCat_GetLogged(cat, SysTableIndex_ID, SysCat_MatchU32Pair, &k, tx,
                       "SysCat_get_tableindex_by_id(tableid=%d, idxid=%d) failed: Entry not found",
                       static_cast<int>(tableid), static_cast<int>(idxid)));
}

// --- Rewrites by id (the record-file and B-tree node ids of database create
// and purge) ----------------------------------------------------------------

namespace {
// Shared by the three update functions: it rewrites the one row matching k with *row. pair picks
// the two-key matcher for keys built by SYSCAT_KEY2. what and id only feed the log line.
template <typename Row>
int rewrite_one(SysCat_DB_CATALOG* cat, int sys_id, const Row* row, SysCat_KEY k, bool pair,
                const char* what, uint32_t id, Node* tx) {
  return SysCat_Locked(cat, sys_id, tx, [&] {
    const int rc =
        SysCat_ChangeOne(cat, sys_id, row, pair ? SysCat_MatchU32Pair : SysCat_MatchU32, &k, tx);
    // A miss here is reported as SC_E_NODE, where the group, member and privilege functions use
    // SC_E_ARG.
    if (rc == 1) {
      debug_log('O', 2, "%s(id=%d) failed: entry not found", what, static_cast<int>(id));
      SysCat_Error(SC_E_NODE);
    }
    return rc == 0 ? 0 : -1;
  });
}
}  // namespace

// The whole row is rewritten from *table, so every field is stored as the caller set it. The name
// must still have text and tableid must be non-zero.
int SysCat_upd_table(SysCat_DB_CATALOG* cat, const SysCat_TABLE* table, Node* tx) {
  if (cat == nullptr || table == nullptr || table->tableid == 0 || !SysCat_HasText(table->name))
    return SYSCAT_INVALID_ARGS("SysCat_upd_table");
  debug_log('O', 3, "SysCat_upd_table(id=%d)", static_cast<int>(table->tableid));
  return rewrite_one(cat, SysTables_ID, table, SYSCAT_KEY(SysCat_TABLE, tableid, table->tableid),
                     false, "SysCat_upd_table", table->tableid, tx);
}

// Same as SysCat_upd_table for sysindex: the row of index->idxid is replaced by *index.
int SysCat_upd_index(SysCat_DB_CATALOG* cat, const SysCat_INDEX* index, Node* tx) {
  if (cat == nullptr || index == nullptr || index->idxid == 0 || !SysCat_HasText(index->name))
    return SYSCAT_INVALID_ARGS("SysCat_upd_index");
  debug_log('O', 3, "SysCat_upd_index(id=%d)", static_cast<int>(index->idxid));
  return rewrite_one(cat, SysIndex_ID, index, SYSCAT_KEY(SysCat_INDEX, idxid, index->idxid), false,
                     "SysCat_upd_index", index->idxid, tx);
}

// Keyed on both tableid and idxid; the log line on a miss names only idxid.
int SysCat_upd_tableindex(SysCat_DB_CATALOG* cat, const SysCat_TABLEINDEX* ti, Node* tx) {
  if (cat == nullptr || ti == nullptr || ti->tableid == 0 || ti->idxid == 0)
    return SYSCAT_INVALID_ARGS("SysCat_upd_tableindex");
  debug_log('O', 3, "SysCat_upd_tableindex(tableid=%d, idxid=%d)", static_cast<int>(ti->tableid),
            static_cast<int>(ti->idxid));
  return rewrite_one(cat, SysTableIndex_ID, ti,
                     SYSCAT_KEY2(SysCat_TABLEINDEX, tableid, ti->tableid, idxid, ti->idxid), true,
                     "SysCat_upd_tableindex", ti->idxid, tx);
}
