// idb_lock.h - the lock manager: every logical lock of the server (a whole
// database, one data set, or the records a lock descriptor names) in one
// queue in arrival order, with the statistics of the requests. The queue's
// entries, the statistics and the lists' views of them are public (idb.h).
//
// Owner: this module owns the queue, its entries (with their copies of the
// descriptors) and the statistics; the sessions own their `s_lock_cnt`,
// which only this module changes.
//
// Context: tasks of the server thread holding one unit of the API lock;
// nothing else touches the queue, so it needs no lock of its own. Only
// idb_add_lock suspends: a waiting request gives its unit of the API lock
// back, sleeps on its entry naming the blocker's task (the kernel's
// deadlock walk sees it), and takes a unit again before it returns. The
// wait may be cut short (a deadlock, a closing connection, shutdown): the
// request then leaves the queue and answers S_DEADLK.
//
// Rules that keep the queue sound (see README.md, "Lock manager"):
//  - a waiting entry is granted only when no granted or held-back entry
//    anywhere in the queue, and no waiting entry before it, conflicts;
//  - every removal of an entry, waiting ones included, runs the wake-up;
//  - two descriptor entries on one item conflict when their value ranges
//    meet (= 5 and = 6 do not; = 6 and <= 10 do).
#pragma once
#include <cstdint>

#include "access/idb_internal.h"

// The kind a lock entry stores: the DBLOCK mode (1 to 6, 11 to 16) plus one
// with its lowest bit cleared; 11 to 16 are the shared forms of 1 to 6.
enum LockKind : int32_t {
  kLockDbExclusive = 2,
  kLockDbShared = 12,
  kLockSetExclusive = 4,
  kLockSetShared = 14,
  kLockDescrExclusive = 6,
  kLockDescrShared = 16,
};
constexpr int32_t lock_kind_of_mode(int32_t mode) { return (mode + 1) & ~1; }

// The conflict codes a no-wait request answers (a waiting one waits on them).
enum LockConflict : int {
  kLockNoConflict = 0,
  kLockConflictDb = 20,        // database request against a database lock
  kLockConflictDbParts = 21,   // database request against a set or descriptor lock
  kLockConflictSet = 22,       // set request against a database or the same set
  kLockConflictSetDescr = 23,  // set request against a descriptor naming the set
  kLockConflictItems = 24,     // descriptors on different items (LockConflictingItems 0)
  kLockConflictRecords = 25,   // descriptor request against what covers its records
};

// Asks for a lock of mode (1 to 6, 11 to 16) in the open context ctx. The
// qualifier: set modes, qualifier[0] the set's 0-based position; descriptor
// modes, the parsed descriptor (its word count n, then n words), copied;
// database modes, unused. 0 granted (after a wait for odd modes); a
// conflict code 20 to 25 (even modes); -135 (an odd mode that may not
// wait); -1 with the session's error set (S_LOCKDB, S_DEADLK).
int idb_add_lock(idb_session* s, db_ctx* ctx, int32_t mode, const uint32_t* qualifier);
// Releases the session's locks of ctx that mode and qualifier name (held
// back instead inside a transaction). The number matched, or -1.
int idb_del_locks(idb_session* s, db_ctx* ctx, int32_t mode, const uint32_t* qualifier);
// Drops every entry of an open context (close) or of a session (its end).
void idb_del_db_locks(idb_session* s, db_ctx* ctx);
void idb_del_session_locks(idb_session* s);
// Drops the session's held-back entries (commit or rollback).
void idb_del_tx_locks(idb_session* s);
// Whether another session's lock covers a record of set setno: 0 none,
// -12 covered, -1 with S_LOCKDB. entries[i].item and offsets[i] describe
// entry i of the record.
struct idb_entry;
int idb_chk_rec_lock(idb_session* s, db_ctx* ctx, int32_t setno, int32_t entry_cnt,
                     const idb_entry* entries, const uint32_t* offsets, const uint8_t* record);
