// engine.h - the engine's bring-up and close: the volume set, the buffer
// cache, the transaction log with every owner's handlers bound (the table
// of log_owners.h), the owners' inits, crash recovery, the start-up
// checkpoint and the system catalog, in the one order the server, the
// tools and the tests share. A step callback lets each caller log its own
// lines, do its own work between steps, and choose what a failed step
// means.
//
// Owners: whether the engine is open (one open engine per process).
//
// Context: the server thread (or a tool's or test's only thread), before
// the task kernel runs and after it stopped; the steps block it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

// The steps, in the order Engine_Open (then Engine_Close) takes them.
enum Engine_STEP_ID {
  Engine_STEP_OPEN_VOLUMES,   // Vol_OpenSet
  Engine_STEP_REQUIRE_LOG,    // the set has a LOG volume
  Engine_STEP_SYNC_MODE,      // Vol_SetSyncMode
  Engine_STEP_CACHE,          // buf_Init
  Engine_STEP_LOG,            // Tlog_Init, the owner table bound
  Engine_STEP_OWNER,          // one owner's init (log_owners.h, ENGINE_OWNER_INITS)
  Engine_STEP_RECOVER,        // Tlog_Recover
  Engine_STEP_USED_PAGES,     // Node_CheckUsedPages
  Engine_STEP_CHECKPOINT,     // Tlog_Checkpoint: the start-up one, or Engine_Close's
  Engine_STEP_ROOT_LOG,       // Tlog_SetupRootNode (no recovery, no checkpoint)
  Engine_STEP_CATALOG,        // SysCat_open, or Engine_Close's SysCat_close
  Engine_STEP_CLOSE_VOLUMES,  // Engine_Close: the set written, marked clean, closed
};
struct Engine_STEP {
  Engine_STEP_ID id;
  const char* call;   // the function the step calls ("Tlog_Recover")
  const char* owner;  // Engine_STEP_OWNER: the owner's name ("FixRec"); else none
};
enum Engine_PHASE {
  Engine_BEFORE,  // about to take the step: 0 goes on, another value stops with it
  Engine_FAILED,  // the step failed: 0 goes on all the same, another value stops with it
};
using Engine_StepFn = std::function<int(const Engine_STEP& step, Engine_PHASE phase)>;

struct Engine_Options {
  // The set to open (the root first); none: the caller opened it (a tool's
  // configured set, a test's set on a fault file system).
  std::optional<std::span<const char* const>> volumes;
  bool require_log = true;
  int sync_mode = -1;   // -1: left as it is
  int cache_pages = 0;  // buf_Init(cache_pages, cache_pages); 0: the caller's cache
  // The owners' inits. Off only where nothing of the log is replayed and
  // the owners' kinds of node must stay unregistered (a set being made).
  bool init_owners = true;
  bool recover = true;
  bool check_used_pages = true;                       // after recovery
  const char* startup_checkpoint = "Server startup";  // none: no checkpoint
  // Without recovery and checkpoint, the root log node looked up or made
  // all the same (the log on for a test's or benchmark's transactions).
  bool setup_root_log = false;
  bool clear_redirect = true;  // after the start-up checkpoint: Vol_ClearRedirectFlags(0)
  bool open_catalog = true;
  // Engine_Close's checkpoint; none: the close writes nothing itself, and
  // its close step's callback writes what the caller changed (a tool whose
  // last act was recovery or creation syncs the cache and the volumes).
  const char* shutdown_checkpoint = "Server shutdown";
};

// The bring-up, in this order: open the set, require a LOG volume, set the
// sync mode, the buffer cache, the log (Engine_StartLog), each owner's
// init, recovery, the used-page check, the start-up checkpoint (or the root
// log node), the backup flags cleared, the catalog opened. Refused (-1,
// nothing done) while the engine is open. 0, or the value a step callback
// stopped with (-1 without a callback); a failed bring-up leaves what it
// did to the caller (Engine_Abandon, or the process ends).
int Engine_Open(const Engine_Options& options, const Engine_StepFn& step = {});
// The orderly close of what Engine_Open opened: the catalog closed, the
// shutdown checkpoint, every page and descriptor written (see
// shutdown_checkpoint), the clean-close flag set, the set and the cache
// closed. Nothing open: 0. A failed checkpoint leaves the
// set open (the next start recovers it): the callback's value, or -1.
int Engine_Close(const Engine_StepFn& step = {});
// The set and the cache closed without a write (a failed start or tool).
void Engine_Abandon();
