// tlog_state.h - the transaction log's state shared by its files:
// tlog_record.cpp (formats, records, tag records, the walk, the tables) and
// tlog_tx.cpp (log nodes, transactions, semaphores, counters). Other
// modules use tlog.h; nothing here is for them.
//
// Context: the server thread.
#pragma once
#include <cstdint>
#include <vector>

#include "base/error_status.h"
#include "storage/llist.h"
#include "storage/tlog.h"

#define TLOG_ERROR(code) SET_ERROR(ERR_MOD_VOL, ERR_SEV_E, (code))

namespace tlog {

// One element of the transaction stack (in memory only).
struct StackItem {
  Node_ADDR begin_pos;  // its begin record's block in LOG
  uint32_t txid;
  uint32_t sub_id;  // the outermost element counts the sub-transactions begun
  uint32_t actions;
};

// One element of the freed-blocks list: a node and its freed blocks.
struct FreeItem {
  Node* node;
  Llist blocks;
};

// Records of the root's chain not sealed yet, as they accumulate: the
// CRC-32 of their bytes (from 0: the chain to the previous seal is added
// when the seal is made) and their length, and the CRC-32 and length of
// the page copies they name.
struct SealSum {
  uint32_t crc = 0;
  uint64_t len = 0;
  uint32_t copies = 0;
  uint64_t copies_len = 0;
};

// The run-time part of an open log node: its anchors (the working copy of
// the meta data's), the transaction stack (outermost first), the context
// records it holds and the blocks its transactions free.
struct Runtime {
  Tlog_META meta;
  Llist stack;
  Node_LOG_REC* contexts = nullptr;
  Llist free_items;
  uint32_t do_log_pages = 0;  // pages of the DO_LOG chain (moved to the root at commit)
  // The root's DO_LOG chain (README.md, "Seals"): the last seal's records
  // CRC (the seed while there is none), its number, and the highest number
  // whose force has completed.
  uint32_t last_seal = 0;
  uint32_t seal_seq = 0;
  uint32_t durable_seq = 0;
  // Root records in the chain that no seal covers yet (a seal that found
  // no LOG page): the next seal covers them too.
  SealSum pending;
};

struct Globals {
  Node* root = nullptr;
  uint32_t root_pages = 0;
  int recovering = 0;
  Node* action_node = nullptr;
  uint32_t dispatched = 0;
  uint32_t checkpoints = 0;       // taken since start
  uint32_t checkpoint_pages = 0;  // LOG pages of the checkpoint in progress
  // The tasks whose rollback walk runs: the root records their handlers
  // write (a number listed again, a cluster taken off a list) go to the
  // disk with the next force instead of asking for one each.
  std::vector<const void*> rolling_back;
  Tlog_COUNTERS counters{};
  // Final commits apply their changes before their force (README.md,
  // "Group commit"): the LOG's Vol_WriteSeq after the latest such link. A
  // reply may show what they changed only once the LOG is durable up to
  // it, or the client could see a change a power cut then takes back.
  uint64_t applied_seq = 0;
  // By task id: what the force of the task's own final commit covered
  // (applied_seq at its link), for the reply of the request that ended with
  // it; 0 when the request made none.
  std::vector<uint64_t> committed_floor;
};
extern Globals g;

// The run-time part of node, made when missing. The node must be open
// with a log node's meta data (checked: "Tlog_GetMeta() failed: file is
// corrupt").
Runtime* runtime(Node* node);
// Drops node's run-time part (the lists must have been freed).
void drop_runtime(Node* node);
// The LOG pages transactions must leave to the root log (see
// Vol_SetTlogReserveFn): a base, and a page for every Tlog_RESERVE_ACTIONS
// records of open transactions, since each record's rollback (or final
// commit) may write one small root-log record. 0 while the log is off or
// replays.
constexpr uint32_t Tlog_RESERVE_BASE = 32;
constexpr uint32_t Tlog_RESERVE_ACTIONS = 16;
uint32_t reserve_pages();
// The set closes: every run-time part goes, its lists freed.
void drop_all_runtimes();
// Writes the anchors into the meta copy and marks it dirty; with
// write_now the meta data go to the system pool at once.
void store_meta(Node* node, Runtime* rt, bool write_now);
FPool_ANCHOR* anchor_of(Runtime* rt, int channel, const char* who);
StackItem* innermost(Runtime* rt);
StackItem* outermost(Runtime* rt);
// Whether the transaction stack of rt is sound: its links agree with its
// count, the nested elements carry increasing sub-transaction ids within
// the number the outermost one has begun, every element names its begin
// record, and a non-empty stack has records in LOG. Test builds check it
// after every begin, nested commit and partial rollback.
bool stack_sound(const Runtime& rt);
// The txid a record written now carries on a transaction node.
uint32_t record_txid(Runtime* rt);
// Frees the stack, the context records and the freed-blocks lists; true
// when something was freed.
bool free_runtime_lists(Node* node, Runtime* rt);
// 1 when node has node flag 3 (meta written when a chain starts, every
// write forces the LOG volumes).
bool forced(const Node* node);
// The walk behind Tlog_Action and Tlog_ActionTo: in the stop block a
// stop_record of 0 or more ends it after the record at that offset.
int walk(Node* node, int channel, const Tlog_ACTIONTABLE* table, FPool_ITER* start,
         const Node_ADDR* stop, int64_t stop_record, const char* message, int reverse);
// Whether a root record written now asks for a force of the LOG volumes:
// not while the writing task rolls back.
bool force_root_writes();
// Counts the pages the latest allocation on node's channel added.
void count_pages(Node* node, Runtime* rt, int channel);

// --- Seals (tlog_seal.cpp) ----------------------------------------------------------------

// Room a seal takes in a block: its head and data.
constexpr uint32_t kSealRecord = Tlog_OVERHEAD + Tlog_SEAL_SIZE;
// Whether the root's chains are sealed (its meta data's format word).
bool sealed(Runtime* rt);
// The root's DO_LOG chain starts: a fresh seed, no seal yet.
void start_sealed_chain(Runtime* rt);
// Adds the records of a block buffer (b, len bytes, records linked by their
// next distances from offset 0; seals passed over) and their copies.
void seal_add_block(SealSum* sum, const uint8_t* b, uint32_t len);
// a, then b.
SealSum seal_join(const SealSum& a, const SealSum& b);
// The next seal of the root's DO_LOG chain over rt's pending records and
// then sum: numbered and chained to the last one. Nothing changes until
// seal_written says the seal is in the chain.
Tlog_SEAL make_seal(const Runtime* rt, const SealSum& sum);
void seal_written(Runtime* rt, const Tlog_SEAL& seal);
// The head and data of seal at b (kSealRecord bytes; state 1, txid 0).
void encode_seal_record(const Tlog_SEAL& seal, uint32_t prev, uint8_t* b);

// How far a sealed chain can be trusted (Tlog_Validate of a sealed log).
struct SealedChain {
  Tlog_STOPPOS stop;     // the last good seal; clear: nothing of the chain
  uint32_t good = 0;     // records before it (seals not counted)
  bool whole = true;     // the chain ended with a good seal
  bool damaged = false;  // a seal after the bad stretch proves it was durable
};
SealedChain validate_sealed(Node* root, int channel);

}  // namespace tlog
