// idb_logon.h - logon of a database session by user name and password
// against the server catalog's sysuser table (the intrinsic and the
// questions the server asks about a logon, who is logged on and may they do
// a thing, are in idb.h).
//
// Owner: the session owns its copy of the user's name; a failed logon
// leaves the session's identity (name, id, capabilities) as it was.
//
// Context: the session's task on the server thread; the catalog read may
// suspend (node locks, pools, the buffer cache).
#pragma once
#include <cstdint>

#include "access/idb_internal.h"

// The user id of name when password matches (none: the null password,
// which differs from the empty one), with its capability bits; -1 with
// S_BADUSER (unknown, may not connect) or S_BADPSWD set in s's record.
int32_t get_user_id(idb_session* s, const char* name, const char* password, uint32_t* caps);
// Logs the session on; a null or empty name is "public". 0 or -1.
int idb_logon_user(idb_session* s, const char* name, const char* password);
