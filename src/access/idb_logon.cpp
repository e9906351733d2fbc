// idb_logon.cpp - logon and capabilities (see idb_logon.h).
//
// State: none of its own; the identity lives in the session. Suspends only
// in the catalog read of get_user_id.
#include "access/idb_logon.h"

#include <nettle/md5.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "access/idb_internal.h"
#include "access/idb_status.h"
#include "base/debug_log.h"
#include "catalog/syscat.h"

namespace {
// The stored block (a 32-bit length, then the MD5 digest) against the
// digest of password up to its terminator; a null password never matches.
bool password_matches(const uint8_t* stored, const char* password) {
  // A null password returns here, so strlen below always has a terminated string to measure.
  if (password == nullptr) return false;
  uint32_t len;
  memcpy(&len, stored, sizeof len);
  // A stored length other than the 16-byte digest size means no match, so the memcmp below reads
  // only a block of the expected size.
  if (len != MD5_DIGEST_SIZE) return false;
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_ctx ctx;
  md5_init(&ctx);
  // Only the bytes before the terminator are hashed, so an empty password is the digest of zero
  // bytes and still differs from a null one.
  md5_update(&ctx, strlen(password), reinterpret_cast<const uint8_t*>(password));
  md5_digest(&ctx, sizeof digest, digest);
  return memcmp(stored + sizeof len, digest, sizeof digest) == 0;
}
}  // namespace

int32_t get_user_id(idb_session* s, const char* name, const char* password, uint32_t* caps) {
  debug_log('I', 3, "get_user_id(name=%s)", LogText(name).c_str());
  SysCat_USER* u = SysCat_get_user_by_name(name, idb_tx_node(s));
  if (u == nullptr) {
    IDB_ERROR(s, S_BADUSER, 0);
    debug_log('I', 1, "User \"%s\" does not exist", LogText(name).c_str());
    return -1;
  }
  // rc stays -1 on every refusal branch, so each one reaches the single free of the catalog record
  // below.
  int32_t rc = -1;
  // Either the DBA or the CONNECT bit is enough to connect; a user with neither is refused even
  // with a right password.
  if ((u->priv & (IDB_CAP_DBA | IDB_CAP_CONNECT)) == 0) {
    IDB_ERROR(s, S_BADUSER, 0);
    debug_log('I', 1, "User \"%s\" is not allowed to connect", LogText(name).c_str());
  } else if (u->password == nullptr || password_matches(u->password, password)) {
    *caps = u->priv;
    rc = static_cast<int32_t>(u->uid);
  } else {
    IDB_ERROR(s, S_BADPSWD, 0);
    debug_log('I', 1, "User \"%s\", password does not match", LogText(name).c_str());
  }
  // The catalog record is released on every outcome after a successful lookup, so the uid and caps
  // are copied out before this.
  free(u);
  return rc;
}

int idb_logon_user(idb_session* s, const char* name, const char* password) {
  if (name == nullptr || *name == '\0') name = "public";
  uint32_t caps = 0;
  const int32_t uid = get_user_id(s, name, password, &caps);
  if (uid < 0) return -1;
  // The copy is made before any field of s changes, so a failed strdup returns with the old name,
  // id and capabilities untouched.
  char* copy = strdup(name);
  if (copy == nullptr) {
    IDB_ERROR(s, S_SYSTEM, errno);
    return -1;
  }
  free(s->user_name);
  s->user_name = copy;
  s->uid = uid;
  s->caps = caps;
  return 0;
}

int idb_logon(idb_session* s, const char* name, const char* password, int32_t* status) {
  // The command and mode words are set first so a failure's status still reports them.
  status[5] = IDB_LOGON;
  status[8] = 0;
  if (idb_logon_user(s, name, password) != 0) return idb_fail_status(s, -1, status);
  status[0] = 0;
  status[1] = s->uid;
  for (int i = 2; i < IDB_STATUS_WORDS; ++i) status[i] = 0;
  // A successful logon clears the session's error record left by earlier calls.
  s->error.code = 0;
  return 0;
}

int32_t idb_get_uid(const idb_session* s) { return s->uid; }

uint32_t idb_session_caps(const idb_session* s) { return s->caps; }

int idb_chk_capability(const idb_session* s, int bit) {
  // A session with uid 0 never holds a capability, whatever its bits; bit & 31 keeps the shift in
  // 0..31, so bit 33 tests the same bit as 1.
  return s->uid != 0 && ((s->caps >> (bit & 31)) & 1u) != 0;
}
