// scan_map.cpp - a connection's scan maps (see scan_map.h).
#include "server/scan_map.h"

#include <cstdlib>

#include "server/client_session.h"
#include "server/syscat_maps.h"

// Walks the session's list from its head and returns the first map with this handle, or nullptr.
// scan_new_map never hands out a handle already on the list, so at most one map matches.
ScanMap* scan_find_map(ClientSession* session, uint32_t handle) {
  for (ScanMap* m = session->scan_maps; m != nullptr; m = m->next)
    if (m->handle == handle) return m;
  return nullptr;
}

ScanMap* scan_new_map(ClientSession* session) {
  uint32_t n = 0;
  for (const ScanMap* m = session->scan_maps; m != nullptr; m = m->next) ++n;
  // The count is taken by walking the whole list, so each new map costs one pass plus one lookup
  // per candidate handle.
  if (n >= kScanMaxMaps || n >= session_max_held(kScanMaxMaps)) return nullptr;
  // Fewer than kScanMaxMaps handles are in use: a free one comes soon.
  uint32_t h = session->scan_map_counter;
  do {
    // Handles wrap from UINT32_MAX to 1, so 0 is never given out: a counter at UINT32_MAX yields
    // handle 1.
    h = h + 1 == 0 ? 1 : h + 1;
  } while (scan_find_map(session, h) != nullptr);
  // calloc zeroes the map, so prev, fld_map and ctx start empty until the caller fills them.
  auto* m = static_cast<ScanMap*>(calloc(1, sizeof(ScanMap)));
  if (m == nullptr) return nullptr;
  // The counter moves only once the allocation succeeded, so a failed call leaves no gap.
  session->scan_map_counter = h;
  m->handle = h;
  m->next = session->scan_maps;
  if (session->scan_maps != nullptr) session->scan_maps->prev = m;
  session->scan_maps = m;
  return m;
}

// The map must be on this session's list; it is unlinked first, then its scan state, field bitmap
// and the map itself are released.
void scan_free_map(ClientSession* session, ScanMap* map) {
  if (map->prev != nullptr)
    map->prev->next = map->next;
  else
    session->scan_maps = map->next;
  if (map->next != nullptr) map->next->prev = map->prev;
  idb_scan_free_state(&map->ctx);
  free(map->fld_map);
  free(map);
}

void scan_close_session(ClientSession* session) {
  while (session->scan_maps != nullptr) scan_free_map(session, session->scan_maps);
}
