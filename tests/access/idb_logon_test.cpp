// Logon against the server catalog's users: the table of refusals and
// acceptances (a null password is not an empty one), the identity a failed
// logon keeps, "public" for an empty name, and the capability questions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "access/idb_internal.h"
#include "access/idb_logon.h"
#include "access/idb_status.h"
#include "catalog/syscat_fixture.h"
#include "support/sample_db.h"

namespace {

using syscat_test::CatalogFixture;

// Each test gets four catalog users with different stored passwords and capabilities, a name-to-id
// map for checking the uid a logon gives, and one shared session s_ for the tests that log on more
// than once.
class Logon : public CatalogFixture {
 protected:
  // alice has password "secret" and only connect; admin has an empty password and only DBA;
  // useradm and open have no password, and useradm lacks the connect bit, so the table expects it
  // to be refused.
  void SetUp() override {
    CatalogFixture::SetUp();
    add("alice", "secret", IDB_CAP_CONNECT);
    add("admin", "", IDB_CAP_DBA);
    add("useradm", nullptr, IDB_CAP_USERADM);
    add("open", nullptr, IDB_CAP_CONNECT | IDB_CAP_USERADM);
  }
  // A successful logon leaves a heap string in user_name, so it is freed here; after a failed or
  // absent logon it is null, which free accepts.
  void TearDown() override {
    free(s_.user_name);
    CatalogFixture::TearDown();
  }
  // ASSERT_NE in this void helper only returns from add, so a failed add shows up as a missing
  // entry in uids_.
  void add(const char* name, const char* password, uint32_t priv) {
    const uint32_t uid = testsupport::add_user(name, priv, password);
    ASSERT_NE(uid, 0u);
    uids_[name] = static_cast<int32_t>(uid);
  }
  std::map<std::string, int32_t> uids_;
  idb_session s_{};
};

struct LogonCase {
  const char* what;
  const char* name;
  const char* password;
  int32_t code;      // 0 accepted
  const char* user;  // whose id an acceptance gives
};

TEST_F(Logon, UsersAndPasswords) {
  const LogonCase cases[] = {
      {"unknown user", "nobody", "x", S_BADUSER, nullptr},
      {"no connect bit", "useradm", nullptr, S_BADUSER, nullptr},
      {"wrong password", "alice", "Secret", S_BADPSWD, nullptr},
      {"null password", "alice", nullptr, S_BADPSWD, nullptr},
      {"right password", "alice", "secret", 0, "alice"},
      {"empty password of an empty digest", "admin", "", 0, "admin"},
      {"null password of an empty digest", "admin", nullptr, S_BADPSWD, nullptr},
      {"no stored password, any given", "open", "whatever", 0, "open"},
      {"no stored password, none given", "open", nullptr, 0, "open"},
      {"empty name is public", "", nullptr, 0, "public"},
      {"null name is public", nullptr, "x", 0, "public"},
  };
  for (const LogonCase& c : cases) {
    idb_session s{};
    idb_status st;
    // Every status word starts at 77, so the checks can tell which words the logon wrote and which
    // it left alone.
    for (int32_t& w : st) w = 77;
    const int rc = idb_logon(&s, c.name, c.password, st);
    if (c.code == 0) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(st[0], 0) << c.what;
      // An empty or null name logs on as public, whose id these checks take to be 2; every other
      // acceptance must give the id add recorded for that user.
      const int32_t uid = std::string(c.user) == "public" ? 2 : uids_[c.user];
      EXPECT_EQ(st[1], uid) << c.what;
      for (int i = 2; i < IDB_STATUS_WORDS; ++i) EXPECT_EQ(st[i], 0) << c.what << " word " << i;
      EXPECT_EQ(idb_get_uid(&s), uid) << c.what;
      EXPECT_STREQ(s.user_name, c.name && *c.name ? c.name : "public") << c.what;
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(st[0], c.code) << c.what;
      // On a refusal, word 0 holds the code, word 5 stays IDB_LOGON and words 8 and 9 are zero.
      EXPECT_EQ(st[9], 0) << c.what;
      EXPECT_EQ(st[5], IDB_LOGON) << c.what;  // success clears words 2 to 9
      EXPECT_EQ(st[8], 0) << c.what;
      EXPECT_EQ(idb_get_uid(&s), 0) << c.what;
      EXPECT_EQ(s.user_name, nullptr) << c.what;
    }
    // The session is local to each case, so its name is freed here; a refused case leaves it null.
    free(s.user_name);
  }
}

TEST_F(Logon, AFailedLogonKeepsTheFormerIdentity) {
  // admin's empty password matches an empty stored digest, so this logon is accepted and the
  // session takes admin's capabilities.
  ASSERT_EQ(idb_logon_user(&s_, "admin", ""), 0);
  EXPECT_TRUE(idb_chk_capability(&s_, 0));
  // A refused logon leaves the uid, the name and the capabilities of the session's earlier logon
  // unchanged.
  EXPECT_EQ(idb_logon_user(&s_, "alice", "wrong"), -1);
  EXPECT_EQ(idb_get_uid(&s_), uids_["admin"]);
  EXPECT_STREQ(s_.user_name, "admin");
  EXPECT_TRUE(idb_chk_capability(&s_, 32));  // bit & 31
  EXPECT_FALSE(idb_chk_capability(&s_, 2));
  ASSERT_EQ(idb_logon_user(&s_, "alice", "secret"), 0);
  EXPECT_STREQ(s_.user_name, "alice");
  // After the second logon only alice's capability shows: bit 2 answers true and bit 0, which
  // admin had, answers false.
  EXPECT_FALSE(idb_chk_capability(&s_, 0));
  EXPECT_TRUE(idb_chk_capability(&s_, 2));
}

TEST_F(Logon, NoCapabilityBeforeLogon) {
  // A fresh session answers false for every bit from 0 to 31.
  for (int bit = 0; bit < 32; ++bit) EXPECT_FALSE(idb_chk_capability(&s_, bit)) << bit;
  s_.caps = ~0u;  // capability bits alone are not a logon
  EXPECT_FALSE(idb_chk_capability(&s_, 0));
}

}  // namespace
