// idb.h - the access layer's public face: what the network server's request
// classes call, and all that the utilities, the benchmarks and the tests of
// other layers may include of src/access besides the status array
// (idb_status.h, included here), the schema records (idb_schema.h, included
// here) and the bulk scans (idb_scan.h). Everything else in src/access is the
// layer's own (idb_internal.h): a source outside the layer that includes it
// does not compile.
//
// A request handler decodes its arguments, calls one function of this face
// and encodes what it answers. The session (`idb_session`) and the open
// contexts (`db_ctx`) are opaque here: what a caller may learn of them has a
// function below. The schema records, the lock entries and the schema cache
// entries are plain records a caller reads.
//
// Context: the connection's task on the server thread under its unit of the
// API lock, unless a function says otherwise. Where a call may suspend is
// said with it.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "access/idb_schema.h"
#include "access/idb_status.h"
#include "base/task_kernel.h"

struct Archive_STREAM;
struct Node;
struct Ssn_STATE;
struct SysCat_DB_CATALOG;
struct db_ctx;

// --- The session --------------------------------------------------------------------------
//
// Owner: the connection that calls idb_init_session owns the session until
// it passes it to idb_exit_session, which ends its locks, closes its
// databases, rolls its transactions back and frees it. The session's end
// suspends in that rollback.

// A new session of owner with its transaction node and lock list. 0 or -1.
int idb_init_session(void* owner, idb_session** out);
// Ends a session; none is ignored.
void idb_exit_session(idb_session* s);
// The task-session state the lower layers see (storage/ssn.h): its client
// field names the connection whose task serves the session; the network
// server sets it and finds the state of a task through it.
Ssn_STATE* idb_session_ssn(idb_session* s);
// The session's transaction node: the client's own transactions (BEGIN,
// COMMIT, ROLLBACK) run on it, and every command transaction inside them.
Node* idb_tx_node(const idb_session* s);
// The logged-on user's name of a session ("" when none or not logged on).
const char* idb_session_user_name(const idb_session* s);

// --- Logon --------------------------------------------------------------------------------

// Capability bits of a user (sysuser priv).
enum : uint32_t { IDB_CAP_DBA = 1u << 0, IDB_CAP_USERADM = 1u << 1, IDB_CAP_CONNECT = 1u << 2 };

// LOGON (420) against the server catalog's sysuser table; a null or empty
// name is "public"; a failed logon keeps the session's identity. Fills
// status. 0 or -1. Suspends in the catalog read.
int idb_logon(idb_session* s, const char* name, const char* password, int32_t* status);
// The session's user id, 0 while nobody is logged on.
int32_t idb_get_uid(const idb_session* s);
// Nonzero when logged on and capability bit (bit & 31) is set.
int idb_chk_capability(const idb_session* s, int bit);
// The logged-on user's capability bits (0 while nobody is logged on).
uint32_t idb_session_caps(const idb_session* s);

// --- Open databases -----------------------------------------------------------------------
//
// A session owns its open contexts (newest first); each holds one reference
// of its database's schema cache entry. An open suspends in the schema
// cache and the catalog scans of sysmember, sysgroup and sysprivilege.

// Opens name for the session (implicit logon as "public" first when
// nobody is logged on). The dbid, or -1 with the cause in the session's
// record and the log.
int32_t idb_open_database(idb_session* s, const char* name, int32_t mode);
// Closes ctx and takes it off the session's list. May suspend only in
// dropping the record files its reads held.
void idb_close_database(idb_session* s, db_ctx* ctx);
// The open context of dbid, or none.
db_ctx* idb_get_db_ctx(idb_session* s, int32_t dbid);
// The schema of an open context (read only; it lives as long as the context).
const global* idb_db_schema(const db_ctx* ctx);
// The dbid of an open context.
int32_t idb_db_id(const db_ctx* ctx);
// The session's access to set setno of ctx: -1 read and write, 1 read
// only, 0 no access.
int chk_set_access(const db_ctx* ctx, int32_t setno);
// The OR of the privileges of the session user's groups in cat. 0 or -1.
// Suspends in the catalog scans.
int idb_get_db_privileges(idb_session* s, SysCat_DB_CATALOG* cat, uint32_t* privs, Node* tx);
// The head of the schema cache's list of open databases (walk `next`, read
// `name` and `ref_cnt`).
vglobal* idb_get_vroot_list();

// --- The database calls -------------------------------------------------------------------
//
// Each fills the ten words of status (words 5 and 8 the intrinsic and the
// mode on entry; a failure as idb_status.h says) and answers 0, a dbid, or
// -1. The changing calls run in a command transaction of their own, inside
// the client's transaction when one is open, and suspend in the record
// files, the B-trees, the transaction log and the wait for a blocking
// transaction; the reads suspend in the record files and the B-trees.

// DBOPEN (401): the dbid, or -1 with status filled (-11, -31, -1, -92).
int32_t idb_open(idb_session* s, const char* db_name, const char* password, int32_t mode,
                 int32_t* status);
// DBCLOSE (403) mode 1 (close), 3 (reset the cursor of the set that set_ref
// of ref_size bytes names) or 4 (nothing). 0 or -1 with status filled.
int idb_close(idb_session* s, int32_t dbid, const void* set_ref, int ref_size, int32_t mode,
              int32_t* status);

// DBINFO (402): fills buffer (size bytes) with the answer of mode for the
// item, set or index item that qualifier (qual_size bytes) names. 0 with
// status word 1 the answer's length, or -1 with the status filled: -11, -21
// (unknown reference, no access, a nonzero word where 0 is asked, or an
// answer that does not fit the buffer), -31, -802. Mode 202 opens the set's
// record file and may suspend there.
int idb_info(idb_session* s, int32_t dbid, const void* qualifier, uint32_t qual_size, int32_t mode,
             int32_t* status, uint8_t* buffer, uint32_t size);
// The largest answer of mode 202 and of the fixed-size modes.
inline constexpr uint32_t IDB_INFO_202_LEN = 32;

// DBLOCK (409) and DBUNLOCK (410). qualifier (size bytes): nothing for
// modes 1, 2, 11, 12; a set reference for 3, 4, 13, 14; a client lock
// descriptor for 5, 6, 15, 16 (4-byte aligned little-endian words). 0, or
// -1 with the status filled as a failure; a conflict code of a mode that
// does not wait is answered in status word 0 (21 as 20 with word 2 = 1)
// and returns -1. A waiting mode gives the API unit back while it waits.
int idb_lock(idb_session* s, int32_t dbid, const void* qualifier, uint32_t size, int32_t mode,
             int32_t* status);
int idb_unlock(idb_session* s, int32_t dbid, const void* qualifier, uint32_t size, int32_t mode,
               int32_t* status);

// DBFIND (404). set_ref (set_size bytes) names the set, item_ref
// (item_size bytes) the item: in mode 1 an index item of the set, else a
// path item of a detail set; in modes 2 to 5 an index item. arg: mode 1 on
// a path item, the master's key (at least the key item's size); on an
// index item, a 32-bit byte count n (host order) and n bytes, in modes 4
// and 5 a wildcard pattern.
//
// 0 with the status filled: a path chain [5] its record count, [7] the
// last record, [9] the first; an index count [5] the keys of the range,
// [7] the first key's record, [9] the last's; modes 2 to 5 all zero.
// -1 with the failure fill: -11 unknown dbid; -21 unknown set or item, no
// access, mode 1 with an item on a master set, an argument shorter than
// the key or than its own count; -31 a mode outside 1 to 5; -52 no path
// or index of the set on the item, a pattern on an index that does not
// begin with a character segment; -120 no memory for the key; 53 a pattern
// that does not compile; 17 no master entry, no key of the range (the
// cursor stays set), -804 a B-tree failure.
int idb_find(idb_session* s, int32_t dbid, const void* set_ref, int set_size, int32_t mode,
             const void* item_ref, int item_size, std::span<const uint8_t> arg, int32_t* status);

// DBGET (405). set_ref (set_size bytes) names the set; list is not used
// (the whole user record is read); buffer takes rec_len bytes; arg is mode
// 4's record number (4 bytes, host order) or mode 7's key (at least the key
// item's size). 0, or -1 with the status filled: -11 unknown dbid, -21 an
// unknown set, no access, a buffer shorter than rec_len or an argument
// shorter than the mode needs, -31 a mode that is not one of 1-7, 15, 16.
int idb_get(idb_session* s, int32_t dbid, const void* set_ref, int set_size, int32_t mode,
            const void* list, int list_size, std::span<uint8_t> buffer,
            std::span<const uint8_t> arg, int32_t* status);

// DBPUT (407). set_ref (set_size bytes) names the set; list is not used;
// record holds the user record (at least rec_len bytes: a shorter one
// answers -21, bytes beyond it are ignored). 0, or -1 with the status
// filled.
int idb_put(idb_session* s, int32_t dbid, const void* set_ref, int set_size, int32_t mode,
            const void* list, int list_size, std::span<const uint8_t> record, int32_t* status);

// DBUPDATE (406). As DBPUT, the new contents of the current record. 0, or
// -1 with the status filled: besides the refusals of every changing call,
// 17 without a current record, -12 when another session's lock covers the
// old or the new record, 41 for a change mode 1 does not allow or a key
// change of a master with detail records, -804 for a master key that is
// there.
int idb_update(idb_session* s, int32_t dbid, const void* set_ref, int set_size, int32_t mode,
               const void* list, int list_size, std::span<const uint8_t> record, int32_t* status);

// DBDELETE (408) of the current record of the set that set_ref (set_size
// bytes) names. 0, or -1 with the status filled. Writes no call log line.
int idb_delete(idb_session* s, int32_t dbid, const void* set_ref, int set_size, int32_t mode,
               int32_t* status);

// DBCREATE (411), DBERASE (412) and DBPURGE (413) on the open database
// dbid: the checks in order (-11 dbid; -31 mode: 1, for purge 1 or 2; -21
// a count other than 0 or the set count; -31 not open in mode 13; -5
// neither the dba capability nor the database's administration privilege,
// which erase asks only of the sets it empties: a set without the erase
// bit is passed over, no set with it answers -5; 32 a transaction open),
// then the selected sets (count 0: every set; else list[i] nonzero) set by
// set. Create and purge run in one command transaction named after the
// request, rolled back at the first set that fails; erase commits in
// transactions of its own. Purge takes the database's catalog storage too
// in mode 2, or when no set keeps storage. The database is closed on every
// ending, a failed commit included: its dbid is no longer valid after. 0,
// else status word 0 (status filled: [5] the intrinsic, plus the open
// mode << 12 on success; [8] mode). Suspends in the catalog, the nodes, the
// B-trees, the record files, the wait for a record another transaction
// holds and, in an erase, a yield after every commit.
int idb_create(idb_session* s, int32_t dbid, int32_t mode, int32_t* status, uint32_t count,
               const int32_t* list);
int idb_erase(idb_session* s, int32_t dbid, int32_t mode, int32_t* status, uint32_t count,
              const int32_t* list);
int idb_purge(idb_session* s, int32_t dbid, int32_t mode, int32_t* status, uint32_t count,
              const int32_t* list);

// --- The client's own transactions ---------------------------------------------------------
//
// BEGIN, COMMIT and ROLLBACK run on idb_tx_node; the session keeps what the
// access layer must know of them.

// Nonzero while the session's outermost transaction is pre-committed and
// not yet final-committed or rolled back (none: 0).
int idb_tx_precommitted(const idb_session* s);
// The outermost transaction was pre-committed: sealed, open until its
// final commit or rollback.
void idb_tx_mark_precommitted(idb_session* s);
// The outermost transaction ended (final commit, or rolled back whole):
// the unlocks held back inside it take effect and the pre-commit mark goes.
void idb_tx_end(idb_session* s);

// --- Store and restore --------------------------------------------------------------------
//
// Both suspend in the archive writer and reader (a yield every 25 stream
// operations), node locks, the buffer cache and the catalog; a stream over
// a pipe or a file blocks in the C library.

// DBSTORE (440) of the open database dbid (opened in mode 13, no open
// transaction). set_cnt 0 stores every set; above 0 it must equal the
// database's set count and set_flags (set_cnt words) select the sets whose
// flag is nonzero. 0, or -1 with status in the failure shape (S_BADID,
// -31, 32, S_BAD, S_VOLNODE with the storage status as sub-code).
int idb_store_db(idb_session* s, int32_t dbid, Archive_STREAM* stream, int32_t* status,
                 int32_t set_cnt, const int32_t* set_flags);
// DBRESTORE (441) of the archive in stream as a new database, in one
// command transaction. *db_name in: the name to restore under ("" keeps the
// archived one); out: the name used when none was given. An archive of
// only some sets is refused. 0 restored; 1 the stream is no archive; 2 a
// database of that name exists (nothing changed); -1 any other failure
// (status filled, nothing changed).
int idb_restore(idb_session* s, Archive_STREAM* stream, int32_t* status, std::string* db_name);

// --- The lock manager's queue, for the lists ---------------------------------------------
//
// One queue of every lock in arrival order; only the lock calls above
// change it. The lists read it between two suspensions of their task.

enum : int32_t { LockQueue_GRANTED = 1, LockQueue_BLOCKED = 2, LockQueue_PENDING = 3 };

struct lock_entry {
  int32_t l_stat;
  idb_session* session;
  Task* task;  // the session's task that asked (named to the deadlock walk)
  vglobal* db;
  db_ctx* ctx;
  int32_t kind;         // 2, 4, 6, 12, 14 or 16
  uint64_t block_tick;  // ms tick when it began to wait; 0 otherwise
  WaitQueue wait;
  lock_entry* next;
  lock_entry* prev;
  int32_t set;      // set kinds: the set's 0-based position
  uint32_t* descr;  // descriptor kinds: owned copy, its word count first
};

struct idb_lock_stats {
  uint32_t requests, shared, exclusive, granted, conflicts, refused, wait_ticks;
};

// Configuration (section Config): LockConflictingItems and
// AllowSecondaryBlockingLock; both 0 until set. Called at start-up.
void idb_set_lock_config(int32_t lock_conflicting_items, int32_t allow_secondary_blocking_lock);
// The head of the queue (walk `next`) and the statistics.
const lock_entry* idb_get_lock_list();
idb_lock_stats idb_get_lock_stats();
// One line of the lock list: "%-10p %3d %-16.16s %4d %-7.7s %4d %s\n"
// (session, task, database, dbid, state, kind, qualifier). The line's length.
int idb_format_lock_line(const lock_entry* e, char* buf, int size);
// One entry of a lock descriptor as the lists show it: its sets (0-based),
// its item (0: the entry locks whole sets, or with no sets the whole
// database), and for an item the operator, the value's type letter and
// length and the words that hold it.
struct idb_descr_entry {
  uint32_t nsets;
  const uint32_t* sets;
  uint32_t item;
  uint32_t op;
  char type;
  uint32_t vlen;
  const uint32_t* value;
  uint32_t value_words;
};
// Reads the entry at *pos (1 for the first) of descriptor w (its word count
// first, then the entries {count, set count, sets, item, then for an item
// operator, type << 16 | length, value words}): 1 with *e filled and *pos
// past it, 0 at the end, -1 when the entry does not hold together.
int idb_descr_entry_next(const uint32_t* w, uint32_t* pos, idb_descr_entry* e);
// "GRANTED", "BLOCKED", "PENDING" or "?".
const char* idb_lock_state_name(int32_t l_stat);
