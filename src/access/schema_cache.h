// schema_cache.h - the schema cache: the in-memory description of each
// open database, built once from the database's own catalog tables and
// shared by every session that has the database open. The records it
// builds are public (idb_schema.h); the cache itself is the layer's own.
//
// One cache entry (`vglobal`) per database that some session has open, all
// in one list in the order they were first opened; the schema itself is its
// `global` record: the items (typed fields), the index items (composite
// keys), the data sets with their entries, paths and indexes, each array
// with a hash table by name (idb_lookup.h). Collating sequences that the
// indexes use are shared among all entries by reference count. See
// README.md ("Schema cache") for the build and its checks.
//
// Owners: this module owns the list, the entries, their schemas and the
// collating sequences; a caller holds a reference from idb_vopen_root to
// idb_vclose_root and only reads the schema meanwhile. Node handles in the
// schema are the node layer's (found, not opened).
//
// Context: tasks of the server thread. Opens are serialised by the cache's
// mutex (a task-kernel semaphore), because a build reads the catalog and
// may suspend in its node locks, pools and the buffer cache; a second open
// of the same database waits and then shares the finished entry. A close
// never suspends.
#pragma once
#include <cstdint>

#include "access/idb_internal.h"
#include "access/idb_schema.h"
#include "catalog/syscat.h"

// A collating sequence: for each byte value, a counted string (a length
// byte and that many bytes) inside the catalog row's map.
struct idb_coll {
  uint32_t id = 0;  // the id asked for (the row's may differ)
  idb_coll* next = nullptr;
  int32_t ref_cnt = 0;
  SysCat_COLLATE* row = nullptr;  // owned
  const uint8_t* map[256] = {};
};

// The entry of db_name (any letter case), built on the first open. ctx is
// the opening session, whose error record receives S_VOLNODE and S_SYSTEM
// failures (none: only the log). 0, or -1 with the failure logged.
int idb_vopen_root(const char* db_name, vglobal** out, idb_session* ctx);
// Releases one reference; the last frees the entry, its schema and the
// collating sequences no other entry uses.
void idb_vclose_root(vglobal* v);
// The shared collating sequences (for checks).
const idb_coll* idb_collate_list();

// The item type letter and element size of a catalog column type; 0 for a
// type the access layer does not support.
uint32_t idb_coltype_letter(uint32_t coltype);
