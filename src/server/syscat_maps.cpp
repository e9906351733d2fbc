// syscat_maps.cpp - a connection's catalog database and query maps (see
// syscat_maps.h).
#include "server/syscat_maps.h"

#include <cstdlib>

#include "base/debug_log.h"
#include "base/server_config.h"
#include "server/server_main.h"

#include "server/client_session.h"

namespace {

// Head of the process-wide list of catalog database maps, linked through all_prev/all_next. Only
// syscat_new_map adds to it and only syscat_free_map takes a map off, so a map is on it exactly
// while it is on its session's list. syscat_db_in_use walks it across every connection.
CatalogDbMap* g_all_maps = nullptr;

// Linear walk of the session's database maps. next_handle calls it to skip a handle the client
// still holds.
bool db_handle_used(const ClientSession* s, uint16_t h) {
  for (const CatalogDbMap* m = s->catalog_db_maps; m != nullptr; m = m->next)
    if (m->handle == h) return true;
  return false;
}

// The same walk over the session's query maps, so the two kinds of handle are numbered apart and
// may share values.
bool qry_handle_used(const ClientSession* s, uint16_t h) {
  for (const CatalogQueryMap* q = s->catalog_query_maps; q != nullptr; q = q->next)
    if (q->handle == h) return true;
  return false;
}

// The handle after *counter that is free; 0 when all are taken. The
// counter wraps within 1..kCatMaxHandle, as database ids do.
uint16_t next_handle(uint16_t* counter, const ClientSession* s,
                     bool (*used)(const ClientSession*, uint16_t)) {
  // There are at most kCatMaxHandle tries, so each handle in 1..kCatMaxHandle is tested once
  // before 0 is returned. The step wraps: a counter of 32767 yields 1 next, and a fresh counter of
  // 0 also yields 1.
  for (uint32_t tries = 0; tries < kCatMaxHandle; ++tries) {
    *counter = static_cast<uint16_t>(*counter >= kCatMaxHandle ? 1 : *counter + 1);
    if (!used(s, *counter)) return *counter;
  }
  return 0;
}

// Pushes at the head in constant time, so the newest map is found first by the find and free
// loops.
template <class Map>
void push(Map** head, Map* m) {
  m->prev = nullptr;
  m->next = *head;
  if (*head != nullptr) (*head)->prev = m;
  *head = m;
}

// Relinks only the neighbours and the head and leaves m's own prev/next as they were. The callers
// free m right after.
template <class Map>
void unlink(Map** head, Map* m) {
  if (m->prev != nullptr)
    m->prev->next = m->next;
  else
    *head = m->next;
  if (m->next != nullptr) m->next->prev = m->prev;
}

}  // namespace

namespace {

// A zeroed map with the next free handle, pushed on *head; none with *why.
template <class Map>
Map* new_map(ClientSession* session, Map** head, uint16_t* counter,
             bool (*used)(const ClientSession*, uint16_t), int* why) {
  *why = kMapNone;
  // Counts the maps held on this list. The session_max_held cap is applied before any handle is
  // searched for.
  uint32_t held = 0;
  for (const Map* m = *head; m != nullptr; m = m->next) ++held;
  if (held >= session_max_held()) {
    *why = kMapNoHandle;
    return nullptr;
  }
  // Works on a copy of the counter, so a refusal or a failed calloc leaves the session's counter
  // where it was. It is committed only once the map exists.
  uint16_t next = *counter;
  const uint16_t h = next_handle(&next, session, used);
  if (h == 0) {
    *why = kMapNoHandle;
    return nullptr;
  }
  // calloc zeroes the map, so cat, privs, db, fetched and started all begin null or 0 until the
  // caller fills them.
  auto* m = static_cast<Map*>(calloc(1, sizeof(Map)));
  if (m == nullptr) {
    *why = kMapNoMemory;
    return nullptr;
  }
  *counter = next;
  m->handle = h;
  push(head, m);
  return m;
}

}  // namespace

// Falls back when there is no configuration, no server section, or MaxHandles is 0 or negative.
uint32_t session_max_held(uint32_t fallback) {
  const SrvConfig* srv = server_cfg != nullptr ? server_cfg->server : nullptr;
  return srv != nullptr && srv->max_handles > 0 ? static_cast<uint32_t>(srv->max_handles)
                                                : fallback;
}

// new_map puts the map on the session's list and this function adds it at the head of the
// process-wide list. cat stays null until the caller opens the catalog.
CatalogDbMap* syscat_new_map(ClientSession* session, int* why) {
  CatalogDbMap* m = new_map(session, &session->catalog_db_maps, &session->catalog_db_map_counter,
                            db_handle_used, why);
  if (m == nullptr) return nullptr;
  m->all_next = g_all_maps;
  if (g_all_maps != nullptr) g_all_maps->all_prev = m;
  g_all_maps = m;
  return m;
}

CatalogQueryMap* syscat_new_qry_map(ClientSession* session, int* why) {
  CatalogQueryMap* q = new_map(session, &session->catalog_query_maps,
                               &session->catalog_query_map_counter, qry_handle_used, why);
  // Resets the scan state so the first FETCH starts from an empty SysCat_GETSTATE.
  if (q != nullptr) q->state = SysCat_GETSTATE{};
  return q;
}

CatalogDbMap* syscat_find_map(ClientSession* session, uint16_t handle) {
  for (CatalogDbMap* m = session->catalog_db_maps; m != nullptr; m = m->next)
    if (m->handle == handle) return m;
  return nullptr;
}

CatalogQueryMap* syscat_find_qry_map(ClientSession* session, uint16_t handle) {
  for (CatalogQueryMap* q = session->catalog_query_maps; q != nullptr; q = q->next)
    if (q->handle == handle) return q;
  return nullptr;
}

// Frees only the query map itself. The catalog it walks belongs to its CatalogDbMap.
void syscat_free_qry_map(ClientSession* session, CatalogQueryMap* query) {
  unlink(&session->catalog_query_maps, query);
  free(query);
}

void syscat_free_map(ClientSession* session, CatalogDbMap* map) {
  // A query must not outlive the catalog it walks.
  for (CatalogQueryMap* q = session->catalog_query_maps; q != nullptr;) {
    // next is saved first because syscat_free_qry_map frees q.
    CatalogQueryMap* next = q->next;
    if (q->db == map) syscat_free_qry_map(session, q);
    q = next;
  }
  unlink(&session->catalog_db_maps, map);
  // Takes the map off the process-wide list; a map at its head moves g_all_maps on.
  if (map->all_prev != nullptr)
    map->all_prev->all_next = map->all_next;
  else
    g_all_maps = map->all_next;
  if (map->all_next != nullptr) map->all_next->all_prev = map->all_prev;
  SysCat_db_close(map->cat);
  free(map);
}

void syscat_before_rollback(ClientSession* session) {
  // next is saved before the body because syscat_free_map frees m.
  for (CatalogDbMap* m = session->catalog_db_maps; m != nullptr;) {
    CatalogDbMap* next = m->next;
    const SysCat_DB* db = m->cat != nullptr ? m->cat->db : nullptr;
    SysCat_DB* committed = db != nullptr ? SysCat_get_db_by_id(db->dbid, nullptr) : nullptr;
    // A map is closed when its database row cannot be read by id, or its row now names another
    // node. A map whose catalog or database is null gives a null lookup and is closed too.
    if (committed == nullptr || committed->nodeid != db->nodeid) {
      debug_log('P', 2, "db_hndl %d closed: its database goes with the rollback", m->handle);
      syscat_free_map(session, m);
    }
    // committed is freed whether or not the map was closed.
    free(committed);
    m = next;
  }
}

// Frees from the head until each list is empty. Queries go first, so each database map's own query
// sweep finds none left.
void syscat_close_session(ClientSession* session) {
  while (session->catalog_query_maps != nullptr)
    syscat_free_qry_map(session, session->catalog_query_maps);
  while (session->catalog_db_maps != nullptr) syscat_free_map(session, session->catalog_db_maps);
}

// Returns 1 at the first map of any connection whose database has this node, and 0 when none does.
int syscat_db_in_use(uint32_t nodeid) {
  for (const CatalogDbMap* m = g_all_maps; m != nullptr; m = m->all_next)
    if (m->cat != nullptr && m->cat->db != nullptr && m->cat->db->nodeid == nodeid) return 1;
  return 0;
}
