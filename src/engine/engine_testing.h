// engine_testing.h - what only the tests (and the benchmarks) call of the
// engine's bring-up: the log started alone, the engine forgotten after a
// simulated power loss, and the owner table read back. Never included by
// the server or the tools.
#pragma once
#include <cstdint>
#include <span>

// The engine counted closed, nothing touched: for a test that dropped its
// set itself (a simulated power loss).
void Engine_Forget();
bool Engine_IsOpen();

// The log alone: Tlog_Init, then every handler of the owner table bound
// (Engine_Open's log step; tests of one layer that bring up the rest
// themselves). 0 or -1.
int Engine_StartLog();

// What the owner table says of one opcode: whether each walk calls a
// handler for its records.
struct Engine_LOG_OWNER {
  uint32_t opcode;
  const char* owner;
  bool precommit, final_commit, rollback, redo, after_redo;
};
std::span<const Engine_LOG_OWNER> Engine_LogOwners();
