// idb_find.h - DBFIND (intrinsic 404): prepares the chained reads of DBGET.
//
// On a detail set and one of its path items it selects the chain of
// detail records hanging from the master entry of a key value; on an index
// item of a set it positions the set's index cursor on a key prefix or a
// wildcard pattern, and in mode 1 counts the keys of that range. The
// cursor fields it sets (`set_ctx`: path, links, index number, index mode,
// argument length, key layout, key buffer, pattern and span) are those
// DBGET modes 5, 6, 15 and 16 continue from; the keys a count counts are
// the keys those reads return.
//
// Context: the session's task on the server thread under its unit of the
// API lock. A find suspends in the record file's node lock and the buffer
// cache, and yields between the retries of a taken B-tree node lock. The
// new key buffer and pattern are the only allocations.
#pragma once
#include <cstdint>
#include <span>

#include "access/idb_internal.h"
