// tlog_format.cpp - the damaged-record verdict every layer's log handlers
// share (see tlog_format.h).
#include "storage/tlog_format.h"

#include "base/debug_log.h"

int Tlog_Damaged(const char* who, const char* what, uint32_t size) {
  debug_log('L', 0, "%s failed: damaged log record (%s, %u bytes)", who, what, size);
  return Tlog_DAMAGED;
}
