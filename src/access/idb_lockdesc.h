// idb_lockdesc.h - DBLOCK (409) and DBUNLOCK (410) (declared in idb.h):
// the client's calls to the lock manager, and the parser that turns a client's lock descriptor
// into the lock manager's parsed form.
//
// Client descriptor (every number a 32-bit little-endian word, starting on
// a 4-byte boundary): the byte length of the entries that follow, then
// entries each padded to 4 bytes: entry length (itself included; 0 ends
// the list), a 16-byte set field (number below 200, name, or "@" for every
// set), optionally a 16-byte item field (number, name or "@"), and with a
// named item a 2-character operator and the value.
//
// Context: the session's task on the server thread under its unit of the
// API lock. A lock request of a waiting mode may suspend in the lock
// manager (the unit given back meanwhile); parsing neither suspends nor
// allocates.
#pragma once
#include <cstdint>

#include "access/schema_cache.h"

// Parses the client descriptor of size bytes against the schema into out
// (room bytes, at least 4): its word count, then the entries. 0 (an empty
// descriptor gives a word count of 0), or a descriptor code: -122 to -128,
// -136 (the parsed form does not fit room).
int32_t idb_parse_lock_descr(const global* schema, const uint8_t* descr, uint32_t size,
                             uint32_t* out, uint32_t room);

// The work buffer a parsed descriptor must fit.
inline constexpr uint32_t IDB_DESCR_ROOM = 8192 - 4;
