// server_volumes.cpp - a volume set the server can start on (see
// server_volumes.h).
#include "support/server_volumes.h"

#include "catalog/syscat.h"
#include "engine/engine.h"
#include "engine/engine_testing.h"
#include "index/btree.h"
#include "storage/buffer_cache.h"
#include "storage/fixrec.h"
#include "storage/syspool.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/volume_set.h"
#include "tools/env_create.h"
#include "tools/grow_tune.h"
#include "tools/volume_create.h"

namespace testsupport {

// The order is cache, log, record files, B-trees, pool 1 and the transaction root node. The first
// failure stops the rest and gives -1, without undoing the steps already done.
int start_server_storage() {
  if (buf_Init(64, 64) != 0 || Engine_StartLog() != 0 || FixRec_Init() != 0 || btree_Init() != 0 ||
      SysPool_Get(1) == nullptr || Tlog_SetupRootNode() != 0)
    return -1;
  return 0;
}

// Writes count records of size bytes in one transaction on tx, record i filled with the byte 'a'+i
// (record 1 is all 'b'). Returns the closed file node, or nullptr on any failure.
Node* add_record_file(Node* tx, uint32_t size, uint32_t count) {
  Node* file = FixRec_Create(size, 1);
  if (file == nullptr) return nullptr;
  if (Node_Open(file) != 0) return nullptr;
  int rc = Tlog_Begin(tx, "t", 1);
  for (uint32_t i = 1; rc == 0 && i <= count; ++i) {
    std::vector<uint8_t> rec(size, static_cast<uint8_t>('a' + i));
    uint32_t recno = 0;
    rc = FixRec_Put(file, &recno, rec.data(), nullptr, tx);
  }
  if (rc == 0) rc = Tlog_Commit(tx);
  // The final commit follows only a commit that succeeded.
  if (rc == 0) Tlog_FinalCommit(tx);
  Node_Close(file);
  return rc == 0 ? file : nullptr;
}

// Opens the set, initialises the system pool, creates the system catalog, and syncs and closes the
// set. The consistent flag is set again only if the set was consistent at open and every step
// succeeded.
int add_server_catalog(const std::vector<std::string>& paths) {
  std::vector<const char*> p;
  for (const std::string& path : paths) p.push_back(path.c_str());
  if (Vol_OpenSet(static_cast<int>(p.size()), p.data()) == nullptr) return -1;
  const int consistent = Vol_IsConsistent();
  int rc = buf_Init(16, 16);
  if (rc == 0) rc = SysPool_Initialize();
  if (rc == 0) rc = SysCat_create();
  // Sync, close and cache exit run even after a failure, so the set is never left open on return.
  Vol_Sync(Vol_TIO_SYNC);
  if (rc == 0 && consistent) Vol_SetConsistent();
  Vol_Close();
  Vol_Free();
  buf_Exit();
  return rc;
}

// Creates the environment at root_path and then grows it by one log volume, log.vol, beside the
// root, named as in open_set. Returns Grow_Run's text lines, or "" when either step fails.
std::string write_server_volumes(const std::string& root_path) {
  const size_t slash = root_path.rfind('/');
  const std::string log_path =
      (slash == std::string::npos ? std::string() : root_path.substr(0, slash + 1)) + "log.vol";
  EnvCreateSpec spec;
  spec.path = root_path.c_str();
  if (Env_Create(spec) != 0) return "";
  const char* paths[] = {root_path.c_str()};
  GrowSpec grow;
  grow.config_path = nullptr;
  grow.count = 1;
  grow.paths = paths;
  grow.operand = log_path.c_str();
  grow.type = VolType_LOG;
  std::string lines;
  if (Grow_Run(grow, &lines) != 0) return "";
  return lines;
}

}  // namespace testsupport
