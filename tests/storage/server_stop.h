// server_stop.h - the start and end of a server run over a real set, for
// crash tests. The start: the set opened, the sync mode set, the log and
// the subsystems whose records it replays set up, crash recovery, the
// start-up checkpoint. The end: the vnodes closed, the shutdown checkpoint
// (skipped once the power is gone: the program runs on, but nothing
// reaches the disk), every page and descriptor written, the clean-close
// flag set, the set and its cache closed.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "storage/buffer_cache.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/vnode.h"
#include "storage/volume_set.h"
#include "support/volume_set_close.h"

namespace storage_test {

// The engine's bring-up as the crash tests take it: on the set the test
// opened (a LOG volume not required), recovery and the start-up checkpoint
// (checkpoint none: recovery is the last step), without the used-page
// check, the backup flags' clearing and the catalog (a test opens that
// itself when it needs it).
inline Engine_Options test_start(const char* checkpoint = "Server startup") {
  Engine_Options o;
  o.require_log = false;
  o.check_used_pages = false;
  o.startup_checkpoint = checkpoint;
  o.clear_redirect = false;
  o.open_catalog = false;
  return o;
}

// test_start on the set of paths, opened here; subsystems() is what the
// test sets up besides the owners' inits before recovery (it may fail the
// test).
template <class Subsystems>
void start_as_server(const std::vector<std::string>& paths, int nbufs, int sync_mode,
                     Subsystems subsystems) {
  std::vector<const char*> argv;
  for (const std::string& p : paths) argv.push_back(p.c_str());
  Engine_Options o = test_start();
  o.volumes = argv;
  o.sync_mode = sync_mode;
  o.cache_pages = nbufs;
  const int rc = Engine_Open(o, [&](const Engine_STEP& s, Engine_PHASE phase) {
    if (phase == Engine_FAILED) {
      ADD_FAILURE() << s.call << " failed";
      return -1;
    }
    if (s.id != Engine_STEP_RECOVER) return 0;
    subsystems();
    return ::testing::Test::HasFatalFailure() ? -1 : 0;
  });
  ASSERT_EQ(rc, 0);
}

// The test's own close, not Engine_Close: once the power is gone the
// shutdown checkpoint is skipped. The engine counts closed after it.
inline void stop_as_server(bool power_gone) {
  VNode_Flush(nullptr);
  if (!power_gone) {
    EXPECT_EQ(Tlog_Checkpoint("Server shutdown"), 0);
  }
  testsupport::close_volume_set(true);
  Engine_Forget();
}

}  // namespace storage_test
