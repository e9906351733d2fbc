// The lock manager: the conflict matrix and the value ranges of descriptor
// locks as a table; waits under the task kernel (arrival order, a cycle of
// two waits, a wait cut short wakes those behind it, a session holding
// locks that is granted past a waiter does not let that waiter through);
// and a random run of five sessions after every step of which no two
// granted entries conflict and no grantable waiter sleeps.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "access/access_testing.h"
#include "access/idb_internal.h"
#include "access/idb_lock.h"
#include "access/idb_status.h"
#include "access/schema_cache.h"
#include "storage/storage_testing.h"
#include "storage/task_runner.h"
#include "storage/tlog.h"
#include "storage/tlog_fixture.h"

namespace {

using Words = std::vector<uint32_t>;

// The type character goes above bit 16 and the size below: header('D', 4) is 0x440004.
uint32_t header(char type, uint32_t size) { return (static_cast<uint32_t>(type) << 16) | size; }

// A descriptor of entries, each given without its count word.
Words descr(const std::vector<Words>& entries) {
  // Word 0 ends up holding the number of words after it, and each entry is preceded by its length
  // including that count word: descr({{0, 0}}) gives {3, 3, 0, 0}.
  Words w{0};
  for (const Words& e : entries) {
    w.push_back(static_cast<uint32_t>(e.size() + 1));
    w.insert(w.end(), e.begin(), e.end());
  }
  w[0] = static_cast<uint32_t>(w.size() - 1);
  return w;
}
// One entry on set (0-based), an 'I' item compared with op and value.
Words on_item(uint32_t set, uint32_t item, uint32_t op, int32_t value) {
  // on_item(0, 1, EQ, 5) gives {7, 7, 1, 0, 1, 0, 0x440004, 5}.
  return descr({{1, set, item, op, header('D', 4), static_cast<uint32_t>(value)}});
}
// The tests also pass op 4, which has no name here.
constexpr uint32_t EQ = 0, LE = 1, GE = 2;

// Two roots: queue_fault compares only entries whose db is the same.
vglobal g_db{};
vglobal g_other_db{};

struct Sess {
  idb_session s{};
  db_ctx ctx{};
  // By default every session is on g_db with dbid 1.
  explicit Sess(vglobal* db = &g_db, int dbid = 1) {
    ctx.root = db;
    ctx.dbid = dbid;
  }
};

// Every granted or held-back pair of different sessions is free of
// conflict, and no waiting entry could be granted.
std::string queue_fault() {
  // For each entry, every entry of another session on the same root is checked against it.
  for (const lock_entry* e = idb_get_lock_list(); e != nullptr; e = e->next) {
    // Becomes false once the scan passes e, so the waiters seen before that are the ones that
    // arrived earlier.
    bool before = true;
    bool blocked = false;
    for (const lock_entry* h = idb_get_lock_list(); h != nullptr; h = h->next) {
      if (h == e) {
        before = false;
        continue;
      }
      if (h->session == e->session || h->db != e->db) continue;
      const bool h_waits = h->l_stat == LockQueue_BLOCKED;
      // Two entries that are both not waiting must never conflict.
      if (e->l_stat != LockQueue_BLOCKED) {
        if (!h_waits && idb_lock_conflict(e, h) != 0)
          return "two conflicting entries held: kinds " + std::to_string(e->kind) + ", " +
                 std::to_string(h->kind);
      } else if ((!h_waits || before) && idb_lock_conflict(e, h) != 0) {
        blocked = true;
      }
    }
    if (e->l_stat == LockQueue_BLOCKED && !blocked)
      return "a grantable waiter sleeps (kind " + std::to_string(e->kind) + ")";
  }
  return "";
}

class LockTest : public ::testing::Test {
 protected:
  // The lock configuration and statistics are process-wide, so each test starts from the same
  // state.
  void SetUp() override {
    idb_set_lock_config(0, 0);
    idb_reset_lock_stats();
  }
  void TearDown() override {
    // Every test must release all it took; a lock left over would leak into the next test.
    EXPECT_EQ(idb_get_lock_list(), nullptr) << "locks left in the queue";
    idb_set_lock_config(0, 0);
  }
};

// --- The matrix and the values, without waits (even modes) ----------------

struct MatrixCase {
  const char* what;
  int held_mode;
  Words held_q;
  int asked_mode;
  Words asked_q;
  int code;
};

// Each case uses two fresh sessions: a's lock must be granted, and b's even-mode request then
// returns its code at once instead of waiting.
TEST_F(LockTest, ConflictMatrixAndValueRanges) {
  // A set lock's qualifier is a single word, the set number.
  const Words set0{0}, set1{1};
  // A descriptor whose only entry is {0, 0}, which the cases named "every set" use.
  const Words every_set = descr({{0, 0}});
  const MatrixCase cases[] = {
      {"two shared database locks", 11, {}, 12, {}, 0},
      {"exclusive database against shared", 11, {}, 2, {}, 20},
      {"shared database against exclusive", 2, {}, 12, {}, 20},
      {"database against a set lock", 4, set0, 2, {}, 21},
      {"shared database against a shared set", 14, set0, 12, {}, 0},
      {"shared database against a descriptor", 6, on_item(0, 1, EQ, 5), 12, {}, 21},
      {"set against the database", 2, {}, 4, set0, 22},
      {"set against the same set", 4, set0, 4, set0, 22},
      {"set against another set", 4, set0, 4, set1, 0},
      {"shared sets on one set", 14, set0, 14, set0, 0},
      {"set against a descriptor on it", 6, on_item(0, 1, EQ, 5), 4, set0, 23},
      {"set against a descriptor on another set", 6, on_item(0, 1, EQ, 5), 4, set1, 0},
      {"set against a descriptor on every set", 6, every_set, 4, set1, 23},
      {"descriptor against the database", 12, {}, 6, on_item(0, 1, EQ, 5), 25},
      {"descriptor against its set", 4, set0, 6, on_item(0, 1, EQ, 5), 25},
      {"descriptor against another set", 4, set1, 6, on_item(0, 1, EQ, 5), 0},
      {"descriptor on every set against a set", 4, set1, 6, every_set, 25},
      {"= 6 beside = 5", 6, on_item(0, 1, EQ, 5), 6, on_item(0, 1, EQ, 6), 0},
      {"= 5 against = 5", 6, on_item(0, 1, EQ, 5), 6, on_item(0, 1, EQ, 5), 25},
      {"= 6 against <= 10", 6, on_item(0, 1, LE, 10), 6, on_item(0, 1, EQ, 6), 25},
      {"<= 10 against = 5", 6, on_item(0, 1, EQ, 5), 6, on_item(0, 1, LE, 10), 25},
      {">= 10 against = 5", 6, on_item(0, 1, EQ, 5), 6, on_item(0, 1, GE, 10), 0},
      {"<= 10 against >= 20", 6, on_item(0, 1, GE, 20), 6, on_item(0, 1, LE, 10), 0},
      {">= 10 against <= 20", 6, on_item(0, 1, LE, 20), 6, on_item(0, 1, GE, 10), 25},
      {"LE against le", 6, on_item(0, 1, 4, 3), 6, on_item(0, 1, 4, 90), 25},
      {"different items of one set", 6, on_item(0, 1, EQ, 5), 6, on_item(0, 2, EQ, 5), 24},
      {"descriptors on different sets", 6, on_item(0, 1, EQ, 5), 6, on_item(1, 1, EQ, 5), 0},
      {"a whole record against a value", 6, descr({{1, 0, 0}}), 6, on_item(0, 1, EQ, 5), 25},
      {"shared descriptors", 16, on_item(0, 1, EQ, 5), 16, on_item(0, 1, EQ, 5), 0},
  };
  for (const MatrixCase& c : cases) {
    Sess a, b;
    ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, c.held_mode, c.held_q.data()), 0) << c.what;
    EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, c.asked_mode, c.asked_q.data()), c.code) << c.what;
    EXPECT_EQ(queue_fault(), "") << c.what;
    // Only a granted request raises the session's lock count.
    EXPECT_EQ(b.s.s_lock_cnt, c.code == 0 ? 1 : 0) << c.what;
    // Releasing both sessions empties the queue before the next case.
    idb_del_session_locks(&a.s);
    idb_del_session_locks(&b.s);
  }
}

TEST_F(LockTest, ConflictingItemsSettingAndOtherDatabasesAndOwnLocks) {
  // With this configuration, different items of one set no longer conflict: the matrix's 24
  // becomes 0 below.
  idb_set_lock_config(1, 0);
  Sess a, b, c(&g_other_db, 7);
  const Words x = on_item(0, 1, EQ, 5), y = on_item(0, 2, EQ, 5);
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 6, x.data()), 0);
  // a's database lock is granted beside its own descriptor lock.
  EXPECT_EQ(idb_add_lock(&a.s, &a.ctx, 2, nullptr), 0);  // its own locks never conflict
  EXPECT_EQ(idb_add_lock(&c.s, &c.ctx, 2, nullptr), 0);  // another database
  // Returns 2: the database unlock releases both of a's locks on this root, the descriptor
  // included, while c's lock on the other root is left alone.
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 2, nullptr), 2);
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 6, x.data()), 0);
  EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, 6, y.data()), 0);  // another item: no 24 now
  idb_del_session_locks(&a.s);
  idb_del_session_locks(&b.s);
  idb_del_session_locks(&c.s);
}

// The statistics are reset in SetUp, so the counts below cover only the requests in this test.
TEST_F(LockTest, RefusalsAndStatistics) {
  Sess a, b;
  // Mode outside the table, a descriptor that runs past its end, values
  // whose headers differ.
  EXPECT_EQ(idb_add_lock(&a.s, &a.ctx, 7, nullptr), -1);
  EXPECT_EQ(a.s.error.code, S_LOCKDB);
  EXPECT_EQ(a.s.error.sub_code, -1);
  // The count word promises 3 words, but the entry inside claims 9.
  const Words broken{3, 9, 1, 0};
  EXPECT_EQ(idb_add_lock(&a.s, &a.ctx, 6, broken.data()), -1);
  const Words held = on_item(0, 1, EQ, 5);
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 6, held.data()), 0);
  // Same set and item as a's lock, but with an 'I' header of size 2 against 'D' of size 4, so the
  // values cannot be compared: sub-code -2.
  const Words other_header = descr({{1, 0, 1, EQ, header('I', 2), 5}});
  EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, 6, other_header.data()), -1);
  EXPECT_EQ(b.s.error.sub_code, -2);
  // A session that holds a lock may not wait (no kernel task either).
  Sess c;
  ASSERT_EQ(idb_add_lock(&c.s, &c.ctx, 14, Words{3}.data()), 0);
  // An odd mode, asked by a session that already holds a lock, is refused with -135 instead of
  // waiting.
  EXPECT_EQ(idb_add_lock(&c.s, &c.ctx, 1, nullptr), -135);
  EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, 2, nullptr), 21);
  const idb_lock_stats st = idb_get_lock_stats();
  EXPECT_EQ(st.requests, 5u);  // the two malformed requests are refused before they count
  EXPECT_EQ(st.exclusive, 4u);
  // The two grants are a's descriptor and c's shared set lock; that shared set lock is also the
  // one shared request counted.
  EXPECT_EQ(st.granted, 2u);
  EXPECT_EQ(st.conflicts, 2u);
  EXPECT_EQ(st.refused, 3u);
  EXPECT_EQ(st.shared, 1u);
  idb_del_session_locks(&a.s);
  idb_del_session_locks(&c.s);
}

// a holds an exclusive lock on set 0, a shared lock on set 1, an exclusive descriptor d1 and a
// shared descriptor d2.
TEST_F(LockTest, UnlockModesMatchTheirQualifier) {
  Sess a, b;
  const Words d1 = on_item(0, 1, EQ, 5), d2 = on_item(0, 1, EQ, 6);
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 4, Words{0}.data()), 0);
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 14, Words{1}.data()), 0);
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 6, d1.data()), 0);
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 16, d2.data()), 0);
  // The unlock with qualifier set 1 matches the shared set-1 lock, so unlocking goes by qualifier
  // and not by shared or exclusive.
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 3, Words{1}.data()), 1);
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 15, d1.data()), 1);  // shared and exclusive alike
  // d1 is already gone, so nothing matches.
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 5, d1.data()), 0);
  EXPECT_EQ(a.s.s_lock_cnt, 2);
  // Mode 9 is refused with -1.
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 9, nullptr), -1);
  // What is left, set 0 and d2, goes with the database unlock.
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 11, nullptr), 2);
  EXPECT_EQ(a.s.s_lock_cnt, 0);
  EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, 2, nullptr), 0);
  // Releases b's locks on this root and brings its count back to 0.
  idb_del_db_locks(&b.s, &b.ctx);
  EXPECT_EQ(b.s.s_lock_cnt, 0);
}

TEST_F(LockTest, RecordCheckSeesOtherSessionsLocksOnly) {
  Sess a, b;
  // Record of set 0: entry 0 is item 1 ('D', 4 bytes at offset 0), entry 1
  // item 3 at offset 4.
  const idb_entry entries[] = {{0, 0}, {2, 0}};
  const uint32_t offsets[] = {0, 4};
  uint8_t rec[8];
  const int32_t v = 7;
  // Item 1 holds 7 and the other item holds 0.
  memcpy(rec, &v, 4);
  memset(rec + 4, 0, 4);
  const Words le10 = on_item(0, 1, LE, 10), ge8 = on_item(0, 1, GE, 8);
  // 7 is outside ">= 8", so b's record passes the check.
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 6, ge8.data()), 0);
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 0, 2, entries, offsets, rec), 0);
  EXPECT_EQ(idb_chk_rec_lock(&a.s, &a.ctx, 0, 2, entries, offsets, rec), 0);  // own lock
  // The shared lock "<= 10" covers 7, and it alone is enough to make b's check fail with -12.
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 16, le10.data()), 0);
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 0, 2, entries, offsets, rec), -12);
  idb_del_session_locks(&a.s);
  // A set lock makes records of that set fail the check and leaves records of other sets alone.
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 4, Words{1}.data()), 0);
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 0, 2, entries, offsets, rec), 0);
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 1, 2, entries, offsets, rec), -12);
  idb_del_session_locks(&a.s);
  const Words item5 = on_item(0, 5, EQ, 1);  // an item the record does not have
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 6, item5.data()), 0);
  // A held descriptor on an item the record's entries lack makes the check fail with S_LOCKDB.
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 0, 2, entries, offsets, rec), -1);
  EXPECT_EQ(b.s.error.code, S_LOCKDB);
  idb_del_session_locks(&a.s);
}

// "@" with a named item: each set that has the item as an entry, and no
// other, for the record check and the conflict test alike. CUSTOMER (set
// 0): CUST-NO (item 1), BAL (item 2); PAYMENTS (set 1): PAY-NO (item 3);
// ORDERS (set 2): ORDER-NO (item 4), CUST-NO.
TEST_F(LockTest, EverySetWithAnItemCoversOnlyTheSetsThatHaveIt) {
  // Entries hold 0-based items: CUSTOMER has CUST-NO (0) and BAL (1), PAYMENTS has PAY-NO (2),
  // ORDERS has ORDER-NO (3) and CUST-NO (0).
  idb_entry customer[] = {{0, 0}, {1, 0}}, payments[] = {{2, 0}}, orders[] = {{3, 0}, {0, 0}};
  idb_set sets[3] = {};
  sets[0].s.item_cnt = 2;
  sets[0].entry = customer;
  sets[1].s.item_cnt = 1;
  sets[1].entry = payments;
  sets[2].s.item_cnt = 2;
  sets[2].entry = orders;
  vglobal db{};
  db.schema.set_cnt = 3;
  db.schema.set = sets;
  Sess a(&db), b(&db);
  // An entry starting with 0 on item 2 (BAL), which only CUSTOMER has among its entries.
  const Words bal_ge_100 = descr({{0, 2, GE, header('D', 4), 100}});
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 6, bal_ge_100.data()), 0);

  // Records: every item 4 bytes, one after the other.
  const uint32_t offsets[] = {0, 4};
  auto record = [](int32_t first, int32_t second) {
    std::vector<uint8_t> r(8);
    memcpy(r.data(), &first, 4);
    memcpy(r.data() + 4, &second, 4);
    return r;
  };
  // BAL 99 is outside ">= 100" and passes, BAL 100 fails; the PAYMENTS and ORDERS records pass
  // whatever they hold, since neither set has BAL.
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 0, 2, customer, offsets, record(1, 99).data()), 0);
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 0, 2, customer, offsets, record(1, 100).data()), -12);
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 1, 1, payments, offsets, record(150, 0).data()), 0);
  EXPECT_EQ(idb_chk_rec_lock(&b.s, &b.ctx, 2, 2, orders, offsets, record(150, 150).data()), 0);

  const struct {
    const char* what;
    int mode;
    Words q;
    int code;
  } asked[] = {
      {"CUSTOMER BAL = 5", 6, on_item(0, 2, EQ, 5), 0},
      {"CUSTOMER BAL = 100", 6, on_item(0, 2, EQ, 100), 25},
      {"PAYMENTS PAY-NO = 1", 6, on_item(1, 3, EQ, 1), 0},
      {"ORDERS ORDER-NO = 1", 6, on_item(2, 4, EQ, 1), 0},
      {"CUSTOMER CUST-NO = 1 (another item)", 6, on_item(0, 1, EQ, 1), 24},
      {"@ CUST-NO = 1 (shares CUSTOMER)", 6, descr({{0, 1, EQ, header('D', 4), 1}}), 24},
      {"@ ORDER-NO = 1 (no set in common)", 6, descr({{0, 4, EQ, header('D', 4), 1}}), 0},
      {"set PAYMENTS", 4, Words{1}, 0},
      {"set CUSTOMER", 4, Words{0}, 23},
  };
  // b releases after each request while a keeps its lock, so each case meets the same held lock.
  for (const auto& k : asked) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, k.mode, k.q.data()), k.code);
    idb_del_session_locks(&b.s);
  }
  // Held the other way round: a set lock on PAYMENTS does not stop it.
  idb_del_session_locks(&a.s);
  ASSERT_EQ(idb_add_lock(&b.s, &b.ctx, 4, Words{1}.data()), 0);
  EXPECT_EQ(idb_add_lock(&a.s, &a.ctx, 6, bal_ge_100.data()), 0);
  idb_del_session_locks(&a.s);
  idb_del_session_locks(&b.s);
}

TEST_F(LockTest, ListLine) {
  Sess a;
  vglobal named{};
  char name[] = "ORDERS";
  named.name = name;
  a.ctx.root = &named;
  a.ctx.dbid = 3;
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 14, Words{4}.data()), 0);
  char line[128];
  idb_format_lock_line(idb_get_lock_list(), line, sizeof line);
  char want[128];
  // The qualifier word 4 is shown as "set 5".
  snprintf(want, sizeof want, "%-10p %3d %-16.16s %4d %-7.7s %4d %s\n", static_cast<void*>(&a.s), 0,
           "ORDERS", 3, "GRANTED", 14, "set 5");
  EXPECT_STREQ(line, want);
  idb_del_session_locks(&a.s);
}

// --- Waits under the task kernel -------------------------------------------

using storage_test::TaskRunner;

struct KernelLockTest : LockTest {
  void SetUp() override {
    LockTest::SetUp();
    // Semaphores are reset so that API-lock state from a previous test does not carry into the
    // task kernel.
    Tlog_ResetSemaphores();
  }
};

// The order in which events happened, by the tasks' own words.
std::vector<std::string> g_log;
// Globals, because the tasks are captureless lambdas turned into plain function pointers.
Sess* g_s[6];
int g_rc[6];

// A request as the server runs it: under one unit of the API lock.
int request_lock(int i, int mode, const Words& q = {}) {
  EXPECT_EQ(Tlog_ApiSharedLock(), 0);
  const int rc = idb_add_lock(&g_s[i]->s, &g_s[i]->ctx, mode, q.empty() ? nullptr : q.data());
  Tlog_ApiSharedUnlock();
  return rc;
}

// a holds a shared database lock; b's odd-mode exclusive lock on set 0 has to wait; c's shared set
// lock would fit beside a but arrives after b, so c is granted only after b releases.
TEST_F(KernelLockTest, WaitersAreGrantedInArrivalOrder) {
  Sess a, b, c;
  g_s[0] = &a, g_s[1] = &b, g_s[2] = &c;
  g_log.clear();
  TaskRunner runner;
  ASSERT_TRUE(runner.run({
      +[] {
        EXPECT_EQ(request_lock(0, 12), 0);  // shared database
        // Lets b and c make their requests while a still holds.
        thread_yield();                     // b and c queue up
        g_log.push_back("a releases");
        idb_del_session_locks(&g_s[0]->s);
      },
      +[] {
        EXPECT_EQ(request_lock(1, 3, Words{0}), 0);
        g_log.push_back("b granted");
        thread_yield();
        g_log.push_back("b releases");
        idb_del_session_locks(&g_s[1]->s);
      },
      +[] {
        // Set 0 shared: free beside a's shared database lock, but behind
        // b's waiting exclusive set lock.
        EXPECT_EQ(request_lock(2, 13, Words{0}), 0);
        g_log.push_back("c granted");
        idb_del_session_locks(&g_s[2]->s);
      },
  }));
  EXPECT_EQ(g_log,
            (std::vector<std::string>{"a releases", "b granted", "b releases", "c granted"}));
  EXPECT_GT(idb_get_lock_stats().wait_ticks + 1, 0u);
}

TEST_F(KernelLockTest, ACycleOfTwoWaitsEndsOneWithDeadlockAndGrantsTheOther) {
  // The second setting is the one this test changes.
  idb_set_lock_config(0, 1);
  Sess a, b;
  g_s[0] = &a, g_s[1] = &b;
  g_rc[0] = g_rc[1] = 99;
  TaskRunner runner;
  auto body = +[] {
    // The task with thread id 1 takes index 0 and the other task index 1, so each locks its own
    // set and then asks for the other's.
    const int me = thread_id(thread_self()) == 1 ? 0 : 1;
    EXPECT_EQ(request_lock(me, 4, Words{static_cast<uint32_t>(me)}), 0);
    thread_yield();
    g_rc[me] = request_lock(me, 3, Words{static_cast<uint32_t>(1 - me)});
    if (g_rc[me] != 0) {
      EXPECT_EQ(g_s[me]->s.error.code, S_DEADLK);
      // The victim's request failed; its client ends the session.
      idb_del_session_locks(&g_s[me]->s);
    } else {
      idb_del_session_locks(&g_s[me]->s);
    }
  };
  ASSERT_TRUE(runner.run({body, body}));
  // The cycle ends with exactly one request granted, and the other fails with -1.
  EXPECT_EQ((g_rc[0] == 0) + (g_rc[1] == 0), 1) << g_rc[0] << " " << g_rc[1];
  EXPECT_EQ(g_rc[0] + g_rc[1], -1);
}

TEST_F(KernelLockTest, AWaitCutShortWakesThoseBehindIt) {
  Sess a, b, c;
  g_s[0] = &a, g_s[1] = &b, g_s[2] = &c;
  g_rc[1] = g_rc[2] = 99;
  TaskRunner runner;
  ASSERT_TRUE(runner.run({
      +[] {
        // a holds a shared lock on set 0, which b's exclusive request waits for and c queues
        // behind.
        EXPECT_EQ(request_lock(0, 14, Words{0}), 0);
        thread_yield();  // b waits for a, c for b
        thread_yield();
        // Cutting thread 2 ends b's wait: b returns -1 with S_DEADLK and holds nothing.
        thread_cut(thread_by_id(2), -1);  // b's connection closes
        thread_yield();
        thread_yield();
        // Once b's wait has ended, c's shared set lock fits beside a's and must have been granted.
        EXPECT_EQ(g_rc[2], 0) << "c still sleeps behind a wait that has ended";
        idb_del_session_locks(&g_s[0]->s);
      },
      +[] {
        g_rc[1] = request_lock(1, 3, Words{0});
        EXPECT_EQ(g_s[1]->s.error.code, S_DEADLK);
        EXPECT_EQ(g_s[1]->s.s_lock_cnt, 0);
      },
      +[] {
        g_rc[2] = request_lock(2, 13, Words{0});
        EXPECT_EQ(queue_fault(), "");
        idb_del_session_locks(&g_s[2]->s);
      },
  }));
  EXPECT_EQ(g_rc[1], -1);
  EXPECT_EQ(g_rc[2], 0);
}

// a holds set 0 and b waits for the whole database; a, already holding, is granted set 1 past b
// and then gives up set 0, but b must keep waiting because set 1 is still held.
TEST_F(KernelLockTest, AWaiterIsNotGrantedBesideALockTakenPastIt) {
  Sess a, b;
  g_s[0] = &a, g_s[1] = &b;
  g_rc[1] = 99;
  TaskRunner runner;
  ASSERT_TRUE(runner.run({
      +[] {
        EXPECT_EQ(request_lock(0, 4, Words{0}), 0);
        thread_yield();  // b waits for the whole database
        // a holds locks: it is not queued behind b's waiting request.
        EXPECT_EQ(request_lock(0, 4, Words{1}), 0);
        EXPECT_EQ(Tlog_ApiSharedLock(), 0);
        // Taken by hand under the API lock, because request_lock only adds locks.
        EXPECT_EQ(idb_del_locks(&g_s[0]->s, &g_s[0]->ctx, 4, Words{0}.data()), 1);
        Tlog_ApiSharedUnlock();
        thread_yield();
        EXPECT_EQ(queue_fault(), "");
        EXPECT_EQ(g_rc[1], 99) << "b was granted the database beside a's set lock";
        idb_del_session_locks(&g_s[0]->s);
      },
      +[] {
        g_rc[1] = request_lock(1, 1);
        idb_del_session_locks(&g_s[1]->s);
      },
  }));
  // b is granted only after a releases everything.
  EXPECT_EQ(g_rc[1], 0);
}

// Five sessions lock, unlock, cancel each other's waits and end, at random;
// the queue is checked after every step.
std::mt19937 g_rng;
// Shared by all five tasks, so a seed runs 400 steps in total.
int g_steps_left;
std::string g_fault;

Words random_qualifier(int mode) {
  // Rounds an odd mode up to its even kind: 3 and 4 give 4, 13 gives 14, 5 gives 6, 15 gives 16.
  const int kind = (mode + 1) & ~1;
  if (kind == 4 || kind == 14) return {static_cast<uint32_t>(g_rng() % 3)};
  if (kind == 6 || kind == 16)
    return on_item(g_rng() % 2, 1 + g_rng() % 2, g_rng() % 3, static_cast<int32_t>(g_rng() % 20));
  return {};
}

void random_session() {
  // The runner numbers its tasks from 1, so task 1 uses session 0.
  const int me = thread_id(thread_self()) - 1;
  Sess& s = *g_s[me];
  while (g_steps_left > 0 && g_fault.empty()) {
    --g_steps_left;
    // Ops 0 to 4 lock, 5 and 6 unlock, 7 cuts another task's wait, 8 releases everything, and 9
    // does nothing.
    const unsigned op = g_rng() % 10;
    EXPECT_EQ(Tlog_ApiSharedLock(), 0);
    if (op < 5) {
      static const int modes[] = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
      const int mode = modes[g_rng() % 12];
      const Words q = random_qualifier(mode);
      idb_add_lock(&s.s, &s.ctx, mode, q.empty() ? nullptr : q.data());
    } else if (op < 7) {
      const int mode = 1 + static_cast<int>(g_rng() % 6);
      const Words q = random_qualifier(mode);
      idb_del_locks(&s.s, &s.ctx, mode, q.empty() ? nullptr : q.data());
    } else if (op < 8) {
      const int other = 1 + static_cast<int>(g_rng() % 5);
      // A task is cut only while it is in an interruptible state.
      if (thread_state(thread_by_id(other)) == TS_INTERUPTABLE) thread_cut(thread_by_id(other), -1);
    } else if (op < 9) {
      idb_del_session_locks(&s.s);
    }
    Tlog_ApiSharedUnlock();
    // The first finding is kept, and it also stops every loop.
    if (g_fault.empty()) g_fault = queue_fault();
    thread_yield();
  }
  // Each task releases all its locks when it ends, so the list is empty afterwards.
  idb_del_session_locks(&s.s);
  if (g_fault.empty()) g_fault = queue_fault();
}

TEST_F(KernelLockTest, RandomRunKeepsTheQueueSound) {
  for (int seed = 1; seed <= 40; ++seed) {
    g_rng.seed(seed);
    // Odd and even seeds alternate the first configuration setting.
    idb_set_lock_config(seed % 2, 0);
    Sess s[5];
    for (int i = 0; i < 5; ++i) g_s[i] = &s[i];
    g_steps_left = 400;
    g_fault.clear();
    TaskRunner runner;
    ASSERT_TRUE(runner.run(
        {random_session, random_session, random_session, random_session, random_session}))
        << "seed " << seed;
    ASSERT_EQ(g_fault, "") << "seed " << seed;
    ASSERT_EQ(idb_get_lock_list(), nullptr);
  }
}

// --- The queue's own check, on queues made by hand ---------------------------

struct SoundCase {
  const char* name;
  int32_t first_stat, second_stat;  // of entries of two sessions, same database
  int32_t first_kind, second_kind;
  bool break_link;
  bool sound;
};

// Gives each parameter its case name in gtest's output.
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class QueueCheck : public ::testing::TestWithParam<SoundCase> {};

TEST_P(QueueCheck, FindsWhatIsBroken) {
  const SoundCase& c = GetParam();
  Sess a, b;
  // The queue is built by hand, with no call to idb_add_lock, so that states the lock manager
  // would not produce can be checked.
  lock_entry e[2]{};
  e[0].l_stat = c.first_stat;
  e[0].session = &a.s;
  e[0].db = &g_db;
  e[0].kind = c.first_kind;
  e[1].l_stat = c.second_stat;
  e[1].session = &b.s;
  e[1].db = &g_db;
  e[1].kind = c.second_kind;
  e[0].next = &e[1];
  // A null back link on the second entry no longer matches the first entry's forward link.
  e[1].prev = c.break_link ? nullptr : &e[0];
  EXPECT_EQ(idb_lock_queue_sound(&e[0], &e[1]), c.sound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueCheck,
    ::testing::Values(SoundCase{"GrantedAndAWaiterItBlocks", LockQueue_GRANTED, LockQueue_BLOCKED,
                                kLockDbExclusive, kLockDbShared, false, true},
                      SoundCase{"TwoSharedGranted", LockQueue_GRANTED, LockQueue_GRANTED,
                                kLockDbShared, kLockDbShared, false, true},
                      SoundCase{"TwoConflictingGranted", LockQueue_GRANTED, LockQueue_GRANTED,
                                kLockDbExclusive, kLockSetShared, false, false},
                      SoundCase{"HeldBackAndGrantedConflicting", LockQueue_PENDING,
                                LockQueue_GRANTED, kLockSetExclusive, kLockDbExclusive, false,
                                false},
                      SoundCase{"AWaiterNothingBlocks", LockQueue_GRANTED, LockQueue_BLOCKED,
                                kLockDbShared, kLockDbShared, false, false},
                      SoundCase{"ABrokenBackLink", LockQueue_GRANTED, LockQueue_GRANTED,
                                kLockDbShared, kLockDbShared, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Unlocks inside a transaction -------------------------------------------

class HeldBack : public tlog_test::TlogFixture {
 protected:
  void SetUp() override {
    TlogFixture::SetUp();
    idb_set_lock_config(0, 0);
  }
  void TearDown() override {
    EXPECT_EQ(idb_get_lock_list(), nullptr);
    TlogFixture::TearDown();
  }
};

bool g_commit;

// Inside a transaction an unlock lowers the session's count at once, but the entry stays in the
// queue as pending and keeps blocking b until commit or rollback, after which idb_del_tx_locks
// frees it.
void unlock_in_transaction() {
  Sess a, b;
  a.s.ssn.tx_node = Tlog_Create();
  ASSERT_NE(a.s.ssn.tx_node, nullptr);
  const Words set0{0};
  ASSERT_EQ(idb_add_lock(&a.s, &a.ctx, 4, set0.data()), 0);
  ASSERT_EQ(Tlog_Begin(a.s.ssn.tx_node, "client", 3), 0);
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 4, set0.data()), 1);
  EXPECT_EQ(a.s.s_lock_cnt, 0);
  ASSERT_NE(idb_get_lock_list(), nullptr);
  EXPECT_EQ(idb_get_lock_list()->l_stat, LockQueue_PENDING);
  // A pending entry is not matched by a second unlock.
  EXPECT_EQ(idb_del_locks(&a.s, &a.ctx, 4, set0.data()), 0);  // not matched again
  EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, 4, set0.data()), 22) << "the unlock took effect early";
  if (g_commit) {
    ASSERT_EQ(Tlog_Commit(a.s.ssn.tx_node), 0);
    Tlog_FinalCommit(a.s.ssn.tx_node);
  } else {
    ASSERT_EQ(Tlog_Rollback(a.s.ssn.tx_node, 0), 0);
  }
  idb_del_tx_locks(&a.s);
  EXPECT_EQ(idb_add_lock(&b.s, &b.ctx, 4, set0.data()), 0);
  idb_del_session_locks(&b.s);
  EXPECT_EQ(Tlog_Destroy(a.s.ssn.tx_node), 0);
}

TEST_F(HeldBack, DbunlockInATransactionKeepsTheLockUntilCommitOrRollback) {
  // Runs once ending in commit and once in rollback; each must release the lock the same way.
  for (bool commit : {true, false}) {
    g_commit = commit;
    storage_test::TaskRunner runner;
    ASSERT_TRUE(runner.run({unlock_in_transaction})) << commit;
  }
}

}  // namespace
