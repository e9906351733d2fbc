// pool_tlog_seams.cpp - the pools' calls into the transaction log through
// a replaceable table (see pool_tlog_seams.h).
#include "storage/pool_tlog_seams.h"
#include "storage/storage_testing.h"

#include "base/panic.h"
#include "storage/node.h"

namespace {

// No log: what the log's own functions do while it is off. A transaction
// node is the log's, so keeping a transaction's lists without one is an
// internal error.
int no_write(Node*, uint8_t, int, Node*, const void*, uint32_t, Node_ADDR* pos) {
  // With the log off no record exists, so pos is cleared rather than left naming a position. The
  // call still returns 0 as success.
  if (pos != nullptr) Node_AddrClear(pos);
  return 0;
}
// Reports 0 and leaves buffer and txid untouched.
int no_read(Node*, const Node_ADDR*, void*, uint32_t, uint32_t*) { return 0; }
uint32_t no_sub_id(Node*) { return 0; }
Node* no_action_node() { return nullptr; }
Llist* no_add_flist(Node*, Node*) {
  panic_assert_failed("pools: a transaction's free list with no log bound", __FILE__, __LINE__);
}
// No log means no transaction free list, so the lookup finds none.
Llist* no_find_flist(Node*, Node*) { return nullptr; }
void no_link(Node*, Node_LOG_REC*) {
  panic_assert_failed("pools: a transaction's context record with no log bound", __FILE__,
                      __LINE__);
}
void no_seal_copy(uint32_t) {}

// The entries are positional and must follow PoolTlogServices' field order. The three record-list
// entries use the node's own functions, which work with no log bound.
constexpr PoolTlogServices kNoLog = {
    no_write,      no_read, no_sub_id,         no_action_node,     no_add_flist,
    no_find_flist, no_link, Node_AddLogRecord, Node_FindLogRecord, Node_RemoveLogRecord,
    no_seal_copy};
// g_bound is what the log bound, and g_services is what each call goes through. g_replaced is set
// while Pool_SetTlogServices holds a replacement.
PoolTlogServices g_bound = kNoLog;
PoolTlogServices g_services = kNoLog;
bool g_replaced = false;

}  // namespace

// A null table means the no-log table. While a replacement is active, the binding is only stored
// and takes effect once the replacement is cleared with null.
void Pool_BindTlogServices(const PoolTlogServices* services) {
  g_bound = services != nullptr ? *services : kNoLog;
  if (!g_replaced) g_services = g_bound;
}
// The table is copied, so the caller's struct need not outlive the call.
void Pool_SetTlogServices(const PoolTlogServices* services) {
  g_replaced = services != nullptr;
  g_services = services != nullptr ? *services : g_bound;
}

// Each forwarder reads g_services at call time, so a later bind or replacement applies to the next
// call.
int PoolLog_WriteRecord(Node* tx, uint8_t opcode, int channel, Node* owner, const void* data,
                        uint32_t size, Node_ADDR* pos) {
  return g_services.write_record(tx, opcode, channel, owner, data, size, pos);
}
int PoolLog_ReadRecord(Node* tx, const Node_ADDR* pos, void* buffer, uint32_t size,
                       uint32_t* txid) {
  return g_services.read_record(tx, pos, buffer, size, txid);
}
uint32_t PoolLog_SubID(Node* tx) { return g_services.sub_id(tx); }
Node* PoolLog_ActionNode() { return g_services.action_node(); }
Llist* PoolLog_AddLogpoolFlist(Node* node, Node* tx) {
  return g_services.add_logpool_flist(node, tx);
}
Llist* PoolLog_FindLogpoolFlist(Node* node, Node* tx) {
  return g_services.find_logpool_flist(node, tx);
}
void PoolLog_LinkLogRecord(Node* tx, Node_LOG_REC* entry) { g_services.link_log_record(tx, entry); }
Node_LOG_REC* PoolLog_AddLogRecord(Node* node, uint32_t key, int* found) {
  return g_services.add_log_record(node, key, found);
}
Node_LOG_REC* PoolLog_FindLogRecord(Node* node, uint32_t key) {
  return g_services.find_log_record(node, key);
}
void PoolLog_RemoveLogRecord(Node_LOG_REC* entry) { g_services.remove_log_record(entry); }
void PoolLog_SealCopy(uint32_t page) { g_services.seal_copy(page); }
