// tlog_seams.cpp - the log bound into the layers below it, which call it
// only through these tables (see tlog.h, Tlog_BindSeams).
#include "storage/node_log.h"
#include "storage/node_logrec.h"
#include "storage/pool_tlog_seams.h"
#include "storage/ssn.h"
#include "storage/syspool.h"
#include "storage/tlog.h"
#include "storage/vnode.h"

namespace {

// Hands a record to a tag record for the node layer; with no tag it writes nothing and returns 0.
int add_to_tag(Tlog_TAGREC* tag, Node* node, int opcode, const void* data, size_t size) {
  if (tag == nullptr) return 0;
  return Tlog_AddBufferToTagRecord(tag, static_cast<uint8_t>(opcode), node, data,
                                   static_cast<uint32_t>(size));
}

// A transaction node's weight for ssn: 0 with no transaction open, else all its stack's actions
// plus one, so an open transaction with no actions weighs 1 and one with 4 weighs 5.
int tx_weight(Node* tx) {
  if (Tlog_TxDepth(tx) == 0) return 0;
  return static_cast<int>(Tlog_NumActions(tx, 0)) + 1;
}

// Positional initializers: the order must follow NodeTlogServices' fields, since swapping two
// entries of one type still compiles.
constexpr NodeTlogServices kNodeLog = {add_to_tag,
                                       nodelog::init_root_log,
                                       nodelog::flush_log,
                                       nodelog::release_log,
                                       nodelog::write_snapshot,
                                       nodelog::write_deleted_snapshot,
                                       Tlog_InRecovery,
                                       VNode_Flush};

// Tlog_SealCopy lets the pool layer hand each page copy a record names to the seal sums or the
// checked list.
constexpr PoolTlogServices kPoolLog = {
    Tlog_WriteRecord,     Tlog_ReadRecord,       Tlog_SubID,         Tlog_ActionNode,
    Tlog_AddLogpoolFlist, Tlog_FindLogpoolFlist, Tlog_LinkLogRecord, Node_AddLogRecord,
    Node_FindLogRecord,   Node_RemoveLogRecord,  Tlog_SealCopy};

}  // namespace

void Tlog_BindSeams() {
  Pool_Init();
  Node_BindTlogServices(&kNodeLog);
  Pool_BindTlogServices(&kPoolLog);
  Node_SetLogRecordUnlink(Tlog_UnlinkLogRecord);
  ssn_set_tx_weight(tx_weight);
}
