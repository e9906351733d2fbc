// db_admin.cpp - DBCREATE, DBERASE and DBPURGE (see db_admin.h).
#include "server/db_admin.h"

#include "access/idb.h"

// Each of these three passes its arguments unchanged to the access-layer request of the same name
// and returns its result, so the status filling and set selection happen there.
int db_create(idb_session* s, int32_t dbid, int32_t mode, int32_t* status, uint32_t count,
              const int32_t* list) {
  return idb_create(s, dbid, mode, status, count, list);
}

int db_erase(idb_session* s, int32_t dbid, int32_t mode, int32_t* status, uint32_t count,
             const int32_t* list) {
  return idb_erase(s, dbid, mode, status, count, list);
}

// Purge is passed through the same way as create and erase.
int db_purge(idb_session* s, int32_t dbid, int32_t mode, int32_t* status, uint32_t count,
             const int32_t* list) {
  return idb_purge(s, dbid, mode, status, count, list);
}
