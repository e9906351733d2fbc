// zentdb6 over TCP: the first database defined entirely over the wire.
// LOGON as dba, BEGIN, ADD_DB, its columns, tables, index, paths, a group
// with a member and privileges, FINAL-COMMIT; DBOPEN in mode 13 builds the
// schema from it; a restart keeps all of it. Then DBCREATE, DBPUT and
// DBGET, where the server serves them, and a restart that keeps the
// record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_util.h"
#include "support/process_runner.h"
#include "support/sample_server.h"
#include "support/server_process.h"
#include "support/volume_fixture.h"
#include "support/zent_client.h"

namespace {

using testsupport::Bytes;
using testsupport::dbml_writer;
using testsupport::DbmlStatus;
using testsupport::MgmtReply;
using testsupport::PayloadReader;
using testsupport::PayloadWriter;
using testsupport::syscat_writer;
using testsupport::SyscatReply;
using testsupport::ZentClient;

// SYSCAT types used here.
enum : uint16_t {
  ADD_DB = 11,
  GET_DB_BY_NAME = 13,
  OPEN_DB_BY_NAME = 15,
  CLOSE_DB = 17,
  ADD_GROUP = 21,
  ADD_MEMBER = 24,
  ADD_PRIVILEGE = 25,
  ADD_COLUMN = 27,
  ADD_INDEX = 30,
  ADD_INDEXSEG = 33,
  ADD_TABLE = 34,
  GET_TABLE_BY_ID = 36,
  ADD_TABLECOLUMN = 37,
  ADD_TABLEPATH = 38,
  GET_USER_BY_NAME = 9,
  ADD_TABLEINDEX = 39,
  GET_OBJECT_BY_NAME = 2,
  GET_TABLE_PRIVILEGE = 26,
};

// What SyscatServer::define_wired made.
struct WiredIds {
  uint32_t dbid = 0, customer = 0, orders = 0, clerks = 0;
  uint32_t cust_no = 0, name = 0, amount = 0, order_ix = 0;
};

class SyscatServer : public testsupport::ServerProcessFixture {
 protected:
  void SetUp() override {
    ServerProcessFixture::SetUp();
    ASSERT_EQ(mkdir(dir_.file("arch").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(
        write_sample_config("", "\n[Devices]\nARCH = " + dir_.file("arch") + "\n"));
    start();
  }
  void start() { start_server("D1P2I2"); }
  void stop() { stop_server(); }
  void connect(ZentClient& c) {
    testsupport::StartupReply reply;
    ASSERT_TRUE(connect_client(c, &reply)) << "no connection";
    ASSERT_EQ(c.logon(reply.challenge, "dba", ""), 0);
  }
  DbmlStatus dbml(ZentClient& c, const PayloadWriter& w, Bytes* rest = nullptr) {
    DbmlStatus st;
    EXPECT_NE(c.dbml(w.bytes(), &st, rest), INT32_MIN);
    return st;
  }
  // A SYSCAT request that must succeed: its data.
  Bytes ok(ZentClient& c, const PayloadWriter& w) {
    Bytes reply, data;
    EXPECT_TRUE(c.request(w.bytes(), &reply));
    SyscatReply head;
    EXPECT_TRUE(testsupport::decode_syscat_reply(reply, &head, &data));
    EXPECT_TRUE(head.ok()) << head.text;
    return data;
  }
  uint32_t ok_u32(ZentClient& c, const PayloadWriter& w) {
    const Bytes data = ok(c, w);
    PayloadReader r(data, false);
    return r.u32();
  }
  // A request the server may not serve yet: false (and the connection
  // closed) when it closes without a reply.
  bool served(ZentClient& c, const PayloadWriter& w, Bytes* reply) {
    if (!c.send_frame(w.bytes())) return false;
    return c.recv_frame(reply) == 1;
  }
  WiredIds define_wired(ZentClient& c, const char* db_name, bool key_segment_row,
                        uint32_t key_nodeid = 0);
  // DBCREATE of every set of db_name (opened in mode 13 for it).
  void create_storage(ZentClient& c, const char* db_name) {
    DbmlStatus st;
    ASSERT_EQ(c.dbopen(db_name, "", 13, &st), 0);
    PayloadWriter create = testsupport::dbml_writer(6, 11);
    create.u16(static_cast<uint16_t>(st.words[9])).u8(1).align(4).obj({});
    ASSERT_EQ(dbml(c, create).words[0], 0);
  }
  // DBPUT of rec (every item, "@") into set of the open database db.
  int32_t put(ZentClient& c, uint16_t db, uint16_t set, const std::string& rec) {
    PayloadWriter w = testsupport::dbml_writer(8, 6);
    w.u16(db).u16(set).u8(1).str("@").align(4).u32(static_cast<uint32_t>(rec.size())).raw(rec);
    return dbml(c, w).words[0];
  }
};

PayloadWriter sc(uint16_t type) { return syscat_writer(40, type); }

// Defines database name over the wire in one transaction, as a client
// does: items CUST-NO, NAME, ORDER-NO and AMOUNT; the master CUSTOMER keyed
// by CUST-NO (its key index row alone, or with a segment row when
// key_segment_row: clients send either); the detail ORDERS with a path to
// it and the indexes ORDER-IX on ORDER-NO and AMOUNT-IX on AMOUNT; a group "clerks" holding alice with
// read access beside the dba group's full access. key_nodeid: the tree the
// master key index row names (0: none until DBCREATE).
WiredIds SyscatServer::define_wired(ZentClient& c, const char* db_name, bool key_segment_row,
                                    uint32_t key_nodeid) {
  WiredIds ids;
  PayloadWriter b = dbml_writer(2, 15);  // BEGIN
  b.u8(1).u8(0).u32(1).str("define");
  EXPECT_EQ(dbml(c, b).words[0], 0);
  PayloadWriter ad = sc(ADD_DB);
  ad.u32(0).str(db_name).u32(0);
  ids.dbid = ok_u32(c, ad);
  PayloadWriter od = sc(OPEN_DB_BY_NAME);
  od.str(db_name).u32(0).u32(0);
  const Bytes hd = ok(c, od);
  const uint16_t h = PayloadReader(hd, false).u16();

  auto column = [&](const char* name, uint8_t type, uint32_t size) {
    PayloadWriter w = sc(ADD_COLUMN);
    w.u16(h).u32(0).u32(0).str(name).u8(type).u32(size).u32(1).u32(0).u32(0);
    return ok_u32(c, w);
  };
  const uint32_t cust_no = ids.cust_no = column("CUST-NO", 1, 8);
  const uint32_t name = ids.name = column("NAME", 1, 20);
  const uint32_t order_no = column("ORDER-NO", 7, 4);
  const uint32_t amount = ids.amount = column("AMOUNT", 11, 8);
  auto table = [&](const char* tname, uint32_t flags, uint16_t ncols, uint16_t nidx) {
    PayloadWriter w = sc(ADD_TABLE);
    w.u16(h).u32(0).u32(1).str(tname).u32(1).u32(flags).u16(ncols).u16(1).u16(nidx).u32(0);
    return ok_u32(c, w);
  };
  ids.customer = table("CUSTOMER", 1, 2, 0);
  ids.orders = table("ORDERS", 0, 3, 2);
  auto tablecolumn = [&](uint32_t t, uint32_t col, uint32_t idx) {
    PayloadWriter w = sc(ADD_TABLECOLUMN);
    w.u16(h).u32(t).u32(col).u32(idx);
    ok(c, w);
  };
  tablecolumn(ids.customer, cust_no, 1);
  tablecolumn(ids.customer, name, 2);
  tablecolumn(ids.orders, order_no, 1);
  tablecolumn(ids.orders, cust_no, 2);
  tablecolumn(ids.orders, amount, 3);
  auto segment = [&](uint32_t idxid, uint32_t col) {
    PayloadWriter as = sc(ADD_INDEXSEG);
    as.u16(h).u32(idxid).u8(0).u32(col).u32(1).u32(0);
    ok(c, as);
  };
  PayloadWriter ai = sc(ADD_INDEX);
  ai.u16(h).u32(0).u32(ids.customer).str("CUST-KEY").u32(1).u32(4).u8(1).u32(key_nodeid);
  const uint32_t key = ok_u32(c, ai);
  if (key_segment_row) segment(key, cust_no);
  PayloadWriter ii = sc(ADD_INDEX);
  ii.u16(h).u32(0).u32(0).str("ORDER-IX").u32(1).u32(0).u8(1).u32(0);
  const uint32_t order_ix = ids.order_ix = ok_u32(c, ii);
  segment(order_ix, order_no);
  PayloadWriter ia = sc(ADD_INDEX);
  ia.u16(h).u32(0).u32(0).str("AMOUNT-IX").u32(1).u32(0).u8(1).u32(0);
  const uint32_t amount_ix = ok_u32(c, ia);
  segment(amount_ix, amount);
  for (uint32_t ix : {order_ix, amount_ix}) {
    PayloadWriter ti = sc(ADD_TABLEINDEX);
    ti.u16(h).u32(ids.orders).u32(ix);
    ok(c, ti);
  }
  // The detail's path first: its linked fields come from the master keyed
  // by CUST-NO; the master's path back comes from it.
  PayloadWriter p1 = sc(ADD_TABLEPATH);
  p1.u16(h).u32(ids.orders).u32(1).u32(cust_no).u32(0);
  ok(c, p1);
  PayloadWriter p2 = sc(ADD_TABLEPATH);
  p2.u16(h).u32(ids.customer).u32(1).u32(cust_no).u32(0);
  ok(c, p2);
  PayloadWriter gu = sc(GET_USER_BY_NAME);
  gu.str("alice");
  const uint32_t alice = PayloadReader(ok(c, gu), false).u32();
  PayloadWriter ag = sc(ADD_GROUP);
  ag.u16(h).u32(0).str("clerks").u32(0);
  ids.clerks = ok_u32(c, ag);
  PayloadWriter am = sc(ADD_MEMBER);
  am.u16(h).u32(alice).u32(ids.clerks);
  ok(c, am);
  for (uint32_t gid : {1u, ids.clerks}) {
    for (uint32_t t : {ids.customer, ids.orders}) {
      PayloadWriter ap = sc(ADD_PRIVILEGE);
      ap.u16(h).u32(gid).u32(t).u32(gid == 1 ? 7 : 1);
      ok(c, ap);
    }
  }
  PayloadWriter cd = sc(CLOSE_DB);
  cd.u16(h);
  ok(c, cd);
  PayloadWriter pc = dbml_writer(3, 17);  // PRE-COMMIT
  pc.u8(1).u8(1);
  EXPECT_EQ(dbml(c, pc).words[0], 0);
  PayloadWriter fc = dbml_writer(3, 18);  // FINAL-COMMIT
  EXPECT_EQ(dbml(c, fc).words[0], 0);
  return ids;
}

TEST_F(SyscatServer, FirstDatabaseDefinedOverTheWire) {
  ZentClient c;
  connect(c);
  const WiredIds ids = define_wired(c, "wired", true);
  const uint32_t dbid = ids.dbid;
  const uint32_t orders = ids.orders;
  ASSERT_NE(dbid, 0u);

  // The schema builds from what came over the wire.
  auto open13 = [&](ZentClient& cl) {
    PayloadWriter o = dbml_writer(4, 1);
    o.str("wired").str("").u8(13);
    const DbmlStatus st = dbml(cl, o);
    EXPECT_EQ(st.words[0], 0);
    return static_cast<uint16_t>(st.words[9]);
  };
  uint16_t db = open13(c);
  ASSERT_NE(db, 0);
  PayloadWriter close = dbml_writer(5, 2);
  close.u16(db).u8(1).u16(0);
  EXPECT_EQ(dbml(c, close).words[0], 0);
  c.close();

  // A restart keeps it: the database, its tables, and a schema that builds.
  stop();
  start();
  ZentClient d;
  connect(d);
  PayloadWriter gd = sc(GET_DB_BY_NAME);
  gd.str("wired").u32(0).u32(0);
  EXPECT_EQ(PayloadReader(ok(d, gd), false).u32(), dbid);
  PayloadWriter od2 = sc(OPEN_DB_BY_NAME);
  od2.str("wired").u32(0).u32(0);
  const uint16_t h2 = PayloadReader(ok(d, od2), false).u16();
  PayloadWriter gt = sc(GET_TABLE_BY_ID);
  gt.u16(h2).u32(orders);
  {
    const Bytes t = ok(d, gt);
    PayloadReader r(t, false);
    EXPECT_EQ(r.u32(), orders);
    r.u32();
    EXPECT_EQ(r.str(), "ORDERS");
  }
  db = open13(d);
  ASSERT_NE(db, 0);

  // Storage, a record and its read, where the server serves them.
  PayloadWriter create = dbml_writer(6, 11);
  create.u16(db).u8(1).align(4).obj({});
  Bytes reply;
  if (!served(d, create, &reply)) GTEST_SKIP() << "DBCREATE is not served by this server yet";
  {
    PayloadReader r(reply, false);
    DbmlStatus st;
    ASSERT_TRUE(testsupport::read_dbml_status(r, &st));
    ASSERT_EQ(st.words[0], 0);
  }
  PayloadWriter o1 = dbml_writer(7, 1);
  o1.str("wired").str("").u8(1);
  const DbmlStatus opened = dbml(d, o1);
  ASSERT_EQ(opened.words[0], 0);
  db = static_cast<uint16_t>(opened.words[9]);
  std::string rec = "C0000001Ada Lovelace        ";
  ASSERT_EQ(rec.size(), 28u);
  PayloadWriter put = dbml_writer(8, 6);
  put.u16(db).u16(1).u8(1).str("@").align(4).u32(static_cast<uint32_t>(rec.size())).raw(rec);
  if (!served(d, put, &reply)) GTEST_SKIP() << "DBPUT is not served by this server yet";
  {
    PayloadReader r(reply, false);
    DbmlStatus st;
    ASSERT_TRUE(testsupport::read_dbml_status(r, &st));
    ASSERT_EQ(st.words[0], 0);
  }
  auto get = [&](ZentClient& cl, uint16_t dbid2, Bytes* out) {
    PayloadWriter g = dbml_writer(9, 8);
    g.u16(dbid2).u16(1).u8(7).str("@").u32(28).align(4).obj(Bytes(rec.begin(), rec.begin() + 8));
    return served(cl, g, out);
  };
  if (!get(d, db, &reply)) GTEST_SKIP() << "DBGET is not served by this server yet";
  const std::string got(reply.begin(), reply.end());
  EXPECT_NE(got.find("Ada Lovelace"), std::string::npos);
  d.close();
  stop();
  start();
  ZentClient e;
  connect(e);
  PayloadWriter o2 = dbml_writer(7, 1);
  o2.str("wired").str("").u8(1);
  const DbmlStatus again = dbml(e, o2);
  ASSERT_EQ(again.words[0], 0);
  ASSERT_TRUE(get(e, static_cast<uint16_t>(again.words[9]), &reply));
  EXPECT_NE(std::string(reply.begin(), reply.end()).find("Ada Lovelace"), std::string::npos);
}

// Everything a client reads of the database define_wired made, as user:
// each set serially, each customer by key with its chain of orders, each
// order through ORDER-IX. Only the open's status when it fails.
std::vector<std::string> read_wired(ZentClient& c, const std::string& db_name) {
  std::vector<std::string> out;
  DbmlStatus st;
  const int32_t opened = c.dbopen(db_name, "", 1, &st);
  if (opened != 0) return {"open " + std::to_string(opened)};
  const uint16_t db = static_cast<uint16_t>(st.words[9]);
  const uint32_t rec_len[] = {0, 28, 20};
  Bytes data;
  std::vector<Bytes> customers, orders;
  for (uint16_t set : {1, 2})
    while (c.dbget(db, set, 2, rec_len[set], {}, &st, &data) == 0) {
      out.push_back(std::to_string(set) + ":" + std::string(data.begin(), data.end()));
      (set == 1 ? customers : orders).push_back(data);
    }
  // DBFIND on item (1: the path by CUST-NO, 5: ORDER-IX), then the chain.
  auto chain = [&](uint16_t item, const Bytes& arg) {
    PayloadWriter f = dbml_writer(21, 7);
    f.u16(db).u16(2).u8(1).u16(item).align(4).obj(arg);
    const int32_t found = c.dbml(f.bytes(), &st);
    out.push_back("find " + std::to_string(found) + " " + std::to_string(st.words[5]));
    while (c.dbget(db, 2, 5, 20, {}, &st, &data) == 0)
      out.push_back(" " + std::string(data.begin(), data.end()));
  };
  for (const Bytes& cust : customers) {
    const Bytes key(cust.begin(), cust.begin() + 8);
    const int32_t got = c.dbget(db, 1, 7, 28, key, &st, &data);
    out.push_back("key " + std::to_string(got) + " " + std::string(data.begin(), data.end()));
    chain(1, key);
  }
  // An index argument is counted: u32 length, then the key's bytes.
  for (const Bytes& order : orders) {
    Bytes arg = {4, 0, 0, 0};
    arg.insert(arg.end(), order.begin(), order.begin() + 4);
    chain(5, arg);
  }
  c.dbclose(db, 1, 0, &st);
  return out;
}

// A database defined only over the wire (its master key index without a
// segment row, as clients send it), stored, restored under a new name,
// then purged and restored under its own name: every restore reads back
// what was stored, its group and privileges included.
TEST_F(SyscatServer, WireDefinedDatabaseStoresAndRestoresUnderANewAndItsOwnName) {
  ZentClient c;
  connect(c);
  const WiredIds ids = define_wired(c, "wired", false);
  ASSERT_NE(ids.dbid, 0u);
  ASSERT_NO_FATAL_FAILURE(create_storage(c, "wired"));
  DbmlStatus st;
  ASSERT_EQ(c.dbopen("wired", "", 1, &st), 0);
  const uint16_t db = static_cast<uint16_t>(st.words[9]);
  for (int i = 1; i <= 3; ++i) {
    const std::string cust = "C000000" + std::to_string(i);
    ASSERT_EQ(put(c, db, 1, cust + "Customer " + std::to_string(i) + std::string(10, ' ')), 0);
    for (int k = 0; k < i; ++k) {
      std::string order(20, '\0');
      const int32_t no = 100 * i + k;
      const double amount = -1.5 * no;
      memcpy(&order[0], &no, 4);
      memcpy(&order[4], cust.data(), 8);
      memcpy(&order[12], &amount, 8);
      ASSERT_EQ(put(c, db, 2, order), 0);
    }
  }
  EXPECT_EQ(c.dbclose(db, 1, 0, &st), 0);
  const std::vector<std::string> stored = read_wired(c, "wired");
  ASSERT_EQ(stored.size(), 9u + 3u + 9u + 12u) << "sets, keys, chains, index:\n"
                                               << testing::PrintToString(stored);

  ZentClient a;
  testsupport::StartupReply reply;
  ASSERT_TRUE(connect_client(a, &reply));
  ASSERT_EQ(a.logon(reply.challenge, "alice", "secret"), 0);
  EXPECT_EQ(read_wired(a, "wired"), stored);

  MgmtReply r;
  ASSERT_TRUE(c.mgmt({"dbstore", "wired", "ARCH/w.zar"}, &r));
  ASSERT_EQ(r.code, 0u) << r.text;
  ASSERT_TRUE(c.mgmt({"dbrestore", "ARCH/w.zar", "wired2"}, &r));
  EXPECT_EQ(r.text, "Database \"wired2\" has been restored from \"ARCH/w.zar\".\n");
  EXPECT_EQ(read_wired(c, "wired2"), stored);

  // Purge the original whole (mode 2: its catalog too), then restore it.
  ASSERT_EQ(c.dbopen("wired", "", 13, &st), 0);
  PayloadWriter purge = dbml_writer(9, 13);
  purge.u16(static_cast<uint16_t>(st.words[9])).u8(2).align(4).obj({});
  ASSERT_EQ(dbml(c, purge).words[0], 0);
  EXPECT_NE(c.dbopen("wired", "", 1, &st), 0);
  ASSERT_TRUE(c.mgmt({"dbrestore", "ARCH/w.zar", "wired"}, &r));
  EXPECT_EQ(r.text, "Database \"wired\" has been restored from \"ARCH/w.zar\".\n");
  EXPECT_EQ(read_wired(c, "wired"), stored);

  // The groups and their privileges came along; members other than the
  // first two users did not (users differ between servers): alice, a
  // member of clerks, is no longer let in.
  for (const char* name : {"wired", "wired2"}) {
    PayloadWriter od = sc(OPEN_DB_BY_NAME);
    od.str(name).u32(0).u32(0);
    const uint16_t h = PayloadReader(ok(c, od), false).u16();
    for (uint32_t t : {ids.customer, ids.orders}) {
      PayloadWriter gp = sc(GET_TABLE_PRIVILEGE);
      gp.u16(h).u32(t).u32(ids.clerks);
      const Bytes priv = ok(c, gp);
      PayloadReader pr(priv, false);
      EXPECT_EQ(pr.u32(), ids.clerks);
      EXPECT_EQ(pr.u32(), t);
      EXPECT_EQ(pr.u32(), 1u) << name;
    }
    PayloadWriter cd = sc(CLOSE_DB);
    cd.u16(h);
    ok(c, cd);
    EXPECT_EQ(read_wired(a, name), std::vector<std::string>{"open -1"});
  }
}

// Catalog rows a client with database-administration rights can add after
// the storage exists, that contradict the key definition of a B-tree, and
// a master key index row that names a tree of another kind. The reopened
// database is refused with the reason in the log; the server keeps serving
// (these once stopped it on an assertion in DBFIND).
TEST_F(SyscatServer, CatalogRowsThatContradictATreeRefuseTheOpen) {
  struct Case {
    const char* db;
    uint16_t type;  // ADD_INDEXSEG or ADD_TABLECOLUMN
    const char* log;
  };
  const Case cases[] = {
      {"segamount", ADD_INDEXSEG, "Duplicate index segment. idxid = "},
      {"segcust8", ADD_INDEXSEG, "Duplicate index segment. idxid = "},
      {"segcust4", ADD_INDEXSEG, "Duplicate index segment. idxid = "},
      {"entryname", ADD_TABLECOLUMN, "Duplicate column index. tableid = "},
  };
  ZentClient c;
  connect(c);
  // The index tree of the first database named as a master key's.
  PayloadWriter go = sc(GET_OBJECT_BY_NAME);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.db);
    const WiredIds ids = define_wired(c, k.db, false);
    DbmlStatus st;
    ASSERT_NO_FATAL_FAILURE(create_storage(c, k.db));

    PayloadWriter b = dbml_writer(2, 15);  // BEGIN
    b.u8(1).u8(0).u32(1).str("change");
    ASSERT_EQ(dbml(c, b).words[0], 0);
    PayloadWriter od = sc(OPEN_DB_BY_NAME);
    od.str(k.db).u32(0).u32(0);
    const uint16_t h = PayloadReader(ok(c, od), false).u16();
    PayloadWriter row = sc(k.type);
    const std::string db = k.db;
    if (k.type == ADD_TABLECOLUMN)
      row.u16(h).u32(ids.customer).u32(ids.name).u32(1);
    else if (db == "segamount")
      row.u16(h).u32(ids.order_ix).u8(8).u32(ids.amount).u32(1).u32(0);
    else
      row.u16(h).u32(ids.order_ix).u8(db == "segcust8" ? 8 : 4).u32(ids.cust_no).u32(1).u32(0);
    ok(c, row);
    PayloadWriter cd = sc(CLOSE_DB);
    cd.u16(h);
    ok(c, cd);
    PayloadWriter pc = dbml_writer(3, 17);  // PRE-COMMIT
    pc.u8(1).u8(1);
    ASSERT_EQ(dbml(c, pc).words[0], 0);
    ASSERT_EQ(dbml(c, dbml_writer(3, 18)).words[0], 0);  // FINAL-COMMIT

    const int32_t opened = c.dbopen(k.db, "", 1, &st);
    EXPECT_EQ(opened, -1);
    if (opened == 0) {
      // What once stopped the server: reads through the changed keys.
      const uint16_t dbid = static_cast<uint16_t>(st.words[9]);
      PayloadWriter f = dbml_writer(21, 7);
      f.u16(dbid).u16(2).u8(1).u16(5).align(4).obj({4, 0, 0, 0, 1, 0, 0, 0});
      c.dbml(f.bytes(), &st);
      c.dbget(dbid, 1, 7, 28, {'C', '1', ' ', ' ', ' ', ' ', ' ', ' '}, &st);
      c.dbclose(dbid, 1, 0, &st);
    }
    ASSERT_TRUE(c.noop(7)) << "the server stopped";
  }
  go.str("ORDERS.ORDER-IX");
  const uint32_t order_ix_tree = PayloadReader(ok(c, go), false).u32();
  ASSERT_NE(order_ix_tree, 0u);
  define_wired(c, "borrowed", false, order_ix_tree);
  DbmlStatus st;
  EXPECT_EQ(c.dbopen("borrowed", "", 13, &st), -1);
  ASSERT_TRUE(c.noop(8)) << "the server stopped";
  stop();
  for (const Case& k : cases) EXPECT_NE(log_.find(k.log), std::string::npos) << k.db;
  EXPECT_NE(log_.find("Index does not match its key definition. tableid = "), std::string::npos);
}

// Keys -0.0 and 0.0 in one index of 'L' keys: they compare equal, but a
// key whose bytes differ from the argument's ends the range (only collated
// text is stepped over), for the count, the test and the chained reads.
TEST_F(SyscatServer, NegativeAndPositiveZeroKeysEndEachOthersRange) {
  ZentClient c;
  connect(c);
  define_wired(c, "zeros", false);
  ASSERT_NO_FATAL_FAILURE(create_storage(c, "zeros"));
  DbmlStatus st;
  ASSERT_EQ(c.dbopen("zeros", "", 1, &st), 0);
  const uint16_t db = static_cast<uint16_t>(st.words[9]);
  ASSERT_EQ(put(c, db, 1, "C0000001" + std::string(20, ' ')), 0);
  // Records 1 to 3, in this order in AMOUNT-IX: -0.0, 0.0, -0.0.
  for (const double amount : {-0.0, 0.0, -0.0}) {
    std::string order(20, '\0');
    memcpy(&order[4], "C0000001", 8);
    memcpy(&order[12], &amount, 8);
    ASSERT_EQ(put(c, db, 2, order), 0);
  }
  auto arg = [](double v) {
    Bytes a = {8, 0, 0, 0};
    a.resize(12);
    memcpy(&a[4], &v, 8);
    return a;
  };
  // Then the chained reads forward: the record numbers, then the code.
  struct Case {
    const char* what;
    double value;
    uint8_t mode;
    int32_t code;
    int32_t count;      // mode 1: word 5
    const char* reads;  // DBGET mode 5 after it
  };
  // clang-format off
  const Case cases[] = {
      {"count -0.0", -0.0, 1, 0, 1, "1/15"},
      {"count 0.0", 0.0, 1, 17, 0, ""},
      {"after -0.0", -0.0, 3, 0, 0, ""},
      {"after 0.0", 0.0, 3, 17, 0, ""},
      {"before -0.0", -0.0, 2, 0, 0, "1/15"},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PayloadWriter f = dbml_writer(21, 7);
    f.u16(db).u16(2).u8(k.mode).u16(6).align(4).obj(arg(k.value));
    EXPECT_EQ(c.dbml(f.bytes(), &st), k.code);
    if (k.code != 0) continue;
    if (k.mode == 1) {
      EXPECT_EQ(st.words[5], k.count);
    }
    if (*k.reads == '\0') continue;
    std::string reads;
    Bytes data;
    int32_t code = 0;
    for (int i = 0; i < 5 && (code = c.dbget(db, 2, 5, 20, {}, &st, &data)) == 0; ++i)
      reads += std::to_string(st.words[3]);
    EXPECT_EQ(reads + "/" + std::to_string(code), k.reads);
  }
}

}  // namespace
