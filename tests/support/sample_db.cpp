// sample_db.cpp - the sample database of sample_db.h.
#include "support/sample_db.h"

#include <nettle/md5.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/idb_key.h"
#include "access/schema_cache.h"
#include "index/btree.h"
#include "storage/disk_bytes.h"
#include "storage/fixrec.h"
#include "storage/node.h"
#include "storage/tlog.h"

namespace testsupport {

namespace {

// Casts away const so that string literals can fill the catalog structs' non-const name fields.
char* s(const char* text) { return const_cast<char*>(text); }

// The catalog assigns the column id during the add, so it is read back from c only after
// SysCat_add_column succeeds. size is the column's byte length, e.g. 8 for CUST-NO and 20 for
// NAME.
int column(SysCat_DB_CATALOG* cat, const char* name, uint32_t coltype, uint32_t size,
           uint32_t* id) {
  SysCat_COLUMN c{0, 0, s(name), coltype, size, 1, 0, 0};
  if (SysCat_add_column(cat, &c, nullptr) != 0) return -1;
  *id = c.colid;
  return 0;
}

// The flags pick the set kind shown in sample_db.h: 1 for a master (CUSTOMER, or REGIONS when
// manual), 2 for the automatic REGIONS and 0 for the ORDERS detail. For ORDERS, the counts 6, 2
// and 1 match its six columns, two paths and one table index added below. nodeid names the record
// file, 0 when there is none.
int table(SysCat_DB_CATALOG* cat, const char* name, uint32_t flags, uint32_t ncols, uint32_t npath,
          uint32_t nidx, uint32_t* id, uint32_t nodeid = 0) {
  SysCat_TABLE t{0, 1, s(name), 1, flags, ncols, npath, nidx, nodeid};
  if (SysCat_add_table(cat, &t, nullptr) != 0) return -1;
  *id = t.tableid;
  return 0;
}

// Column positions start at 1 and follow the vector's order, so cols must list the columns in
// record order. The loop stops at the first failed add.
int columns_of(SysCat_DB_CATALOG* cat, uint32_t tableid, const std::vector<uint32_t>& cols) {
  for (size_t i = 0; i < cols.size(); ++i) {
    SysCat_TABLECOLUMN tc{tableid, cols[i], static_cast<uint32_t>(i + 1), 0};
    if (SysCat_add_tablecolumn(cat, &tc, nullptr) != 0) return -1;
  }
  return 0;
}

// Returns 0 both when no tree was asked for and when btree_Create fails.
uint32_t new_btree(bool btrees, const btree_KEYDEF* keydef) {
  if (!btrees) return 0;
  uint32_t id = 0;
  return btree_Create(0, keydef, &id) != nullptr ? id : 0;
}

// media_len is the whole media record: for ORDERS, 30 user bytes, 2 pad bytes, the index word and
// two {next, prev} pairs give 52.
uint32_t new_file(bool stored, uint32_t media_len) {
  if (!stored) return 0;
  Node* f = FixRec_Create(media_len, 0);
  return f != nullptr ? f->node.node_id : 0;
}

// The access layer's key definitions: typed parts {offset in the media
// record, length, key type}.
btree_KEYDEF keydef(std::initializer_list<btree_KEYPART> parts) {
  // k_len sums the part lengths: ORD-IX's three 4-byte parts give 12.
  btree_KEYDEF k;
  k.k_flags = IDB_KTYPED;
  for (const btree_KEYPART& p : parts) {
    k.k_part[k.k_nparts++] = p;
    k.k_len += p.kp_leng;
  }
  return k;
}

// ORD-IX is added with table 0 and node 0; write_db ties it to ORDERS, its collation and its tree
// afterwards through a table-index entry.
int index(SysCat_DB_CATALOG* cat, const char* name, uint32_t tableid, uint32_t flags, uint32_t nseg,
          uint32_t nodeid, uint32_t* id) {
  SysCat_INDEX x{0, tableid, s(name), 1, flags, nseg, nodeid};
  if (SysCat_add_index(cat, &x, nullptr) != 0) return -1;
  *id = x.idxid;
  return 0;
}

// idx is the segment's 1-based position in the index.
int seg(SysCat_DB_CATALOG* cat, uint32_t idxid, uint32_t idx, uint32_t colid) {
  SysCat_INDEXSEG sg{idxid, idx, colid, 0, 0};
  return SysCat_add_indexseg(cat, &sg, nullptr);
}

// Each link is written from both sides: ORDERS path 1 to CUSTOMER path 1, and CUSTOMER path 1 back
// to ORDERS path 1. sortcol orders the chain, and 0 leaves it unsorted.
int path(SysCat_DB_CATALOG* cat, uint32_t tableid, uint32_t idx, uint32_t colid, uint32_t linked,
         uint32_t linkedidx, uint32_t linkedcol, uint32_t sortcol) {
  SysCat_TABLEPATH p{tableid, idx, colid, linked, linkedidx, linkedcol, sortcol};
  return SysCat_add_tablepath(cat, &p, nullptr);
}

}  // namespace

// Looks the name up first so that repeated calls reuse one collation instead of adding a second
// one with the same name; the looked-up row is released with free.
int sample_collation(uint32_t* id) {
  if (SysCat_COLLATE* have = SysCat_get_collate_by_name("sample.iso88591", nullptr)) {
    *id = have->id;
    free(have);
    return 0;
  }
  // Each byte value sorts as itself, folded to upper case.
  std::vector<uint8_t> blob(4 + 512);
  // The blob is a 4-byte length of 512, then 256 pairs {1, weight}. A lower-case letter weighs its
  // upper-case one, so 'e' (0x65) weighs 'E' (0x45) and "east" collates equal to "EAST".
  const uint32_t len = 512;
  memcpy(blob.data(), &len, 4);
  for (int b = 0; b < 256; ++b) {
    blob[4 + 2 * b] = 1;
    blob[4 + 2 * b + 1] = static_cast<uint8_t>(b >= 'a' && b <= 'z' ? b - 32 : b);
  }
  SysCat_COLLATE c{0, s("sample.iso88591"), 0, 0, 0, blob.data()};
  if (SysCat_add_collate(&c, nullptr) != 0) return -1;
  *id = c.id;
  return 0;
}

namespace {

// Trees and files are made before the catalog rows, because the table and index rows take their
// node ids. The && chain stops at the first failing add, and out is written only when every step
// succeeded.
int write_db(const char* name, bool btrees, bool stored, SampleDb* out,
             bool manual_regions = false) {
  SampleDb d;
  if (sample_collation(&d.coll_id) != 0) return -1;
  SysCat_DB db{0, s(name), 0, 0};
  if (add_db(&db, 1, nullptr) != 0) return -1;
  d.dbid = db.dbid;
  SysCat_DB_CATALOG* cat = SysCat_db_open(&db);
  if (cat == nullptr) return -1;
  // The trees get the key definitions DBCREATE gives them: an open
  // refuses a tree whose key the schema contradicts.
  const btree_KEYDEF cust = keydef({{0, 8, IDB_KT_CHAR}});
  const btree_KEYDEF region = keydef({{0, 4, IDB_KT_CHAR}});
  // The third part, at offset 32, is the index word, which lies past the two catalog segments and
  // tells apart keys whose REGION and ORDER-NO compare equal.
  const btree_KEYDEF ord =
      keydef({{12, 4, IDB_KT_CHAR}, {0, 4, IDB_KT_INT32}, {32, 4, IDB_KT_INT32}});
  // A stored sample always gets its trees, even when btrees is false.
  d.cust_key_node = new_btree(btrees || stored, &cust);
  d.region_key_node = new_btree(btrees || stored, &region);
  d.ord_ix_node = new_btree(btrees || stored, &ord);
  // Without stored, the three file ids stay 0.
  d.customer_node = new_file(stored, 40);
  d.regions_node = new_file(stored, 16);
  d.orders_node = new_file(stored, 52);
  const bool ok =
      column(cat, "CUST-NO", 1, 8, &d.cust_no) == 0 && column(cat, "NAME", 1, 20, &d.name) == 0 &&
      column(cat, "REGION", 2, 4, &d.region) == 0 &&
      column(cat, "ORDER-NO", 7, 4, &d.order_no) == 0 &&
      column(cat, "ORDER-DATE", 7, 4, &d.order_date) == 0 &&
      column(cat, "AMOUNT", 11, 8, &d.amount) == 0 && column(cat, "QTY", 5, 2, &d.qty) == 0 &&
      table(cat, "CUSTOMER", 1, 2, 1, 0, &d.customer, d.customer_node) == 0 &&
      table(cat, "REGIONS", manual_regions ? 1 : 2, 1, 1, 0, &d.regions, d.regions_node) == 0 &&
      table(cat, "ORDERS", 0, 6, 2, 1, &d.orders, d.orders_node) == 0 &&
      columns_of(cat, d.customer, {d.cust_no, d.name}) == 0 &&
      columns_of(cat, d.regions, {d.region}) == 0 &&
      columns_of(cat, d.orders, {d.order_no, d.cust_no, d.region, d.order_date, d.amount, d.qty}) ==
          0 &&
      index(cat, "CUST-KEY", d.customer, 4, 1, d.cust_key_node, &d.cust_key) == 0 &&
      seg(cat, d.cust_key, 1, d.cust_no) == 0 &&
      index(cat, "REGION-KEY", d.regions, 4, 1, d.region_key_node, &d.region_key) == 0 &&
      seg(cat, d.region_key, 1, d.region) == 0 &&
      index(cat, "ORD-IX", 0, 0, 2, 0, &d.ord_ix) == 0 && seg(cat, d.ord_ix, 1, d.region) == 0 &&
      seg(cat, d.ord_ix, 2, d.order_no) == 0 &&
      path(cat, d.orders, 1, d.cust_no, d.customer, 1, d.cust_no, d.order_date) == 0 &&
      path(cat, d.orders, 2, d.region, d.regions, 1, d.region, 0) == 0 &&
      path(cat, d.customer, 1, d.cust_no, d.orders, 1, d.cust_no, 0) == 0 &&
      path(cat, d.regions, 1, d.region, d.orders, 2, d.region, 0) == 0;
  int rc = ok ? 0 : -1;
  // The table index is added only after its index, segments and table exist, binding ORD-IX to
  // ORDERS with the collation and tree.
  if (ok) {
    SysCat_TABLEINDEX ti{d.orders, d.ord_ix, d.coll_id, d.ord_ix_node};
    rc = SysCat_add_tableindex(cat, &ti, nullptr);
  }
  // The catalog is closed whether the adds succeeded or not.
  SysCat_db_close(cat);
  if (rc == 0 && out != nullptr) *out = d;
  return rc;
}

// Blank-fills n bytes, then copies at most n bytes of text with no terminator: "C001" in 8 bytes
// becomes "C001" plus four blanks, and a longer text is cut.
void put_text(uint8_t* to, const char* text, uint32_t n) {
  memset(to, ' ', n);
  memcpy(to, text, std::min<size_t>(strlen(text), n));
}

// The sample collation as the schema cache holds it: every byte one
// weight, its upper-case letter.
struct FoldCollation {
  uint8_t weights[256][2];
  idb_coll coll;
  // coll.map points into this object's own weights, so a copy of the object would still point at
  // the original's array.
  FoldCollation() {
    for (int b = 0; b < 256; ++b) {
      weights[b][0] = 1;
      weights[b][1] = static_cast<uint8_t>(b >= 'a' && b <= 'z' ? b - 32 : b);
      coll.map[b] = weights[b];
    }
  }
};

// Inserts {key built from media by the tree's key definition, recno}.
int put_key(Node* tree, btree_CTX* ctx, void* coll, const uint8_t* media, uint32_t recno) {
  btree_HANDLE* t = btree_OpenNode(tree, ctx, 0);
  if (t == nullptr) return -1;
  // The compare uses coll: the master keys pass nullptr, and ORD-IX passes the fold collation.
  btree_SetCompare(t, idb_bt_cmp, idb_bt_pfx, coll);
  const btree_KEYDEF* kd = btree_GetKeyDef(t);
  // 64 bytes is room for the longest key here, ORD-IX's 12.
  uint8_t key[64];
  const uint32_t n = idb_build_key(kd, key, sizeof key, media);
  uint8_t data[4];
  // The stored value is the record number as 4 little-endian bytes.
  le_put32(data, recno);
  btree_DBT k{key, n};
  btree_DBT v{data, 4};
  // R_NOOVERWRITE makes a key that is already there fail, so put_key returns -1 for a duplicate.
  const int rc = btree_Put(t, &k, &v, R_NOOVERWRITE);
  btree_CloseNode(t);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int write_sample_db(const char* name, bool btrees, SampleDb* out) {
  return write_db(name, btrees, false, out);
}

// The stored form always has B-trees.
int write_sample_db_stored(const char* name, SampleDb* out, bool manual_regions) {
  return write_db(name, true, true, out, manual_regions);
}

void encode_order(const SampleOrder& o, uint8_t* media) {
  // Zeroing first leaves pad bytes 30 and 31 at 0. The user fields are copied in host order, while
  // the index word and links go through le_put32.
  memset(media, 0, 52);
  memcpy(media + 0, &o.order_no, 4);
  put_text(media + 4, o.cust_no, 8);
  put_text(media + 12, o.region, 4);
  memcpy(media + 16, &o.order_date, 4);
  memcpy(media + 20, &o.amount, 8);
  memcpy(media + 28, &o.qty, 2);
  // bytes 30 and 31 pad the user record to a multiple of 4
  le_put32(media + 32, o.index_word);
  le_put32(media + 36, o.cust_next);
  le_put32(media + 40, o.cust_prev);
  le_put32(media + 44, o.region_next);
  le_put32(media + 48, o.region_prev);
}

// media must hold rec_len + 12 bytes: 28 + 12 = 40 for CUSTOMER and 4 + 12 = 16 for REGIONS, which
// are the files' media lengths.
void encode_master(const char* user, uint32_t rec_len, uint32_t count, uint32_t first,
                   uint32_t last, uint8_t* media) {
  put_text(media, user, rec_len);
  le_put32(media + rec_len, count);
  le_put32(media + rec_len + 4, first);
  le_put32(media + rec_len + 8, last);
}

int add_sample_records(const SampleDb& d) {
  Node* customer = Node_Find(d.customer_node);
  Node* regions = Node_Find(d.regions_node);
  Node* orders = Node_Find(d.orders_node);
  Node* cust_key = Node_Find(d.cust_key_node);
  Node* region_key = Node_Find(d.region_key_node);
  Node* ord_ix = Node_Find(d.ord_ix_node);
  if (!customer || !regions || !orders || !cust_key || !region_key || !ord_ix) return -1;
  Node* files[] = {customer, regions, orders};
  // opened counts the files that opened, so that exactly those are closed at the end. The log is
  // made only when all three opened.
  int opened = 0;
  for (Node* f : files) {
    if (Node_Open(f) != 0) break;
    ++opened;
  }
  Node* tx = opened == 3 ? Tlog_Create() : nullptr;
  btree_CTX ctx{};
  ctx.tx_node = tx;
  FoldCollation fold;
  int rc = tx != nullptr && Tlog_Begin(tx, "sample", 1) == 0 ? 0 : -1;
  // Each put must get back the record number want, because the hand-written chain links below name
  // records by number; a different number sets rc to -1. Every step runs only while rc is 0.
  auto put = [&](Node* file, const uint8_t* media, uint32_t want) {
    uint32_t recno = 0;
    if (rc == 0 && (FixRec_Put(file, &recno, media, nullptr, tx) != 0 || recno != want)) rc = -1;
  };
  uint8_t m[52];
  struct Cust {
    const char* user;
    uint32_t count, first, last;
  };
  // {count, first, last} of each customer's ORDER-DATE-sorted chain. C001 owns orders 1, 2 and 4,
  // which sort 2, 1, 4: count 3, first 2, last 4.
  const Cust custs[] = {{"C001    Ada Fischer", 3, 2, 4},
                        {"C002    Bo Lindqvist", 2, 5, 3},
                        {"C003    Cy Okafor", 0, 0, 0}};
  for (uint32_t i = 0; i < 3; ++i) {
    encode_master(custs[i].user, 28, custs[i].count, custs[i].first, custs[i].last, m);
    put(customer, m, i + 1);
    if (rc == 0) rc = put_key(cust_key, &ctx, nullptr, m, i + 1);
  }
  struct Region {
    const char* user;
    uint32_t count, first, last;
  };
  // The master keys use no collation, so "east" is a key of its own beside "EAST".
  const Region regs[] = {{"EAST", 2, 1, 3}, {"WEST", 2, 2, 5}, {"east", 1, 4, 4}};
  for (uint32_t i = 0; i < 3; ++i) {
    encode_master(regs[i].user, 4, regs[i].count, regs[i].first, regs[i].last, m);
    put(regions, m, i + 1);
    if (rc == 0) rc = put_key(region_key, &ctx, nullptr, m, i + 1);
  }
  // The fields after qty are the index word (0 here, replaced below), then cust next/prev and
  // region next/prev. Order 1 has cust links {4, 2} because it sits between 2 and 4 in C001's
  // chain.
  const SampleOrder ords[] = {
      {101, "C001", "EAST", 20240105, 12.5, 1, 0, 4, 2, 3, 0},
      {102, "C001", "WEST", 20240101, 7.25, 2, 0, 1, 0, 5, 0},
      {103, "C002", "EAST", 20240203, 99.0, 3, 0, 0, 5, 0, 1},
      {104, "C001", "east", 20240110, 0.5, 4, 0, 0, 1, 0, 0},
      {105, "C002", "WEST", 20240201, 1e3, 5, 0, 3, 0, 0, 2},
  };
  for (uint32_t i = 0; i < 5 && rc == 0; ++i) {
    SampleOrder o = ords[i];
    // The index word comes from the file's counter just before each put.
    o.index_word = FixRec_NextCounter(orders);
    encode_order(o, m);
    put(orders, m, i + 1);
    if (rc == 0) rc = put_key(ord_ix, &ctx, &fold.coll, m, i + 1);
  }
  // On success both commit steps run. On any failure with a log open, including a failed commit,
  // the transaction is rolled back and rc becomes -1.
  if (rc == 0 && Tlog_Commit(tx) == 0)
    Tlog_FinalCommit(tx);
  else if (tx != nullptr)
    rc = -1, Tlog_Rollback(tx, Tlog_TxID(tx));
  if (tx != nullptr) Tlog_Destroy(tx);
  for (int i = 0; i < opened; ++i) Node_Close(files[i]);
  return rc;
}

namespace {

// Makes uid a member of a new group of database db_name that may read,
// write and erase tables.
int grant_sets(const char* db_name, const char* group, uint32_t uid,
               std::initializer_list<uint32_t> tables) {
  // The database row is needed only to open its catalog and is freed right after.
  SysCat_DB* db = SysCat_get_db_by_name(db_name, 0, 0, nullptr);
  if (db == nullptr) return -1;
  SysCat_DB_CATALOG* cat = SysCat_db_open(db);
  free(db);
  if (cat == nullptr) return -1;
  SysCat_GROUP grp{0, s(group), 0};
  int rc = SysCat_add_group(cat, &grp, nullptr);
  if (rc == 0) rc = SysCat_add_member(cat, uid, grp.gid, nullptr);
  for (uint32_t table : tables) {
    // 7 grants read, write and erase on each listed table.
    SysCat_PRIVILEGE p{grp.gid, table, 7};
    if (rc == 0) rc = SysCat_add_privilege(cat, &p, nullptr);
  }
  SysCat_db_close(cat);
  return rc;
}

}  // namespace

int grant_sample_sets(const char* db_name, const SampleDb& d, uint32_t uid) {
  return grant_sets(db_name, "admins", uid, {d.customer, d.regions, d.orders});
}

// Unlike write_db, this requires the key tree (acct_key_node != 0). Media 28 is the 16-byte
// account plus one {count, first, last}; media 108 is the 100-byte entry plus one {next, prev},
// with no index word.
int write_ledger_db(const char* name, LedgerDb* out) {
  LedgerDb d;
  SysCat_DB db{0, s(name), 0, 0};
  if (add_db(&db, 1, nullptr) != 0) return -1;
  d.dbid = db.dbid;
  SysCat_DB_CATALOG* cat = SysCat_db_open(&db);
  if (cat == nullptr) return -1;
  const btree_KEYDEF acct = keydef({{0, 4, IDB_KT_INT32}});
  d.acct_key_node = new_btree(true, &acct);
  d.accounts_node = new_file(true, 28);
  d.entries_node = new_file(true, 108);
  const bool ok = d.acct_key_node != 0 && column(cat, "ACCT-NO", 7, 4, &d.acct_no) == 0 &&
                  column(cat, "HOLDER", 1, 12, &d.holder) == 0 &&
                  column(cat, "ENTRY-NO", 7, 4, &d.entry_no) == 0 &&
                  column(cat, "MEMO", 1, 92, &d.memo) == 0 &&
                  table(cat, "ACCOUNTS", 1, 2, 1, 0, &d.accounts, d.accounts_node) == 0 &&
                  table(cat, "ENTRIES", 0, 3, 1, 0, &d.entries, d.entries_node) == 0 &&
                  columns_of(cat, d.accounts, {d.acct_no, d.holder}) == 0 &&
                  columns_of(cat, d.entries, {d.entry_no, d.acct_no, d.memo}) == 0 &&
                  index(cat, "ACCT-KEY", d.accounts, 4, 1, d.acct_key_node, &d.acct_key) == 0 &&
                  seg(cat, d.acct_key, 1, d.acct_no) == 0 &&
                  path(cat, d.entries, 1, d.acct_no, d.accounts, 1, d.acct_no, 0) == 0 &&
                  path(cat, d.accounts, 1, d.acct_no, d.entries, 1, d.acct_no, 0) == 0;
  SysCat_db_close(cat);
  if (!ok) return -1;
  if (out != nullptr) *out = d;
  return 0;
}

std::vector<uint8_t> ledger_entry(uint32_t n) {
  // ENTRY-NO n at 0, ACCT-NO 1 at 4, and MEMO blank-padded at 8: 4 + 4 + 92 = 100 bytes.
  std::vector<uint8_t> rec(100);
  le_put32(rec.data(), n);
  le_put32(rec.data() + 4, 1);
  put_text(rec.data() + 8, ("entry " + std::to_string(n)).c_str(), 92);
  return rec;
}

namespace {

constexpr uint32_t kLedgerBatch = 5000;

// Commits tx's batch when n ends one (or is the last, count), and begins
// the next after a checkpoint. 0 going on, 1 done, -1 the commit failed
// (tx still open), -2 a later failure.
int end_ledger_batch(Node* tx, uint32_t n, uint32_t count) {
  // With count 12000, commits happen at n = 5000, 10000 and 12000, and only the last returns 1.
  if (n % kLedgerBatch != 0 && n < count) return 0;
  if (Tlog_Commit(tx) != 0) return -1;
  Tlog_FinalCommit(tx);
  if (n >= count) return 1;
  // The checkpoint comes between a committed batch and the next Begin.
  if (Tlog_Checkpoint("ledger batch") != 0 || Tlog_Begin(tx, "ledger", 1) != 0) return -2;
  return 0;
}

}  // namespace

// Numbering starts at 2 because add_ledger_entries already wrote account 1. Each recno must equal
// n, so the accounts file must hold just that one account.
int add_ledger_accounts(const LedgerDb& d, uint32_t count) {
  Node* accounts = Node_Find(d.accounts_node);
  Node* acct_key = Node_Find(d.acct_key_node);
  if (!accounts || !acct_key || count < 2) return -1;
  if (Node_Open(accounts) != 0) return -1;
  Node* tx = Tlog_Create();
  int rc = tx != nullptr && Tlog_Begin(tx, "ledger", 1) == 0 ? 0 : -1;
  btree_CTX ctx{};
  ctx.tx_node = tx;
  for (uint32_t n = 2; rc == 0; ++n) {
    uint8_t m[28] = {};
    le_put32(m, n);
    put_text(m + 4, ("holder " + std::to_string(n)).c_str(), 12);
    uint32_t recno = 0;
    if (FixRec_Put(accounts, &recno, m, nullptr, tx) != 0 || recno != n ||
        put_key(acct_key, &ctx, nullptr, m, n) != 0) {
      rc = -1;
      break;
    }
    const int end = end_ledger_batch(tx, n, count);
    if (end == 1) break;
    // A -1 or -2 ends the loop. Only -1, whether from a failed put or a failed commit, leaves a
    // transaction open to roll back.
    if (end != 0) rc = end;
  }
  if (rc == -1 && tx != nullptr) Tlog_Rollback(tx, Tlog_TxID(tx));
  if (tx != nullptr) Tlog_Destroy(tx);
  Node_Close(accounts);
  return rc == 0 ? 0 : -1;
}

// The account's path entry is {count, first, last}: for count 3 it is {3, 1, 3}, and for count 0
// it is {0, 0, 0}. m is the 108-byte entry buffer, so the 28 account bytes written from it have
// zeros past the holder except for that entry.
int add_ledger_entries(const LedgerDb& d, uint32_t count) {
  Node* accounts = Node_Find(d.accounts_node);
  Node* entries = Node_Find(d.entries_node);
  Node* acct_key = Node_Find(d.acct_key_node);
  if (!accounts || !entries || !acct_key) return -1;
  if (Node_Open(accounts) != 0) return -1;
  if (Node_Open(entries) != 0) {
    Node_Close(accounts);
    return -1;
  }
  Node* tx = Tlog_Create();
  int rc = tx != nullptr && Tlog_Begin(tx, "ledger", 1) == 0 ? 0 : -1;
  // The account first, already heading the whole chain.
  uint8_t m[108] = {};
  le_put32(m, 1);
  put_text(m + 4, "first", 12);
  le_put32(m + 16, count);
  le_put32(m + 20, count > 0 ? 1 : 0);
  le_put32(m + 24, count);
  uint32_t recno = 0;
  if (rc == 0 && (FixRec_Put(accounts, &recno, m, nullptr, tx) != 0 || recno != 1)) rc = -1;
  btree_CTX ctx{};
  ctx.tx_node = tx;
  if (rc == 0) rc = put_key(acct_key, &ctx, nullptr, m, 1);
  // The loop runs at least once. With count 0, n = 1 writes nothing, and end_ledger_batch commits
  // the account's batch and returns 1.
  for (uint32_t n = 1; rc == 0; ++n) {
    if (n <= count) {
      const std::vector<uint8_t> rec = ledger_entry(n);
      memcpy(m, rec.data(), 100);
      // Entry n links forward to n + 1 (0 for the last) and back to n - 1 (0 for the first).
      le_put32(m + 100, n < count ? n + 1 : 0);
      le_put32(m + 104, n - 1);
      if (FixRec_Put(entries, &recno, m, nullptr, tx) != 0 || recno != n) rc = -1;
    }
    // A transaction per batch: the log never holds them all at once.
    if (rc == 0) {
      const int end = end_ledger_batch(tx, n, count);
      if (end == 1) break;
      // 0 keeps the loop going; -1 or -2 ends it.
      rc = end;
    }
  }
  if (rc == -1 && tx != nullptr) Tlog_Rollback(tx, Tlog_TxID(tx));
  if (tx != nullptr) Tlog_Destroy(tx);
  Node_Close(entries);
  Node_Close(accounts);
  return rc == 0 ? 0 : -1;
}

int grant_ledger_sets(const char* db_name, const LedgerDb& d, uint32_t uid) {
  return grant_sets(db_name, "members", uid, {d.accounts, d.entries});
}

namespace {

// A stored password: u32 length 16, then the MD5 digest.
std::vector<uint8_t> digest_block(const char* text) {
  std::vector<uint8_t> b(4 + MD5_DIGEST_SIZE);
  // The length word is copied in host byte order.
  const uint32_t n = MD5_DIGEST_SIZE;
  memcpy(b.data(), &n, 4);
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, strlen(text), reinterpret_cast<const uint8_t*>(text));
  md5_digest(&c, MD5_DIGEST_SIZE, b.data() + 4);
  return b;
}

}  // namespace

uint32_t add_user(const char* name, uint32_t caps, const char* password) {
  // Without a password, pw stays empty and the user row gets nullptr.
  std::vector<uint8_t> pw = password != nullptr ? digest_block(password) : std::vector<uint8_t>{};
  SysCat_USER u{0, s(name), password != nullptr ? pw.data() : nullptr, caps};
  return SysCat_add_user(&u, nullptr) == 0 ? u.uid : 0;
}

int add_sample_users(const char* db_name, const SampleDb& d) {
  // As sample_db.h gives them, caps 4 is connect and 1 is dba.
  const uint32_t alice = add_user("alice", 4, "secret");
  const uint32_t boss = add_user("boss", 1, "boss-pw");
  if (alice == 0 || boss == 0) return -1;
  SysCat_DB* db = SysCat_get_db_by_name(db_name, 0, 0, nullptr);
  if (db == nullptr) return -1;
  SysCat_DB_CATALOG* cat = SysCat_db_open(db);
  free(db);
  if (cat == nullptr) return -1;
  SysCat_GROUP g{0, s("readers"), 0};
  int rc = SysCat_add_group(cat, &g, nullptr);
  if (rc == 0) rc = SysCat_add_member(cat, alice, g.gid, nullptr);
  // Even the dba opens a database only through a group of it.
  SysCat_GROUP a{0, s("admins"), 1};
  if (rc == 0) rc = SysCat_add_group(cat, &a, nullptr);
  if (rc == 0) rc = SysCat_add_member(cat, boss, a.gid, nullptr);
  // Privilege bits as sample_db.h describes them: 1 read, 3 read and write, 4 erase, 7 all three.
  const SysCat_PRIVILEGE privs[] = {{g.gid, d.customer, 1}, {g.gid, d.orders, 3},
                                    {g.gid, d.regions, 4},  {a.gid, d.customer, 7},
                                    {a.gid, d.orders, 7},   {a.gid, d.regions, 7}};
  for (const SysCat_PRIVILEGE& p : privs)
    if (rc == 0) rc = SysCat_add_privilege(cat, &p, nullptr);
  SysCat_db_close(cat);
  return rc;
}

std::vector<std::string> database_names() {
  std::vector<std::string> out;
  SysCat_GETSTATE st;
  void* row = nullptr;
  // GET_FIRST, then GET_NEXT until a nonzero status. Each row is copied into out before it is
  // freed.
  for (int rc = SysCat_get(nullptr, SysDb_ID, SysCat_GET_FIRST, nullptr, &st, &row, nullptr);
       rc == 0; rc = SysCat_get(nullptr, SysDb_ID, SysCat_GET_NEXT, nullptr, &st, &row, nullptr)) {
    out.push_back(static_cast<SysCat_DB*>(row)->name);
    free(row);
  }
  return out;
}

}  // namespace testsupport
