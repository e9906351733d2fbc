// backup_control.cpp - on-line backup mode above the log (see
// backup_control.h); the page map stays in backup_redirect.
#include "storage/backup_control.h"

#include <cstdio>
#include <new>
#include <vector>

#include "base/debug_log.h"
#include "base/panic.h"
#include "storage/backup_redirect.h"
#include "storage/disk_bytes.h"
#include "storage/tlog.h"
#include "storage/volume_set.h"

static_assert(Vol_OP_EXTEND == Tlog_OP_VOL_EXTEND && Vol_OP_REDIRECT == Tlog_OP_VOL_REDIRECT);

namespace {

[[noreturn]] void fatal(const char* what) { panic_assert_failed(what, __FILE__, __LINE__); }

// A failed log call is fatal, named by the caller and the call.
[[noreturn]] void fatal_log_call(const char* who, const char* call) {
  char msg[128];
  snprintf(msg, sizeof msg, "%s failed on %s", who, call);
  debug_log('V', 0, "%s", msg);
  fatal(msg);
}

Tlog_TAGREC* open_root(const char* who) {
  auto* tag = new (std::nothrow) Tlog_TAGREC;
  if (tag == nullptr) {
    debug_log('V', 0, "%s failed: heap overflow", who);
    fatal("Vol_OpenRootTagRecord() failed: heap overflow");
  }
  if (Tlog_InitRootTagRecord(tag) != 0) fatal_log_call(who, "Tlog_InitRootTagRecord()");
  return tag;
}

void add(Tlog_TAGREC* tag, uint8_t opcode, const void* data, uint32_t size, const char* who) {
  if (Tlog_AddBufferToTagRecord(tag, opcode, nullptr, data, size) != 0)
    fatal_log_call(who, "Tlog_AddToTagRecord()");
}

void close_root(Tlog_TAGREC* tag, const char* who) {
  if (Tlog_FlushTagRecord(tag) != 0) fatal_log_call(who, "Tlog_FlushTagRecord()");
  Tlog_CloseTagRecord(tag);
  delete tag;
}

constexpr VolRedirectLog kLog = {open_root, add, close_root};

}  // namespace

// --- Begin and end ----------------------------------------------------------------------

int Vol_BeginRedirection() {
  debug_log('V', 2, "Vol_BeginRedirection()");
  if (Vol_CheckRedirectionOff() != 0) return -1;
  VOLUME* table = Vol_GetRootVol();
  if (Tlog_Freeze("On-line Backup") != 0) return -1;
  Vol_StartRedirection(table);
  Tlog_Thaw();
  debug_log('V', 1, "Note: on-line backup mode has been started");
  return 0;
}

int Vol_EndRedirection() {
  debug_log('V', 2, "Vol_EndRedirection()");
  ZENT_ASSERT(Vol_RedirectionMode() == Vol_REDIR_ON);
  if (Tlog_CheckpointLock(__FILE__, __LINE__) != 0)
    fatal("Vol_EndRedirection() failed on Tlog_CheckpointLock()");
  const int stopped = Vol_StopRedirection();
  Tlog_CheckpointUnlock();
  // Backup mode stays on with what is left of it; the end may be asked again.
  if (stopped != 0) return -1;
  // The log still restates every redirection since its last checkpoint; a
  // crash before the next one would replay those older copies over the
  // pages now written home. This checkpoint gives that log up.
  if (Tlog_Checkpoint("On-line Backup end") != 0) return -1;
  return 0;
}

// --- Redo -------------------------------------------------------------------------------

int Vol_RecoverRedirection(Node*, const void* data, uint32_t size, const Node_ADDR*) {
  if (data == nullptr || size != 8) return Tlog_Damaged("Vol_RecoverRedirection()", "size", size);
  const auto* d = static_cast<const uint8_t*>(data);
  const Vol_PAGEADDR o_page = le_get32(d), r_page = le_get32(d + 4);
  debug_log('V', 3, "Vol_RecoverRedirection() o_page=0x%x, r_page=0x%x", o_page, r_page);
  return Vol_RedoRedirection(o_page, r_page);
}

int Vol_RecoverExtendAction(Node*, const void* data, uint32_t size, const Node_ADDR*) {
  const char* who = "Vol_RecoverExtendAction()";
  if (data == nullptr || size < 16) return Tlog_Damaged(who, "size", size);
  const auto* d = static_cast<const uint8_t*>(data);
  const uint32_t volume_id = le_get32(d), curr_size = le_get32(d + 4), count = le_get32(d + 8);
  debug_log('V', 3, "Vol_RecoverExtendAction() volume_id=%u, curr_size=%u, free_count=%u",
            volume_id, curr_size, count);
  // The writer lists the free-list pages of the new size, at least one
  // entry's room: a count the record cannot hold, or more pages than such
  // a volume has, is damage, never a read past the record.
  if (size != 12 + 4 * (count == 0 ? 1 : static_cast<uint64_t>(count)))
    return Tlog_Damaged(who, "free-list page count", size);
  if (volume_id >= static_cast<uint32_t>(Vol_NumVolumes()) ||
      Vol_GetRootVol()[volume_id].fhandle == nullptr || curr_size > Vol_MAXPAGES ||
      count > curr_size / Vol_FLIST_NUMITEMS + 1)
    return Tlog_Damaged(who, "volume or size", size);
  std::vector<Vol_PAGEADDR> flist(count);
  for (uint32_t i = 0; i < count; ++i) flist[i] = le_get32(d + 12 + 4 * i);
  return Vol_RecoverExtendSingle(&Vol_GetRootVol()[volume_id], curr_size, 0, count, flist.data(),
                                 1);
}

void Vol_RegisterRedirectLog() { Vol_SetRedirectLog(&kLog); }
