// jrnclear.cpp - the log reset tool: recovers the set and makes every LOG
// volume of it an empty log again.
//
// Refuses a set that was shut down in on-line backup mode: its LOG volumes
// hold the redirected data pages, which only the server's recovery puts
// back; emptying them would lose those pages.
//
// Context: one thread, no task kernel; every transfer blocks it.
#include <cstdio>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "engine/engine.h"
#include "storage/buffer_cache.h"
#include "storage/syspool.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/volume_set.h"
#include "tools/util_frame.h"
#include "tools/volume_create.h"

namespace {

const UtilTool kTool = {"jrnclear", "JRNCLEAR", "vd:c:", nullptr, UtilOperand::None, false};

void close_set() { Engine_Abandon(); }

// A failed step: its message, then "<call>() failed with <status>", both
// logged at D 0.
int step_failed(const char* message, const char* call) {
  debug_log('D', 0, "%s", message);
  debug_log('D', 0, "%s() failed with %s", call, error_text());
  close_set();
  return 1;
}

// The tool's lines around the engine's steps: recovery, and no checkpoint
// (the log is emptied instead).
int open_step(const UtilArgs& args, const Engine_STEP& s, Engine_PHASE phase) {
  if (phase == Engine_BEFORE) {
    if (s.id == Engine_STEP_CACHE) util_progress(args, "Initializing cache subsystem ...\n");
    if (s.id == Engine_STEP_LOG) util_progress(args, "Initializing subsystems ...\n");
    if (s.id == Engine_STEP_RECOVER) util_progress(args, "Recovering committed transactions ...\n");
    return 0;
  }
  switch (s.id) {
    case Engine_STEP_REQUIRE_LOG:
      debug_log('D', 0, "No LOG volume present.");
      close_set();
      return 1;
    case Engine_STEP_SYNC_MODE:
      return 0;  // the volume set has logged the refusal; the tool goes on
    case Engine_STEP_CACHE:
      return step_failed("Unable to initialize buffer-cache subsystem.", "buf_Init");
    case Engine_STEP_LOG:
      return step_failed("Unable to initialize transaction log subsystem", "Tlog_Init");
    case Engine_STEP_OWNER: {
      const std::string what = std::string("Unable to initialize ") + s.owner + " subsystem";
      return step_failed(what.c_str(), s.call);
    }
    case Engine_STEP_RECOVER: return step_failed("Volume recovery failed", "Tlog_Recover");
    default: close_set(); return 1;
  }
}

int run(const UtilArgs& args, const CfgRecord* cfg, void*) {
  util_progress(args, "Opening root volume\n");
  if (util_open_set(cfg, 0) == nullptr) {
    util_failure("Unable to open root volume\n");
    return 1;
  }
  if (util_refuse_backup_mode()) {
    close_set();
    return 1;
  }
  Engine_Options o;
  o.sync_mode = cfg->server->sync_mode;
  o.cache_pages = cfg->limits->buffer_cache * 128;
  o.check_used_pages = false;
  o.startup_checkpoint = nullptr;
  o.open_catalog = false;
  o.shutdown_checkpoint = nullptr;
  const int rc = Engine_Open(
      o, [&](const Engine_STEP& s, Engine_PHASE phase) { return open_step(args, s, phase); });
  if (rc != 0) return rc;
  util_progress(args, "Resetting transaction log volume ...\n");
  if (Vol_TlogReset() != 0) return step_failed("Unable to reset the log volumes", "Vol_TlogReset");
  if (SysPool_Get(1) == nullptr)
    return step_failed("Failed to setup log volume system pool node", "SysPool_Find");
  // Recovery marked the set in use; its work is on disk and the log is
  // empty now, so the set is left as a clean shutdown leaves it.
  Engine_Close([&](const Engine_STEP& s, Engine_PHASE) {
    if (s.id != Engine_STEP_CLOSE_VOLUMES) return 0;
    util_progress(args, "Closing volume ...\n");
    buf_Sync(nullptr, 0);
    Vol_SyncOpenVolumes(Vol_TIO_SYNC);
    return 0;
  });
  util_progress(args, "done.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return util_main(kTool, argc, argv, nullptr, nullptr, UtilConfig::NeedVolumes, run);
}
