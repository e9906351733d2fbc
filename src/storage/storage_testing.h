// storage_testing.h - what only the storage library's tests call: hooks
// that break a structure on purpose, so that a test can show its invariant
// check catches it. Never included by the engine itself.
#pragma once
#include <cstdint>

// Faults buf_TestBreak makes in the buffer cache (it must hold a page).
enum class BufFault {
  PinCountWithoutFlag,  // a buffer's pin count above 0, the pinned flag clear
  LruBackLink,          // an LRU back link pointing at the wrong header
  HashBackLink,         // a hash chain back link pointing nowhere
};
// Makes the fault (on) or undoes the last one made (off).
void buf_TestBreak(BufFault fault, bool on);

// LOG pages the root log gained since the last checkpoint (tlog_tx.cpp):
// a test sees from it whether a unit was linked.
uint32_t Tlog_RootPages();
