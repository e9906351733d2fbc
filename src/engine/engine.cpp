// engine.cpp - the engine's bring-up and close, and the binding of the
// owner table (see engine.h, log_owners.h).
//
// Context: one thread, before and after the task kernel runs.
#include "engine/engine.h"

#include <array>
#include <cstddef>

#include "base/debug_log.h"
#include "base/vbuf.h"
#include "catalog/syscat.h"
#include "engine/engine_testing.h"
#include "engine/log_owners.h"
#include "storage/buffer_cache.h"
#include "storage/node_usecheck.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/vnode.h"
#include "storage/volume_set.h"

namespace {

// A cell of the owner table.
struct None {};
// A tag value. A cell written as "none" in log_owners.h builds an unbound Slot or AfterSlot.
constexpr None none;
// Three states: none (not bound), a handler (bound and calls), and pass (bound with a null handler
// and calls false).
struct Slot {
  bool bound = false;  // in the walk's table
  bool calls = false;  // with a handler (pass: without)
  Tlog_HANDLER fn = nullptr;
  constexpr Slot(None) {}
  constexpr Slot(Tlog_HANDLER f) : bound(true), calls(true), fn(f) {}
  constexpr Slot(bool b, Tlog_HANDLER f) : bound(b), fn(f) {}
};
// Registers the opcode in that table with a null handler, and the summary reports it as not
// calling.
constexpr Slot pass{true, nullptr};
struct AfterSlot {
  bool bound = false;
  Tlog_AFTER_REDO fn = nullptr;
  constexpr AfterSlot(None) {}
  constexpr AfterSlot(Tlog_AFTER_REDO f) : bound(true), fn(f) {}
};

struct Line {
  uint32_t opcode;
  const char* owner;
  // Indexed by table value, not by column order.
  Slot slots[Tlog_NUM_TABLES];
  AfterSlot after;
};

// Each column's table, in the order of the columns of log_owners.h.
constexpr Tlog_TABLE kColumns[] = {
    Tlog_TABLE_PRECOMMIT,   Tlog_TABLE_FINALCOMMIT,  Tlog_TABLE_ROLLBACK, Tlog_TABLE_REDO,
    Tlog_TABLE_GONE_REDO,   Tlog_TABLE_CLAIM,        Tlog_TABLE_COPIES,   Tlog_TABLE_CHECKPOINT,
    Tlog_TABLE_EXTEND_REDO, Tlog_TABLE_REDIRECT_REDO};
static_assert(std::size(kColumns) == Tlog_NUM_TABLES, "a column for every table of the log");

// Cells in the order of kColumns, each moved to its table's index.
constexpr Line make_line(uint32_t opcode, const char* owner, std::array<Slot, Tlog_NUM_TABLES> c,
                         AfterSlot after) {
  // Slot has no default constructor, so each of the Tlog_NUM_TABLES elements needs an explicit
  // none.
  Line l{opcode, owner, {none, none, none, none, none, none, none, none, none, none}, after};
  // Column i lands at slots[kColumns[i]]. The third column, for example, goes to
  // slots[Tlog_TABLE_ROLLBACK], whatever that enum value is.
  for (size_t i = 0; i < std::size(kColumns); ++i) l.slots[kColumns[i]] = c[i];
  return l;
}

// The trailing comma lets the X-macro list expand straight into the elements of kLines, and #owner
// turns the owner into its name text.
#define ENGINE_LINE(op, owner, pre, fin, rb, redo, gone, claim, copies, ckpt, ext, redir, after) \
  make_line(op, #owner,                                                                          \
            {Slot(pre), Slot(fin), Slot(rb), Slot(redo), Slot(gone), Slot(claim), Slot(copies),  \
             Slot(ckpt), Slot(ext), Slot(redir)},                                                \
            AfterSlot(after)),
constexpr Line kLines[] = {ENGINE_LOG_OWNERS(ENGINE_LINE)};
#undef ENGINE_LINE

// Opcodes 0 and 1 are the walks' end entries; the log's opcodes run from 2
// up to Tlog_OP_END.
constexpr uint32_t kFirstOpcode = 2;
constexpr bool each_opcode_once() {
  for (uint32_t op = kFirstOpcode; op < Tlog_OP_END; ++op) {
    int n = 0;
    for (const Line& l : kLines) n += l.opcode == op ? 1 : 0;
    if (n != 1) return false;
  }
  return true;
}
// Together with each_opcode_once, this count proves that every line's opcode lies in the range and
// appears exactly once.
static_assert(std::size(kLines) == Tlog_OP_END - kFirstOpcode,
              "log_owners.h: one line for every opcode of storage/tlog.h");
static_assert(each_opcode_once(), "log_owners.h: an opcode missing, or listed twice");

// One entry per line of kLines, in the same order. It records whether the precommit, final commit,
// rollback and redo tables call a handler, and whether an after-redo function is bound.
constexpr std::array<Engine_LOG_OWNER, std::size(kLines)> make_summary() {
  std::array<Engine_LOG_OWNER, std::size(kLines)> out{};
  for (size_t i = 0; i < std::size(kLines); ++i) {
    const Line& l = kLines[i];
    out[i] = {l.opcode,
              l.owner,
              l.slots[Tlog_TABLE_PRECOMMIT].calls,
              l.slots[Tlog_TABLE_FINALCOMMIT].calls,
              l.slots[Tlog_TABLE_ROLLBACK].calls,
              l.slots[Tlog_TABLE_REDO].calls,
              l.after.bound};
  }
  return out;
}
constexpr auto kSummary = make_summary();

struct OwnerInit {
  int (*init)();
  const char* call;
  const char* name;
};
#define ENGINE_INIT(fn, name) {fn, #fn, name},
const OwnerInit kOwnerInits[] = {ENGINE_OWNER_INITS(ENGINE_INIT)};
#undef ENGINE_INIT

struct State {
  bool open = false;
  bool catalog = false;
  // Taken from the options at open, because Engine_Close has no options of its own.
  const char* shutdown_checkpoint = nullptr;
};
State g_engine;

// Without a callback, a step always proceeds, and a failed step ends the bring-up with -1.
int before(const Engine_StepFn& fn, const Engine_STEP& s) { return fn ? fn(s, Engine_BEFORE) : 0; }
int failed(const Engine_StepFn& fn, const Engine_STEP& s) { return fn ? fn(s, Engine_FAILED) : -1; }

// One step: the callback before it, the call, the callback on its failure.
// 0 goes on; another value is the bring-up's result.
template <class Call>
int take(const Engine_StepFn& fn, const Engine_STEP& s, Call call) {
  // A nonzero before-value stops the step without making the call. If the failure callback returns
  // 0, the step's failure is passed over and the bring-up goes on.
  if (int rc = before(fn, s); rc != 0) return rc;
  if (call() == 0) return 0;
  return failed(fn, s);
}

// Only the log step is unconditional. It binds the owner table before the owner inits and recovery
// run, and recovery comes before the used-pages check. The start-up checkpoint and the root log
// setup are alternatives.
int open_steps(const Engine_Options& o, const Engine_StepFn& fn) {
  int rc = 0;
  if (o.volumes) {
    rc = take(fn, {Engine_STEP_OPEN_VOLUMES, "Vol_Open", nullptr}, [&] {
      const auto& v = *o.volumes;
      return Vol_OpenSet(static_cast<int>(v.size()), v.data()) != nullptr ? 0 : -1;
    });
    if (rc != 0) return rc;
  }
  if (o.require_log) {
    rc = take(fn, {Engine_STEP_REQUIRE_LOG, "Vol_GetTlogVol", nullptr},
              [] { return Vol_GetTlogVol() != nullptr ? 0 : -1; });
    if (rc != 0) return rc;
  }
  if (o.sync_mode >= 0) {
    rc = take(fn, {Engine_STEP_SYNC_MODE, "Vol_SetSyncMode", nullptr},
              [&] { return Vol_SetSyncMode(o.sync_mode); });
    if (rc != 0) return rc;
  }
  if (o.cache_pages > 0) {
    rc = take(fn, {Engine_STEP_CACHE, "buf_Init", nullptr},
              [&] { return buf_Init(o.cache_pages, o.cache_pages); });
    if (rc != 0) return rc;
  }
  rc = take(fn, {Engine_STEP_LOG, "Tlog_Init", nullptr}, Engine_StartLog);
  if (rc != 0) return rc;
  if (o.init_owners) {
    for (const OwnerInit& i : kOwnerInits) {
      rc = take(fn, {Engine_STEP_OWNER, i.call, i.name}, i.init);
      if (rc != 0) return rc;
    }
  }
  if (o.recover) {
    rc = take(fn, {Engine_STEP_RECOVER, "Tlog_Recover", nullptr}, Tlog_Recover);
    if (rc != 0) return rc;
    // A free list that marks pages the nodes use free would hand them out
    // again; the start-up checkpoint writes what this marks used.
    if (o.check_used_pages) {
      rc = take(fn, {Engine_STEP_USED_PAGES, "Node_CheckUsedPages", nullptr}, Node_CheckUsedPages);
      if (rc != 0) return rc;
    }
  }
  if (o.startup_checkpoint != nullptr) {
    rc = take(fn, {Engine_STEP_CHECKPOINT, "Tlog_Checkpoint", nullptr},
              [&] { return Tlog_Checkpoint(o.startup_checkpoint); });
    if (rc != 0) return rc;
    // Flags are cleared only after the checkpoint has succeeded.
    if (o.clear_redirect) Vol_ClearRedirectFlags(0);
  } else if (o.setup_root_log) {
    rc = take(fn, {Engine_STEP_ROOT_LOG, "Tlog_SetupRootNode", nullptr}, Tlog_SetupRootNode);
    if (rc != 0) return rc;
  }
  if (o.open_catalog) {
    rc = take(fn, {Engine_STEP_CATALOG, "SysCat_open", nullptr}, SysCat_open);
    if (rc != 0) return rc;
    // Set only once SysCat_open has succeeded, so Engine_Close closes only a catalog that was
    // opened.
    g_engine.catalog = true;
  }
  return 0;
}

}  // namespace

int Engine_StartLog() {
  if (Tlog_Init() != 0) return -1;
  for (const Line& l : kLines) {
    for (int t = 0; t < Tlog_NUM_TABLES; ++t)
      if (l.slots[t].bound) Tlog_SetHandler(static_cast<Tlog_TABLE>(t), l.opcode, l.slots[t].fn);
    if (l.after.bound) Tlog_SetAfterRedo(l.opcode, l.after.fn);
  }
  return 0;
}

std::span<const Engine_LOG_OWNER> Engine_LogOwners() { return kSummary; }

int Engine_Open(const Engine_Options& options, const Engine_StepFn& step) {
  if (g_engine.open) {
    debug_log('D', 0, "Engine_Open() refused: the engine is open already");
    return -1;
  }
  // Marked open before the steps run, because open_steps sets the catalog flag into this state.
  g_engine = State{true, false, options.shutdown_checkpoint};
  const int rc = open_steps(options, step);
  // A failed bring-up is the caller's to end; a new one may follow it.
  if (rc != 0) g_engine = State{};
  return rc;
}

int Engine_Close(const Engine_StepFn& step) {
  if (!g_engine.open) return 0;
  if (g_engine.catalog) {
    const int rc = take(step, {Engine_STEP_CATALOG, "SysCat_close", nullptr}, [] {
      SysCat_close();
      return 0;
    });
    // An early return keeps the engine marked open. A later Close then skips the catalog, since
    // its flag is cleared only on success.
    if (rc != 0) return rc;
    g_engine.catalog = false;
    VNode_Flush(nullptr);
  }
  const char* checkpoint = g_engine.shutdown_checkpoint;
  if (checkpoint != nullptr) {
    // A failed checkpoint leaves the set open and inconsistent: the next
    // start recovers it.
    const int rc = take(step, {Engine_STEP_CHECKPOINT, "Tlog_Checkpoint", nullptr},
                        [&] { return Tlog_Checkpoint(checkpoint); });
    if (rc != 0) return rc;
  }
  // Only the before-callback applies here, because none of the calls that follow report a result.
  const int rc = before(step, {Engine_STEP_CLOSE_VOLUMES, "Vol_Close", nullptr});
  if (rc != 0) return rc;
  if (checkpoint != nullptr) {
    VNode_Flush(nullptr);
    VNode_Cleanup();
    vbuf_exit();
    Vol_Sync(Vol_TIO_SYNC);
  }
  Vol_SetConsistent();
  Vol_Close();
  Vol_Free();
  buf_Exit();
  g_engine = State{};
  return 0;
}

void Engine_Abandon() {
  // Unlike Engine_Close, this takes no checkpoint, does not mark the set consistent and makes no
  // callbacks.
  Vol_Close();
  Vol_Free();
  buf_Exit();
  g_engine = State{};
}

// Only the state is reset; volumes and caches are left as they are.
void Engine_Forget() { g_engine = State{}; }

bool Engine_IsOpen() { return g_engine.open; }
