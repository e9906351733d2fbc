// tlog_format.h - what the layers below the transaction log know of its
// records: the two channels of a log node, the opcodes of every layer's
// records, a handler's verdict on a damaged record, and the tag record (a
// page buffer of records on their way to one block) that a node-list log
// context holds. The functions over them are the log's (tlog.h); they sit
// here so that nodes and pools name them without reaching up.
//
// Context: any thread; nothing here holds state.
#pragma once
#include <cstdint>

struct Node;
struct vbuf;

enum { Tlog_CHANNEL_LOG = 1, Tlog_CHANNEL_DO_LOG = 2 };

// Opcodes.
enum {
  Tlog_OP_CHECKPOINT = 2,
  Tlog_OP_BEGIN = 3,
  Tlog_OP_SNAPSHOT = 4,
  Tlog_OP_DELETED_NODE = 5,
  Tlog_OP_NODE_PAGE = 6,
  Tlog_OP_CLUSTER = 7,
  Tlog_OP_LIST_PAGE = 8,
  Tlog_OP_LIST_HEAD = 9,
  Tlog_OP_LIST_ITEM = 10,
  Tlog_OP_LIST_ITEM_SET = 11,
  Tlog_OP_LIST_FILL = 12,
  Tlog_OP_FIXREC = 13,
  Tlog_OP_FIXREC_META = 14,
  Tlog_OP_FIXREC_CLUSTER = 15,
  Tlog_OP_BTREE = 16,
  Tlog_OP_SYSCAT = 17,
  Tlog_OP_POOL_RECORD = 18,
  Tlog_OP_VOL_EXTEND = 19,
  Tlog_OP_VOL_REDIRECT = 20,
  Tlog_OP_NOTE = 21,
  Tlog_OP_SEAL = 22,
  // One past the last opcode: a new opcode goes before it, and the owner
  // table (src/engine/log_owners.h) does not build until it names it.
  Tlog_OP_END,
};

// A handler's result for a record whose fields overrun its size or hold
// what no writer makes: recovery stops its replay there as at a torn block.
inline constexpr int Tlog_DAMAGED = 2;
// Logs "<who> failed: damaged log record (<what>, <size> bytes)" and
// returns Tlog_DAMAGED.
int Tlog_Damaged(const char* who, const char* what, uint32_t size);

// A buffer of records bound for one block of node's channel (tlog.h:
// Tlog_InitTagRecord, Tlog_AddToTagRecord, Tlog_FlushTagRecord). No node:
// the log is off and the record takes nothing.
struct Tlog_TAGREC {
  Node* node = nullptr;
  int channel = 0;
  vbuf* buf = nullptr;
  uint32_t last_offset = 0;
  uint32_t next_offset = 0;
  uint32_t records = 0;  // records in the buffer
};
