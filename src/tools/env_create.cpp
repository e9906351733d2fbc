// env_create.cpp - a new environment: root volume, system pool, server
// catalog (see env_create.h).
//
// Context: one thread without a task kernel; file transfers block it.
#include "tools/env_create.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_status.h"
#include "base/panic.h"
#include "catalog/syscat.h"
#include "engine/engine.h"
#include "platform/file.h"
#include "storage/buffer_cache.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/volume_set.h"
#include "tools/util_frame.h"
#include "tools/volume_create.h"

namespace {

// Cache of the creation run: a new catalog touches a handful of pages.
constexpr int kCreatePages = 16;

void progress(bool verbose, const char* text) {
  if (!verbose) return;
  fputs(text, stdout);
  fflush(stdout);
}

void close_set() { Engine_Abandon(); }

}  // namespace

int Env_Create(const EnvCreateSpec& spec) {
  if (spec.verbose) {
    printf("Creating volume %s\n", spec.path);
    fflush(stdout);
  }
  if (Vol_Create(spec.path, spec.size, spec.ext_size, spec.max_size) == nullptr) {
    fputs("Unable to create database root volume\n", stderr);
    fprintf(stderr, "Failure code: %s\n", error_text());
    return -1;
  }
  // A new set: nothing to recover or checkpoint, no catalog to open yet,
  // and the owners' kinds of node stay unregistered while it is made.
  Engine_Options o;
  o.require_log = false;
  o.sync_mode = spec.sync_mode;
  o.cache_pages = kCreatePages;
  o.init_owners = false;
  o.recover = false;
  o.startup_checkpoint = nullptr;
  o.open_catalog = false;
  o.shutdown_checkpoint = nullptr;
  const int opened = Engine_Open(o, [&](const Engine_STEP& s, Engine_PHASE phase) {
    if (phase == Engine_BEFORE) {
      if (s.id == Engine_STEP_CACHE) progress(spec.verbose, "Initializing volume ...\n");
      return 0;
    }
    if (s.id == Engine_STEP_SYNC_MODE) return 0;  // logged; the set is made all the same
    ZENT_ASSERT(s.id != Engine_STEP_CACHE && "buf_Init() failed");
    ZENT_ASSERT(!"Tlog_Init() failed");
    return -1;
  });
  ZENT_ASSERT(opened == 0 && "Engine_Open() failed");
  const char* failed = nullptr;
  if (SysPool_Initialize() != 0)
    failed = "Unable to initialize volume file\n";
  else if (SysCat_create() != 0)
    failed = "Unable to initialize system catalog\n";
  if (failed != nullptr) {
    fputs(failed, stderr);
    fprintf(stderr, "Failure code: %s\n", error_text());
    fputs("Failed to create database root volume\n", stderr);
    close_set();
    if (int err = platform::file_remove(spec.path)) {
      fprintf(stderr, "%s: %s\n", spec.path, strerror(err));
      fputs("Unable to remove corrupted volume file\n", stderr);
    } else {
      platform::file_sync_parent(spec.path);
    }
    return -1;
  }
  // Nothing to recover in a set that was just made: it closes clean.
  Engine_Close([&](const Engine_STEP& s, Engine_PHASE) {
    if (s.id != Engine_STEP_CLOSE_VOLUMES) return 0;
    progress(spec.verbose, "Closing volume ...\n");
    buf_Sync(nullptr, 0);
    Vol_SyncOpenVolumes(Vol_TIO_SYNC);
    return 0;
  });
  progress(spec.verbose, "done.\n");
  return 0;
}
