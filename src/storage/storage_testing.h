// storage_testing.h - what only the storage library's tests call: hooks
// that break a structure on purpose, so that a test can show its invariant
// check catches it; the checks themselves; setters that replace a layer's
// partners or a piece of state; and counts and internals the engine never
// reads. Never included by the engine itself, but for the modules that
// define these.
#pragma once
#include <cstdint>

#include "storage/volume_format.h"

struct FPool_ANCHOR;
struct Node;
struct NodePoolServices;
struct NodeTlogServices;
struct Node_FHEAD;
struct PoolTlogServices;
struct Tlog_META;

// --- Volumes, transfers and the crash points (io) -----------------------------

// The action taken at the armed crash point (none: _exit(86)).
using CrashPointAction = void (*)(const char* name);
void crash_point_set_action(CrashPointAction action);
// Reads ZENT_CRASH_POINT again and restarts the count of hits.
void crash_point_arm_from_env();
// Hits of name since the last arm.
int crash_point_hits(const char* name);

// Pages written by page_io since start.
uint64_t Vol_PagesWritten();

// The redirection hash's size, the redirections in force now, and whether
// page holds the LOG copy of a redirected page now (a scan of the whole
// hash).
int Vol_RedirectionHashSize();
uint32_t Vol_NumRedirections();
bool Vol_IsRedirectCopy(Vol_PAGEADDR page);

// Whether transfers may use io_uring rings (default yes). Takes effect at
// the next tio_setup; tests switch it off to run the blocking threads on
// real files.
void tio_allow_ring(bool allowed);
// 1 when the running set-up uses rings (allowed and the kernel gave one).
int tio_ring_active();
// 1 when set up and a task is current: operations go through the threads.
int tio_active();
struct TioCounters {
  uint64_t flushes;
  uint64_t pages_read;
  uint64_t pages_written;
  // Flushes the sync thread held back until earlier writes of their file
  // had completed.
  uint64_t flush_write_waits;
};
TioCounters tio_counters();

// --- The buffer cache ---------------------------------------------------------

// Faults buf_TestBreak makes in the buffer cache (it must hold a page).
enum class BufFault {
  PinCountWithoutFlag,  // a buffer's pin count above 0, the pinned flag clear
  LruBackLink,          // an LRU back link pointing at the wrong header
  HashBackLink,         // a hash chain back link pointing nowhere
};
// Makes the fault (on) or undoes the last one made (off).
void buf_TestBreak(BufFault fault, bool on);

// Whether the cache is sound: the LRU list is one ring through every
// header; each hash chain is a ring whose members hold a page of their
// bucket, and every buffer that holds a page is on its chain; a buffer is
// flagged pinned exactly while its pin count is above 0, and a free one has
// neither. Test builds check it on every sync and sweep.
bool buf_CheckInvariants();

// --- Nodes, pools and the transaction log -------------------------------------

// Stand-ins for a layer's partners, in place of the tables the upper
// layers bind: none restores the bound table.
void Node_SetPoolServices(const NodePoolServices* services);
void Node_SetTlogServices(const NodeTlogServices* services);
void Pool_SetTlogServices(const PoolTlogServices* services);
// The bound node-to-log table (with none bound, the one of no log), for a
// caller that replaces only some of its entries.
const NodeTlogServices* Node_StandInTlogServices();

// Fresh counters and an empty vnode cache (a new kernel table); every vnode
// must have been flushed and cleaned up.
void VNode_Reset();

// The free-list running-average arithmetic: the end a size belongs to
// (true = tail) and an average moved a quarter of the way to size. Both
// work in 32 bits; an average stays within 1..65535.
bool Node_FlistTailSide(const Node_FHEAD& fhead, uint32_t size);
uint16_t Node_FlistMoveAverage(uint16_t average, uint32_t size);

// 1 when n is prime (every n below 4 counts as prime), else 0.
int Node_IsPrime(uint32_t n);
// The log-record hash's buckets, and the entries on its free cache now.
int Node_RecordHashSize();
uint32_t Node_LogRecordCached();

// Whether the chain anchor names is sound: from the head cluster on, each
// cluster head links back to the one before (the head to none) and holds 1
// to 8 pages and a last block inside them, and the walk ends (next none) at
// the anchor's tail, whose last block is the anchor's; an empty anchor
// names no cluster. Reads every cluster head: test builds check the chains
// a truncation leaves and those a link moves.
bool FPool_ChainSound(Node* node, const FPool_ANCHOR* anchor);

// The root log's anchors (node locked).
Tlog_META* Tlog_RootAnchors();
// Sets the recovery flag Tlog_InRecovery reads.
void Tlog_SetRecovery(int on);
// Takers asleep on the API lock now.
int Tlog_ApiWaiters();
// Fresh semaphores (a new kernel table; Tlog_Init makes them at start-up).
void Tlog_ResetSemaphores();
// Checkpoints taken since start.
uint32_t Tlog_NumCheckpoints();
// LOG pages the root log gained since the last checkpoint (tlog_tx.cpp):
// a test sees from it whether a unit was linked.
uint32_t Tlog_RootPages();

// --- Archives -------------------------------------------------------------------

// Writes through the one archive routine since the process started.
uint32_t Node_ArchiveWrites();
// The restore map's table size for n entries: 2n - 1 cut to 65535, lowered
// to a prime (1999 for 1000).
int hash_init(int entries);
