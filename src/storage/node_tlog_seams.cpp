// node_tlog_seams.cpp - the node layer's calls into the transaction log and
// the vnode cache, through a replaceable table (see node_tlog_seams.h).
#include "storage/node_tlog_seams.h"

#include "storage/node_logrec.h"
#include "storage/storage_testing.h"
#include "storage/vnode.h"

namespace {

// No log: what the log's own functions do while it is off.
int no_add(Tlog_TAGREC*, Node*, int, const void*, size_t) { return 0; }
// Leaves ctx empty but points its tag at ctx's own record, so a caller that fills in the tag still
// has somewhere to write.
int no_init_root_log(uint32_t op, NodeList_LOG* ctx) {
  *ctx = NodeList_LOG{};
  ctx->op = op;
  ctx->tag = &ctx->rec;
  return 0;
}
int no_flush_log(NodeList_LOG*) { return 0; }
// Empties the record the tag points at and drops the pointer, so a second release finds no tag and
// does nothing.
void no_release_log(NodeList_LOG* ctx) {
  if (ctx->tag != nullptr) *ctx->tag = Tlog_TAGREC{};
  ctx->tag = nullptr;
}
int no_snapshot(Node*) { return 0; }
int no_recovery() { return 0; }

// Each entry does nothing except the vnode flush, which still goes to the real vnode cache.
constexpr NodeTlogServices kNoLog = {no_add,      no_init_root_log, no_flush_log, no_release_log,
                                     no_snapshot, no_snapshot,      no_recovery,  VNode_Flush};

// g_bound is the table the log last bound; g_services is the one every call below goes through,
// and it differs from g_bound only while g_replaced is set.
NodeTlogServices g_bound = kNoLog;
NodeTlogServices g_services = kNoLog;
bool g_replaced = false;

}  // namespace

// While a replacement is installed, a bind updates only g_bound. The replacement stays in force
// until Node_SetTlogServices(nullptr) falls back to the bound table.
void Node_BindTlogServices(const NodeTlogServices* services) {
  g_bound = services != nullptr ? *services : kNoLog;
  if (!g_replaced) g_services = g_bound;
}
void Node_SetTlogServices(const NodeTlogServices* services) {
  g_replaced = services != nullptr;
  g_services = services != nullptr ? *services : g_bound;
}
// Always the bound table, never the replacement, so a replacement can pass calls on to it.
const NodeTlogServices* Node_StandInTlogServices() { return &g_bound; }

void NodeList_SetOp(uint32_t op, NodeList_LOG* ctx) {
  if (ctx != nullptr) ctx->op = op;
}

int NodeLog_AddToTagRecord(Tlog_TAGREC* tag, Node* node, int opcode, const void* data,
                           size_t size) {
  return g_services.add_to_tag_record(tag, node, opcode, data, size);
}
int NodeList_InitRootLog(uint32_t op, NodeList_LOG* ctx) {
  return g_services.init_root_log(op, ctx);
}
// A missing context counts as flushed.
int NodeList_FlushLog(NodeList_LOG* ctx) { return ctx == nullptr ? 0 : g_services.flush_log(ctx); }
void NodeList_ReleaseLog(NodeList_LOG* ctx) {
  if (ctx != nullptr) g_services.release_log(ctx);
}
int Node_WriteSnapshot(Node* node) { return g_services.write_snapshot(node); }
int Node_WriteDeletedSnapshot(Node* node) { return g_services.write_deleted_snapshot(node); }
int Tlog_IsRecovering() { return g_services.is_recovering(); }
int Node_FlushVNodes(Node* node) { return g_services.vnode_flush(node); }

int Node_InitLogRecHash(int entries) { return Node_InitRecordHash(entries); }
void Node_CleanupLogRecHash() {
  Node_CleanupRecordHash();
  Node_FreeLogRecordCache();
}
