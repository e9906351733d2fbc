// ssn.cpp - task-session functions (see ssn.h).
//
// State: the lookup function the network server installs and the weight
// function the log binds.
#include "storage/ssn.h"

#include <cstring>

#include "base/debug_log.h"
#include "base/panic.h"
#include "storage/node.h"

namespace {

Ssn_LookupFn g_lookup = nullptr;
Ssn_TxWeightFn g_tx_weight = nullptr;

Ssn_STATE* state_of(Task* task) {
  return task != nullptr && g_lookup != nullptr ? g_lookup(task) : nullptr;
}

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void ssn_set_lookup(Ssn_LookupFn lookup) { g_lookup = lookup; }
void ssn_set_tx_weight(Ssn_TxWeightFn fn) { g_tx_weight = fn; }

int ssn_deadlock_weight(Task* task) {
  // A task without a session (a system task caught in a cycle) holds no
  // transaction: weight 0, never the victim.
  Ssn_STATE* s = state_of(task);
  if (s == nullptr || s->tx_node == nullptr || g_tx_weight == nullptr) return 0;
  return g_tx_weight(s->tx_node);
}

Task* ssn_task(const Ssn_STATE* session) {
  if (session == nullptr || session->client == nullptr) return nullptr;
  Task* t = thread_find_by_data(session->client);
  if (t == nullptr) return nullptr;
  const int state = thread_state(t);
  return state == TS_FREE || state == TS_CANCELLED ? nullptr : t;
}

void ssn_set_wait_key(Node* node, uint32_t key, const char* file, int line) {
  ZENT_ASSERT(node != nullptr && "node");
  ZENT_ASSERT(file != nullptr && "file");
  ZENT_ASSERT(line > 0 && "line_no > 0");
  if (debug_enabled('I', 2))
    debug_log('I', 2, "Node %s blocking on key 0x%x (%s L%d)", Node_Name(node), key,
              base_name(file), line);
  Task* self = thread_self();
  ZENT_ASSERT(self != nullptr && "this_tcp");
  Ssn_STATE* s = state_of(self);
  ZENT_ASSERT(s != nullptr && "ssn->db_session");
  s->tx_blocking.node = node;
  s->tx_blocking.key = key;
  s->tx_blocking.file = file;
  s->tx_blocking.line_no = line;
}
