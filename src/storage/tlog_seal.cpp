// tlog_seal.cpp - the seals of the root log's chains: their format, the
// CRC-32 (zlib's crc32) of a stretch of records and of the page copies
// those records name, the chain of seals from a seed kept in the log root's
// meta data, and the walk that tells how much of a sealed chain recovery
// can trust.
//
// A final commit writes its unit, its page copies and the link to them
// before one flush of the LOG volumes, so a power cut during that flush may
// leave any of them torn or missing; the seal behind the unit tells. Each
// seal's records CRC starts from the previous seal's (the chain's seed for
// the first), so a stretch left on a page from an earlier use of the LOG
// volume never passes for a new one. See README.md, "Seals".
//
// State: none of its own; the root's runtime part holds the chain's last
// seal. Context: the server thread (the writers), or recovery before any
// task runs (the walk).
#include <sys/random.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "base/debug_log.h"
#include "base/vbuf.h"
#include "platform/clock.h"
#include "storage/buffer_cache.h"
#include "storage/disk_bytes.h"
#include "storage/pool.h"
#include "storage/tlog_state.h"
#include "storage/volume_set.h"

namespace tlog {
namespace {

// Where Tlog_SealCopy sends a page: a sum being made (the writer: the page
// from the cache, else the disk), or the list of a stretch being checked.
SealSum* g_sum = nullptr;
std::vector<uint32_t>* g_pages = nullptr;

uint32_t crc_of(uint32_t crc, const void* p, uint64_t n) {
  return static_cast<uint32_t>(
      crc32_z(crc, static_cast<const Bytef*>(p), static_cast<z_size_t>(n)));
}

uint32_t crc_of_word(uint32_t crc, uint32_t v) {
  uint8_t b[4];
  le_put32(b, v);
  return crc_of(crc, b, sizeof b);
}

// Where a stretch's records CRC starts: the chain's seed (so that no stretch
// of another chain ever checks in this one, not even against its own
// predecessor) and the previous seal's records CRC.
uint32_t stretch_start(uint32_t seed, uint32_t prev) {
  return crc_of_word(crc_of_word(0, seed), prev);
}

// The records CRC of a seal: the chain's seed, the previous seal's, the
// stretch (summed from 0), the seal's number and durable mark.
uint32_t chain_crc(uint32_t seed, uint32_t prev, uint32_t stretch_crc, uint64_t stretch_len,
                   uint32_t seq, uint32_t durable) {
  uint32_t c = stretch_start(seed, prev);
  c = static_cast<uint32_t>(crc32_combine(c, stretch_crc, static_cast<z_off_t>(stretch_len)));
  c = crc_of_word(c, seq);
  return crc_of_word(c, durable);
}

// Hands a record to the copies table: its handler calls Tlog_SealCopy for
// each page copy it names.
void dispatch_copies(const Tlog_RECHEAD& h, const uint8_t* data) {
  const Tlog_ACTIONTABLE* t = Tlog_GetTable(Tlog_TABLE_COPIES);
  for (int i = 0; i < t->count; ++i) {
    if (t->entries[i].opcode != h.opcode || t->entries[i].handler == nullptr) continue;
    t->entries[i].handler(g.root, h.size > 0 ? data : nullptr, h.size, nullptr);
    return;
  }
}

// The bytes of a LOG page copy as on the disk: the cache holds what was
// written last (a copy does not change once written), the disk otherwise.
uint32_t crc_of_page(uint32_t crc, uint32_t page, bool cached) {
  if (cached) {
    if (const void* p = buf_Peek(page)) return crc_of(crc, p, Vol_PAGESIZE);
  }
  vbuf* buffer = VBUF_OPEN(Vol_PAGESIZE);
  Vol_ReadPage(page, buffer->data, Vol_PAGESIZE);
  crc = crc_of(crc, buffer->data, Vol_PAGESIZE);
  VBuf_Close(buffer);
  return crc;
}

uint32_t fresh_seed() {
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<uint32_t>(platform::monotonic_ns() ^ (platform::monotonic_ns() >> 32));
  return seed;
}

}  // namespace

bool sealed(Runtime* rt) { return rt->meta.format == Tlog_FORMAT_SEALED; }

void start_sealed_chain(Runtime* rt) {
  rt->meta.format = Tlog_FORMAT_SEALED;
  rt->meta.do_log_seed = fresh_seed();
  rt->last_seal = rt->meta.do_log_seed;
  rt->seal_seq = 0;
  rt->durable_seq = 0;
  rt->pending = SealSum{};
}

void seal_add_block(SealSum* sum, const uint8_t* b, uint32_t len) {
  SealSum* outer = g_sum;
  g_sum = sum;
  for (uint32_t off = 0; off + Tlog_OVERHEAD <= len;) {
    const Tlog_RECHEAD h = Tlog_DecodeHead(b + off);
    if (h.opcode != Tlog_OP_SEAL) {
      sum->crc = crc_of(sum->crc, b + off, Tlog_OVERHEAD + h.size);
      sum->len += Tlog_OVERHEAD + h.size;
      dispatch_copies(h, b + off + Tlog_OVERHEAD);
    }
    if (h.next == 0) break;
    off += h.next;
  }
  g_sum = outer;
}

SealSum seal_join(const SealSum& a, const SealSum& b) {
  SealSum out;
  out.crc = static_cast<uint32_t>(crc32_combine(a.crc, b.crc, static_cast<z_off_t>(b.len)));
  out.len = a.len + b.len;
  out.copies =
      static_cast<uint32_t>(crc32_combine(a.copies, b.copies, static_cast<z_off_t>(b.copies_len)));
  out.copies_len = a.copies_len + b.copies_len;
  return out;
}

Tlog_SEAL make_seal(const Runtime* rt, const SealSum& sum) {
  const SealSum all = seal_join(rt->pending, sum);
  Tlog_SEAL s;
  s.seq = rt->seal_seq + 1;
  s.durable = rt->durable_seq;
  s.records_crc =
      chain_crc(rt->meta.do_log_seed, rt->last_seal, all.crc, all.len, s.seq, s.durable);
  s.copies_crc = all.copies;
  return s;
}

void seal_written(Runtime* rt, const Tlog_SEAL& seal) {
  rt->seal_seq = seal.seq;
  rt->last_seal = seal.records_crc;
  rt->pending = SealSum{};
}

void encode_seal_record(const Tlog_SEAL& seal, uint32_t prev, uint8_t* b) {
  Tlog_RECHEAD h;
  h.prev = prev;
  h.opcode = Tlog_OP_SEAL;
  h.state = Tlog_STATE_SINGLE;
  h.size = static_cast<uint16_t>(Tlog_SEAL_SIZE);
  Tlog_EncodeHead(h, b);
  Tlog_EncodeSeal(seal, b + Tlog_OVERHEAD);
}

// --- The walk of recovery ------------------------------------------------------------------------

namespace {

// The stretch being checked: its records CRC so far, from the chain's seed
// and the previous seal's CRC in use.
struct Stretch {
  uint32_t seed = 0;
  uint32_t crc = 0;
  void begin(uint32_t prev) { crc = stretch_start(seed, prev); }
};

bool copies_match(const std::vector<uint32_t>& pages, uint32_t want) {
  uint32_t crc = 0;
  for (uint32_t page : pages) {
    if (!Vol_PagesInSet(page, 1)) return false;
    crc = crc_of_page(crc, page, false);
  }
  return crc == want;
}

}  // namespace

SealedChain validate_sealed(Node* root, int channel) {
  SealedChain out;
  Runtime* rt = runtime(root);
  FPool_ANCHOR* anchor = anchor_of(rt, channel, "Tlog_Validate() failed: invalid channel");
  const uint32_t seed = channel == Tlog_CHANNEL_LOG ? rt->meta.log_seed : rt->meta.do_log_seed;
  FPool_ITER it;
  int rc = FPool_DefensiveFirst(root, anchor, &it);
  if (rc == 1 || (rc == 0 && !Node_AddrValid(&it.addr))) return out;
  vbuf* buffer = VBUF_OPEN(Vol_PAGESIZE);
  auto* b = static_cast<uint8_t*>(buffer->data);
  std::vector<uint32_t> pages;
  g_pages = &pages;
  // The chain as checked: the stretch since the last good seal, its
  // expected number, and the unit state.
  Stretch cur{seed};
  cur.begin(seed);
  uint32_t expect = 1;
  bool in_unit = false;
  uint32_t records = 0;
  bool pending = false;  // records since the last good seal
  // After a bad seal: the two seeds the next stretch may start from (the
  // bad seal's stored CRC, or the one its records give when only the seal
  // was damaged) and the number of the bad stretch.
  bool probing = false;
  uint32_t bad_seq = 0;
  Stretch alt{seed};
  bool stop = rc < 0;
  while (!stop) {
    const uint32_t want = it.addr.size < Vol_PAGESIZE ? it.addr.size : Vol_PAGESIZE;
    const int got = Pool_DefensiveRead(root, &it.addr, b, want, nullptr);
    if (got < static_cast<int>(Tlog_OVERHEAD)) {
      stop = true;
      break;
    }
    const uint32_t len = static_cast<uint32_t>(got);
    for (uint32_t off = 0;;) {
      if (len - off < Tlog_OVERHEAD) {
        stop = true;
        break;
      }
      const Tlog_RECHEAD h = Tlog_DecodeHead(b + off);
      if (h.size > len - off - Tlog_OVERHEAD) {
        stop = true;
        break;
      }
      const uint8_t* data = b + off + Tlog_OVERHEAD;
      if (h.opcode == Tlog_OP_SEAL) {
        if (h.size != Tlog_SEAL_SIZE || h.state != Tlog_STATE_SINGLE || in_unit) {
          stop = true;
          break;
        }
        const Tlog_SEAL s = Tlog_DecodeSeal(data);
        const uint32_t got_crc = crc_of_word(crc_of_word(cur.crc, s.seq), s.durable);
        if (!probing) {
          if (got_crc == s.records_crc && s.seq == expect && copies_match(pages, s.copies_crc)) {
            out.stop = Tlog_STOPPOS{it.addr, off};
            out.good = records;
            pending = false;
            ++expect;
            cur.begin(s.records_crc);
            pages.clear();
          } else {
            // A bad stretch: recovery stops before it. Whether it was
            // durable shows in a later stretch that checks against it.
            probing = true;
            bad_seq = expect++;
            alt.begin(got_crc);
            cur.begin(s.records_crc);
            pages.clear();
          }
        } else {
          const uint32_t alt_crc = crc_of_word(crc_of_word(alt.crc, s.seq), s.durable);
          const bool checks =
              (got_crc == s.records_crc || alt_crc == s.records_crc) && s.seq == expect;
          if (!checks) {
            stop = true;
            break;
          }
          if (s.durable >= bad_seq) {
            out.damaged = true;
            stop = true;
            break;
          }
          // Written before the bad stretch was known durable: it may have
          // been torn in the same flush. Go on along the chain.
          ++expect;
          cur.begin(s.records_crc);
          alt.begin(s.records_crc);
          pages.clear();
        }
      } else {
        ++records;
        pending = true;
        // The unit states, as the unsealed format checks them.
        bool state_ok = true;
        if (!in_unit) {
          if (h.state == Tlog_STATE_FIRST)
            in_unit = true;
          else
            state_ok = h.state == Tlog_STATE_SINGLE || h.state == Tlog_STATE_ONLY;
        } else if (h.state == Tlog_STATE_LAST) {
          in_unit = false;
        } else {
          state_ok = h.state == Tlog_STATE_MORE;
        }
        if (!state_ok) {
          stop = true;
          break;
        }
        cur.crc = crc_of(cur.crc, b + off, Tlog_OVERHEAD + h.size);
        alt.crc = crc_of(alt.crc, b + off, Tlog_OVERHEAD + h.size);
        if (!probing) dispatch_copies(h, data);
      }
      if (h.next == 0) break;
      if (h.next < Tlog_OVERHEAD + h.size || h.next > len - off - Tlog_OVERHEAD) {
        stop = true;
        break;
      }
      off += h.next;
    }
    if (stop) break;
    rc = FPool_DefensiveNext(&it);
    if (rc != 0) break;
  }
  g_pages = nullptr;
  VBuf_Close(buffer);
  out.whole = !probing && !pending && !stop && rc == 1;
  if (!Node_AddrValid(&out.stop.block)) FPool_InitAnchor(anchor);
  return out;
}

}  // namespace tlog

using namespace tlog;

void Tlog_EncodeSeal(const Tlog_SEAL& s, uint8_t* out) {
  le_put32(out + 0, s.seq);
  le_put32(out + 4, s.durable);
  le_put32(out + 8, s.records_crc);
  le_put32(out + 12, s.copies_crc);
}

Tlog_SEAL Tlog_DecodeSeal(const uint8_t* in) {
  Tlog_SEAL s;
  s.seq = le_get32(in + 0);
  s.durable = le_get32(in + 4);
  s.records_crc = le_get32(in + 8);
  s.copies_crc = le_get32(in + 12);
  return s;
}

void Tlog_SealCopy(uint32_t page) {
  if (g_pages != nullptr) {
    g_pages->push_back(page);
    return;
  }
  if (g_sum == nullptr) return;
  g_sum->copies = crc_of_page(g_sum->copies, page, true);
  g_sum->copies_len += Vol_PAGESIZE;
}
