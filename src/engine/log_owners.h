// log_owners.h - the table of log-record owners: for every opcode of the
// transaction log, the module that owns its records and the handler each of
// the log's walks calls for them. It is the only place where handlers are
// bound to opcodes (Engine_StartLog binds them after Tlog_Init); a new
// opcode (before Tlog_OP_END in storage/tlog.h) does not build until it has
// its line here, and no opcode may have two.
//
// Columns, one per walk (storage/tlog.h, Tlog_TABLE):
//   precommit  a sub-transaction's pre-commit    final  the final commit
//   rollback   a rollback                        redo   recovery's replay
//   gone       redo of a record whose owner was deleted later
//   claim      recovery, before the replay: the pages a record allocates
//   copies     the LOG pages a record copies (the seals)
//   ckpt       the checkpoint's walk of the root log
//   extend     the backup passes of recovery: volume extensions
//   redirect   the backup passes of recovery: redirected pages
//   after      what recovery runs once its redo passes are done
// Each cell is the owner's handler (declared in the owner's header), none
// (not in that table: with the walk's end entry 0, the record is refused
// as unknown; with 1, passed over), or pass (in the table, passed over
// without a call).
#pragma once
#include "catalog/syscat.h"
#include "index/btree.h"
#include "storage/backup_control.h"
#include "storage/fixrec.h"
#include "storage/node_log.h"
#include "storage/pool.h"
#include "storage/tlog.h"

// clang-format off
#define ENGINE_LOG_OWNERS(X)                                                                     \
  /* opcode                  owner    precommit           final                    rollback            redo                     gone                       claim               copies            ckpt                 extend                   redirect                after */ \
  X(Tlog_OP_CHECKPOINT,     tlog,    none,               none,                    none,               Tlog_CheckpointRedo,     none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_BEGIN,          tlog,    Tlog_BeginPrecommit, none,                   Tlog_BeginRollback, none,                    none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_SNAPSHOT,       node,    none,               none,                    none,               Node_Commit,             none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_DELETED_NODE,   node,    none,               none,                    none,               Node_CommitDelete,       none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_NODE_PAGE,      node,    none,               none,                    none,               NodePage_Redo,           none,                      NodePage_Claim,     NodePage_Copies,  NodePage_Checkpoint, none,                    none,                   none)  \
  X(Tlog_OP_CLUSTER,        node,    none,               none,                    none,               Node_CommitCluster,      Node_CommitClusterOfGone,  Node_ClaimCluster,  none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_LIST_PAGE,      node,    none,               NodeList_CommitPage,     none,               NodeList_CommitPage,     NodeList_CommitPageOfGone, NodeList_ClaimPage, none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_LIST_HEAD,      node,    none,               NodeList_CommitPageHead, none,               NodeList_CommitPageHead, none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_LIST_ITEM,      node,    none,               NodeList_CommitItem,     none,               NodeList_CommitItem,     none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_LIST_ITEM_SET,  node,    none,               NodeList_CommitItemSet,  none,               NodeList_CommitItemSet,  none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_LIST_FILL,      node,    none,               NodeList_CommitFill,     none,               NodeList_CommitFill,     none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_FIXREC,         fixrec,  FixRec_Commit,      FixRec_FinalCommit,      FixRec_Rollback,    FixRec_FinalCommit,      none,                      none,               none,             none,                none,                    none,                   FixRec_RecoverCounts) \
  X(Tlog_OP_FIXREC_META,    fixrec,  none,               FixRec_RecoverMeta,      none,               FixRec_RecoverMeta,      none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_FIXREC_CLUSTER, fixrec,  none,               none,                    none,               FixRec_RecoverCluster,   none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_BTREE,          btree,   btree_Commit,       btree_FinalCommit,       btree_Rollback,     btree_FinalCommit,       btree_RedoOfGone,          none,               btree_Copies,     none,                none,                    none,                   none)  \
  X(Tlog_OP_SYSCAT,         syscat,  SysCat_Commit,      SysCat_FinalCommit,      SysCat_Rollback,    SysCat_FinalCommit,      none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_POOL_RECORD,    pool,    Pool_Commit,        Pool_FinalCommit,        Pool_Rollback,      Pool_FinalCommit,        Pool_RedoOfGone,           none,               Pool_Copies,      none,                none,                    none,                   none)  \
  X(Tlog_OP_VOL_EXTEND,     backup,  none,               none,                    none,               none,                    none,                      none,               none,             none,                Vol_RecoverExtendAction, none,                   none)  \
  X(Tlog_OP_VOL_REDIRECT,   backup,  none,               none,                    none,               none,                    none,                      none,               none,             none,                none,                    Vol_RecoverRedirection, none)  \
  X(Tlog_OP_NOTE,           tlog,    none,               none,                    none,               Tlog_NoteRedo,           none,                      none,               none,             none,                none,                    none,                   none)  \
  X(Tlog_OP_SEAL,           tlog,    none,               pass,                    none,               none,                    none,                      none,               none,             none,                none,                    none,                   none)
// clang-format on

// The owners whose init registers their kind of node, in the order the
// bring-up calls them, after the log and before recovery (a replay finds
// their nodes by type): X(init function, name in the start-up messages).
#define ENGINE_OWNER_INITS(X) \
  X(FixRec_Init, "FixRec")    \
  X(btree_Init, "btree")
