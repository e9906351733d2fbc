// idb_store.h - database store and restore: an open database written into
// an archive stream while the server runs (intrinsic 440), and an archive
// read back as a new database (intrinsic 441), with the catalog kept in
// step with the nodes.
//
// Store writes the header block (the database's catalog row and the set
// selection), the catalog's dump (collating sequences and catalog table
// nodes) and the nodes of every selected set that has storage, then EOF.
// Restore runs in one "DBRESTORE" command transaction on the session's
// transaction node: the restored nodes, the new database's catalog rows and
// its sysobjects rows are all created inside it, so a restore that fails
// (or is cut by a crash before its commit) leaves no new database behind.
//
// Context: the session's task on the server thread under its unit of the
// API lock. Both suspend in the archive writer and reader (a yield every 25
// stream operations), in node locks, the buffer cache and the catalog; a
// stream over a pipe or a file blocks in the C library.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "access/idb_internal.h"
#include "storage/archive_stream.h"

struct SysCat_COLLMAP;
struct Node_DB_HEADER;

// The collating-sequence block whose BEGIN tag was just read: each
// sequence recreated (or found) in the catalog, its {archived id, new id}
// appended to *map. 0 or -1.
int restore_coll(Archive_STREAM* stream, std::vector<SysCat_COLLMAP>* map, Node* tx);

// The last step of a restore: the new database's catalog registered from
// the header, the collation map and the restored nodes (ids remapped),
// and a sysobjects row for each of its sets' nodes. 0 or -1 (session
// record set).
struct Node_RESTORED;
int idb_restore_catalog(idb_session* s, const char* db_name, const Node_DB_HEADER* head,
                        const std::vector<SysCat_COLLMAP>& colls,
                        const std::vector<Node_RESTORED>& nodes, Node* tx);
