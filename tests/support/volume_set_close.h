// volume_set_close.h - the end of a run over a volume set without a
// shutdown checkpoint: the vnodes written and dropped, every page and
// descriptor synced, the set and its cache closed. What the caller did
// before it (a checkpoint, or none: a crash) decides what the next start
// finds. Header only, so that the fuzz targets, which build without the
// tests' support libraries, can use it too.
#pragma once

#include "storage/buffer_cache.h"
#include "storage/tio.h"
#include "storage/vnode.h"
#include "storage/volume_set.h"

namespace testsupport {

// With mark_consistent the clean-close flag is set before the set closes,
// as a server's shutdown after its checkpoint sets it; without, the set is
// left marked in use, as a crash leaves it.
inline void close_volume_set(bool mark_consistent = false) {
  VNode_Flush(nullptr);
  VNode_Cleanup();
  Vol_Sync(Vol_TIO_SYNC);
  if (mark_consistent) Vol_SetConsistent();
  Vol_Close();
  Vol_Free();
  buf_Exit();
}

}  // namespace testsupport
