// node_pool_services.cpp - the node layer's calls into the pools, through a
// table a test may replace (see node_pool_services.h).
#include "storage/node_pool_services.h"

#include "base/panic.h"
#include "storage/storage_testing.h"

namespace {

// Marked noreturn so each lambda in kUnbound, declared to return int, can end in this call with no
// return statement.
[[noreturn]] void unbound() {
  panic_assert_failed("node layer: no pool services bound (Pool_Init)", __FILE__, __LINE__);
}

// Until the pools bind theirs: every call is an internal error.
constexpr NodePoolServices kUnbound = {
    [](uint32_t, Node_ADDR*, int) -> int { unbound(); }, [](Node_ADDR*, int) -> int { unbound(); },
    [](const Node_ADDR*, void*, uint32_t, int) -> int { unbound(); },
    [](const Node_ADDR*, const void*, uint32_t, int) -> int { unbound(); },
    [](Node*) -> int { unbound(); }};
// g_bound holds the pools' table as last bound; g_services is the table every NodePool_ call goes
// through, equal to g_bound unless a test's table replaced it.
NodePoolServices g_bound = kUnbound;
NodePoolServices g_services = kUnbound;
// True while a test's table is in place, so that a bind then updates only g_bound and the test
// keeps its own table until it passes nullptr.
bool g_replaced = false;

}  // namespace

// A null table unbinds, putting kUnbound back. Bind and replace may come in either order: a
// replacement made before the pools bind still wins.
void Node_BindPoolServices(const NodePoolServices* services) {
  g_bound = services != nullptr ? *services : kUnbound;
  if (!g_replaced) g_services = g_bound;
}
// Null gives back whatever the pools bound last, or kUnbound if they never bound.
void Node_SetPoolServices(const NodePoolServices* services) {
  g_replaced = services != nullptr;
  g_services = services != nullptr ? *services : g_bound;
}

int NodePool_AllocMeta(uint32_t size, Node_ADDR* addr, int log) {
  return g_services.alloc_item(size, addr, log);
}
int NodePool_FreeMeta(Node_ADDR* addr, int log) { return g_services.free_item(addr, log); }
// The defensive entries are optional; without one, the plain entry serves, so a table that does
// not set them still works.
int NodePool_FreeMetaDefensive(Node_ADDR* addr, int log) {
  return g_services.free_item_defensive != nullptr ? g_services.free_item_defensive(addr, log)
                                                   : g_services.free_item(addr, log);
}
int NodePool_ReadMeta(const Node_ADDR* addr, void* buffer, uint32_t size, int log) {
  return g_services.read_item(addr, buffer, size, log);
}
int NodePool_ReadMetaDefensive(const Node_ADDR* addr, void* buffer, uint32_t size, int log) {
  return g_services.read_item_defensive != nullptr
             ? g_services.read_item_defensive(addr, buffer, size, log)
             : g_services.read_item(addr, buffer, size, log);
}
int NodePool_WriteMeta(const Node_ADDR* addr, const void* buffer, uint32_t size, int log) {
  return g_services.write_item(addr, buffer, size, log);
}
int NodePool_ClearFlist(Node* node) { return g_services.clear_flist(node); }
