// server_http_pages.cpp - the server's status pages (see server_http.h).
//
// Each page is built whole on the server thread without sleeping: it reads
// the configuration, the worker slots, the task table, the volume set, the
// cache, the history and the access layer's lists directly. Every text
// that came from a client goes through HtmlText; every piece is bounded by
// the page's piece buffer.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "access/idb.h"
#include "base/charset.h"
#include "base/task_kernel.h"
#include "base/vbuf.h"
#include "index/btree.h"
#include "server/client_session.h"
#include "server/hist.h"
#include "server/server_http.h"
#include "server/server_main.h"
#include "server/server_tasks.h"
#include "storage/buffer_cache.h"
#include "storage/node_logrec.h"
#include "storage/page_io.h"
#include "storage/tio.h"
#include "storage/tlog.h"
#include "storage/vnode.h"
#include "storage/volume_set.h"

namespace {

// The opening tag shared by every table on these pages; each page closes it with "</table>\n".
constexpr const char kTable[] = "<table border=1 cellspacing=0 cellpadding=3 width=\"100%\">\n";

// The value goes into the HTML unescaped. Callers pass fixed text or numbers here, and use
// row_text for configured or client text.
void row(HttpPage* page, const char* name, const char* value) {
  http_printf(page, "<tr><th align=left>%s<td>%s\n", name, value);
}
void row_int(HttpPage* page, const char* name, long long value) {
  http_printf(page, "<tr><th align=left>%s<td>%lld\n", name, value);
}
// Escapes the value through HtmlText before it enters the page.
void row_text(HttpPage* page, const char* name, const char* value) {
  row(page, name, HtmlText(value).c_str());
}
const char* yes_no(int v) { return v ? "Yes" : "No"; }

// A cell of a client text, "&nbsp;" when empty.
const char* cell(const HtmlText& t) { return t.c_str()[0] ? t.c_str() : "&nbsp;"; }

const char* panic_text(int panic) {
  switch (panic) {
    case CFG_PANIC_RESTART: return "restart";
    case CFG_PANIC_EXIT: return "exit";
    case CFG_PANIC_DUMP: return "dump";
    default: return "???";
  }
}

// The codes match StatusLockRow's status field; any other code shows "?".
const char* lock_status_text(int status) {
  switch (status) {
    case 1: return "GRANTED";
    case 2: return "BLOCKED";
    case 3: return "PENDING";
    default: return "?";
  }
}

// Megabytes with one decimal of pages of page_size bytes.
void megabytes(char* buf, size_t size, uint64_t pages, uint32_t page_size) {
  // Integer tenths of a megabyte, truncated rather than rounded. For example, 300 pages of 4096
  // bytes are 1228800 bytes; times 10 divided by 1048576 gives 11, which is shown as "1.1".
  const uint64_t tenths = pages * page_size * 10 / 1048576;
  snprintf(buf, size, "%llu.%llu", static_cast<unsigned long long>(tenths / 10),
           static_cast<unsigned long long>(tenths % 10));
}

const char* vol_type_text(uint32_t type) {
  switch (type) {
    case VolType_DATA: return "DATA";
    case VolType_LOG: return "LOG";
    case VolType_TEMP: return "TEMP";
    default: return "???";
  }
}

// The worker slots with a session, in slot order.
template <class Fn>
void for_each_session(Fn fn) {
  // Yields nothing when tc_worker is null. Empty slots, and sessions whose magic is not
  // SESSION_MAGIC, are skipped.
  for (int i = 0; tc_worker != nullptr && i < max_workers; ++i) {
    Task* t = tc_worker[i];
    ClientSession* s = t ? session_of(t) : nullptr;
    if (s != nullptr && s->magic == SESSION_MAGIC) fn(t, s);
  }
}

// Counts the same sessions the session page lists. The ps page also uses it for its thread count.
int session_count() {
  int n = 0;
  for_each_session([&](Task*, ClientSession*) { ++n; });
  return n;
}

// --- performance ------------------------------------------------------------

struct Series {
  // The history number handed to hist_get and hist_open.
  int id;
  const char* what;
  const char* unit;
  bool rate;  // a rate history shows its maximum
};

// Reads up to HIST_MINUTES + 1 per-minute values for the series. The text calls them most recent
// first. It then prints them as one line or as a bar table, followed by the overall average.
void history(HttpPage* page, const Series& s) {
  HistFifo fifo;
  uint32_t values[HIST_MINUTES + 1];
  int count = 0;
  // Values are read only when the history exists and has counted seconds; otherwise count stays 0
  // and the page says the average is not available yet.
  if (hist_get(s.id, &fifo) == 0 && fifo.seconds > 0) {
    hist_open(s.id);
    uint32_t v;
    while (count < HIST_MINUTES + 1 && hist_next(&v) == 0) values[count++] = v;
    hist_close();
  }
  // A current minute that has no seconds yet has no average of its own.
  if (count > 1 && fifo.minute_seconds == 0) {
    // Drops the first value by shifting the rest down. For example, 4 values with a current minute
    // of zero seconds leave 3 to show.
    memmove(values, values + 1, static_cast<size_t>(count - 1) * sizeof values[0]);
    --count;
  }
  if (count == 0) {
    http_printf(page, "<tt>Average %s not available yet.</tt><br>\n", s.what);
    return;
  }
  // A nonzero count means fifo.seconds was checked to be positive, so this division cannot be by
  // zero.
  const uint32_t overall = static_cast<uint32_t>(fifo.sum / fifo.seconds);
  bool equal = true;
  uint32_t largest = 0;
  // One pass finds whether all values are equal and which is largest; the largest scales the bars.
  for (int i = 0; i < count; ++i) {
    equal = equal && values[i] == values[0];
    if (values[i] > largest) largest = values[i];
  }
  // A single value or all-equal values are printed as one line. Only differing values get the
  // table of bars.
  if (count == 1) {
    http_printf(page, "<tt>Average %s: %u%s</tt><br>\n", s.what, values[0], s.unit);
  } else if (equal) {
    http_printf(page, "<tt>Average %s during last %d minutes: %u%s</tt><br>\n", s.what, count,
                values[0], s.unit);
  } else {
    http_printf(page, "<tt>Average %s during last %d minutes (most recent first):</tt><br>\n",
                s.what, count);
    http_append(page, "<table border=0 cellspacing=0 cellpadding=1>\n");
    for (int i = 0; i < count; ++i) {
      http_printf(page, "<tr><td align=right><tt>%u%s</tt><td>", values[i], s.unit);
      const int width = http_bar_width(values[i], largest);
      if (width > 0) http_printf(page, "<img src=\"/blue-pixel.gif\" width=%d height=6>", width);
      http_append(page, "\n");
    }
    http_append(page, "</table>\n");
  }
  http_printf(page, "<tt>&nbsp;Overall average: %u%s", overall, s.unit);
  // Only rate series also show the recorded maximum.
  if (s.rate) http_printf(page, ", maximum: %u%s", fifo.highest, s.unit);
  http_append(page, "</tt><br>\n");
}

// --- statistics -------------------------------------------------------------

struct StatRow {
  const char* label;
  uint64_t value;
};

// One section of the statistics page: its heading and a table of counters.
template <size_t N>
void stat_section(HttpPage* page, const char* heading, const StatRow (&rows)[N]) {
  // N is deduced from the array, so each section prints exactly the rows its caller listed.
  http_printf(page, "<h3>%s</h3>\n", heading);
  http_append(page, kTable);
  for (const StatRow& r : rows)
    http_printf(page, "<tr><th align=left>%s<td>%llu\n", r.label,
                static_cast<unsigned long long>(r.value));
  http_append(page, "</table>\n");
}

// Prints the counters for one I/O mode. When there were no requests, only the total line appears
// and the division below is never reached.
void io_kind(HttpPage* page, const char* kind, int mode) {
  Vol_IOSTAT st{};
  Vol_GetStatistics(mode, &st);
  http_printf(page, "<tr><th align=left>Total %s requests<td>%u\n", kind, st.count);
  if (st.count == 0) return;
  // The percentage is taken in 64 bits so that n * 100 cannot overflow. For example, 3 of 8
  // requests shows 37%.
  auto share = [&](const char* what, uint32_t n) {
    http_printf(page, "<tr><th align=left>%s<td>%u (%u%%)\n", what, n,
                static_cast<unsigned>(uint64_t{n} * 100 / st.count));
  };
  share("&nbsp;&nbsp;immediately satisfied", st.by_type[Vol_STAT_AT_ONCE]);
  // The sync-overlapped share is left out for the sync mode, and the async share for the read
  // mode.
  if (mode != Vol_STAT_TIO) share("&nbsp;&nbsp;sync overlapped", st.by_type[Vol_STAT_WAITED]);
  if (mode != Vol_STAT_READ) share("&nbsp;&nbsp;async overlapped", st.by_type[Vol_STAT_BY_THREAD]);
  // The average covers timed requests only, and is 0 when none were timed.
  const unsigned long long avg = st.timed ? st.sum_us / st.timed : 0;
  http_printf(
      page,
      "<tr><th align=left>&nbsp;&nbsp;request time (us)<td>average %llu, minimum %u, maximum %u\n",
      avg, st.min_us, st.max_us);
}

// Appends printf text to buf at *len, never past size.
void add(char* buf, size_t size, size_t* len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// size must be at least 1. vsnprintf returns the full length it wanted, so after a cut *len is
// clamped to size - 1, the terminator's place. For example, with size 8 and len 5, adding "abcd"
// stores "ab" and len becomes 7.
void add(char* buf, size_t size, size_t* len, const char* format, ...) {
  if (*len >= size) return;
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf + *len, size - *len, format, ap);
  va_end(ap);
  if (n > 0) *len += static_cast<size_t>(n);
  if (*len >= size) *len = size - 1;
}

// Two codes map to each operator: 0 and 3 to "=", 1 and 4 to "<=", 2 and 5 to ">="; any other code
// gives "?".
const char* op_text(uint32_t op) {
  switch (op) {
    case 0:
    case 3: return "=";
    case 1:
    case 4: return "<=";
    case 2:
    case 5: return ">=";
    default: return "?";
  }
}

}  // namespace

// The divisor is at least 1, because anything up to 100 counts as 100. For example, with largest
// 450 the divisor is 4: a value of 450 gets 1350, and a value of 1 gets 0, raised to the minimum
// of 6. Widths are capped at 100000.
int http_bar_width(uint32_t value, uint32_t largest) {
  if (value == 0) return 0;
  const uint64_t divisor = (largest > 100 ? largest : 100) / 100;
  const uint64_t width = uint64_t{value} * 3 / divisor;
  return width < 6 ? 6 : width > 100000 ? 100000 : static_cast<int>(width);
}

// Walks the descriptor entry by entry, starting at word 1 past the count word, and joins the
// entries with "; ". The text is not HTML-escaped; http_lock_row escapes it.
const char* http_lock_descriptor_text(const uint32_t* w, char* buf, size_t size) {
  size_t len = 0;
  buf[0] = '\0';
  if (w == nullptr) return buf;
  uint32_t pos = 1;
  idb_descr_entry e;
  bool first = true;
  int rc;
  while ((rc = idb_descr_entry_next(w, &pos, &e)) == 1) {
    if (!first) add(buf, size, &len, "; ");
    first = false;
    add(buf, size, &len, "set=");
    // No sets means a whole-base entry, shown as "@". Set numbers are shown 1-based.
    if (e.nsets == 0) add(buf, size, &len, "@");
    for (uint32_t i = 0; i < e.nsets; ++i)
      add(buf, size, &len, "%s%u", i ? "," : "", e.sets[i] + 1);
    // Item 0 marks a whole-base or whole-set entry, which has no operator or value.
    if (e.item == 0) {
      add(buf, size, &len, " item=@ %s",
          e.nsets == 0 ? "(effective base lock)" : "(effective set lock)");
      continue;
    }
    add(buf, size, &len, " item=%u %s val=%c (%u) ", e.item, op_text(e.op), e.type, e.vlen);
    const uint32_t words = e.value_words;
    const auto* bytes = reinterpret_cast<const unsigned char*>(e.value);
    // Each value type first checks that value_words holds enough data. A break leaves rc at 1, so
    // the text still ends with "...".
    if (e.type == 'I' || e.type == 'D') {
      if (words < 1) break;
      add(buf, size, &len, "%d", static_cast<int32_t>(e.value[0]));
    } else if (e.type == 'S' || e.type == 'L') {
      if (words < 2) break;
      double d;
      memcpy(&d, e.value, sizeof d);
      add(buf, size, &len, "%1.12g", d);
    } else if (e.type == 'X' || e.type == 'B') {
      if (e.vlen > words * 4u) break;
      if (e.type == 'X') {
        add(buf, size, &len, "\"");
        for (uint32_t i = 0; i < e.vlen; ++i)
          add(buf, size, &len, "%c", bytes[i] >= 0x20 && bytes[i] != 0x7f ? bytes[i] : '.');
        add(buf, size, &len, "\"");
      } else {
        // Binary values show at most their first 32 bytes in hex; "..." marks the rest.
        const uint32_t shown = e.vlen < 32 ? e.vlen : 32;
        for (uint32_t i = 0; i < shown; ++i) add(buf, size, &len, "%02x", bytes[i]);
        if (shown < e.vlen) add(buf, size, &len, "...");
      }
    } else {
      add(buf, size, &len, "?");
    }
  }
  // rc is nonzero after a break or a malformed entry. A space goes before "..." unless the text is
  // empty or already ends in one.
  if (rc != 0) add(buf, size, &len, "%s...", len == 0 || buf[len - 1] == ' ' ? "" : " ");
  return buf;
}

void http_index_page(HttpPage* page) {
  http_append(page, "<h3>Server Status</h3>\n");
  http_append(page,
              "This server provides status information over HTTP when enabled. "
              "The following pages are available:<p>\n");
  http_append(page, kTable);
  // The labels and links are the same as those of the kNav navigation bar.
  static const struct {
    const char* label;
    const char* link;
    const char* text;
  } kPages[] = {
      {"Index", "index", "This provides a short overview about the available pages(this one)."},
      {"Config", "config", "Server configuration"},
      {"Session", "session", "List of active database sessions"},
      {"Database", "db", "List of open databases"},
      {"Lock", "lock", "List of active database locks"},
      {"Thread", "ps", "Active database threads"},
      {"Volume", "vol", "Volume statistics"},
      {"Performance", "perf", "Performance statistics"},
      {"Statistics", "stat", "Server statistics"},
  };
  for (const auto& p : kPages) {
    http_append(page, "<tr><th align=left>");
    http_link(page, p.link, p.label);
    http_printf(page, "<td>%s\n", p.text);
  }
  http_append(page, "</table>\n");
}

// Reads server_cfg's server and limits sections directly. Configured strings go through row_text,
// and flags are turned into fixed words.
void http_config_page(HttpPage* page) {
  const SrvConfig* srv = server_cfg->server;
  const SrvLimits* lim = server_cfg->limits;
  http_append(page, "<h3>Server Status</h3>\n");
  http_append(page, kTable);
  row(page, "Server revision", server_revision_text());
  row_int(page, "Server process id", getpid());
  http_append(page, "</table>\n");

  http_append(page, "<h3>Server Configuration</h3>\n");
  http_append(page, kTable);
  row(page, "Panic", panic_text(srv->panic));
  row_text(page, "Service", srv->service);
  row_text(page, "ServiceHTTP", srv->service_http);
  row(page, "UseKeepAlive", yes_no(srv->use_keep_alive));
  row(page, "NoDNS", yes_no(srv->no_dns));
  row(page, "EnableIPC", srv->enable_ipc ? "enabled" : "disabled");
  // The shown word is the reverse of the flag: a set DisableScan shows "disabled".
  row(page, "DisableScan", srv->disable_scan ? "disabled" : "enabled");
  row(page, "SyncMode", srv->sync_mode ? "Full (Data, Transaction Log)" : "Off");
  row_int(page, "Timeout", srv->timeout);
  if (srv->log_mode == CFG_LOG_CONSOLE)
    row(page, "LogFile", "<em>console</em>");
  else if (srv->log_mode == CFG_LOG_SYSLOG)
    row(page, "LogFile", "<em>syslog</em>");
  else if (srv->log_file != nullptr)
    row_text(page, "LogFile", srv->log_file);
  else
    row(page, "LogFile", "???");
  if (srv->log_flags != nullptr)
    row_text(page, "LogFlags", srv->log_flags);
  else
    row(page, "LogFlags", "<em>unspecified</em>");
  // Shows only whether a user or password is configured, never their values.
  row(page, "HttpUser/HttpPswd", yes_no(srv->http_user != nullptr || srv->http_pswd != nullptr));
  row(page, "HttpFrame", yes_no(srv->http_frame));
  // A configured charset name wins; otherwise the name comes from the charset number.
  row_text(page, "Charset", srv->charset_name ? srv->charset_name : charset_name(srv->charset));
  row_int(page, "Threads", lim->threads);
  row_int(page, "I/O Threads", lim->io_threads);
  row_int(page, "BufferCache", lim->buffer_cache);
  row_int(page, "CheckPtFreq", lim->checkpt_freq);
  row_int(page, "CheckPtSize", lim->checkpt_size);
  row_int(page, "SyncerFreq", lim->syncer_freq);
  // SyncerNSync appears only when it is nonzero.
  if (lim->syncer_nsync != 0) row_int(page, "SyncerNSync", lim->syncer_nsync);
  row(page, "LockConflictingItems", yes_no(lim->lock_conflicting_items));
  row(page, "AllowSecondaryBlockingLock", yes_no(lim->allow_secondary_blocking_lock));
  http_append(page, "</table>\n");
}

void http_session_page(HttpPage* page) {
  http_append(page, "<h3>Active Sessions</h3>\n");
  http_printf(page, "Number of active sessions: %d<p>", session_count());
  http_append(page, kTable);
  http_append(page, "<tr><th>Session<th>TID<th>Host<th>IP ADDR<th>Platform<th>User<th>Login\n");
  // Every client-supplied text is escaped, and cell turns an empty result into "&nbsp;" so the
  // table cell keeps its border.
  for_each_session([&](Task* t, ClientSession* s) {
    char addr[16];
    const HtmlText host(s->host), platform(s->platform), user(s->os_user, 20),
        login(idb_session_user_name(s->db_session));
    http_printf(page, "<tr><td>%p<td>%d<td>%s<td>%s:%d<td>%s<td>%s<td>%s\n",
                static_cast<void*>(s->db_session), thread_id(t), cell(host),
                format_ipv4(s->peer_addr, addr), s->port, cell(platform), cell(user), cell(login));
  });
  http_append(page, "</table>\n");
}

// *cursor is a position in the list, not a pointer. Each call walks from the head again, so it
// relies on the list not changing between calls while the page is built. A negative cursor ends at
// once.
bool http_db_row_next(int* cursor, StatusDbRow* row) {
  const vglobal* v = idb_get_vroot_list();
  for (int i = 0; v != nullptr && i < *cursor; ++i) v = v->next;
  if (*cursor < 0 || v == nullptr) return false;
  ++*cursor;
  *row = StatusDbRow{v->name,
                     v->ref_cnt,
                     v->share[IDB_SHARE_WRITE],
                     v->share[IDB_SHARE_EXCL],
                     v->share[IDB_SHARE_READ],
                     v->share[IDB_SHARE_READ_EXCL]};
  return true;
}

void http_db_row(HttpPage* page, const StatusDbRow* r) {
  // A missing name shows "?"; a present name is escaped.
  http_printf(page, "<tr><td>%s<td>%d<td>%d<td>%d<td>%d<td>%d\n",
              r->name ? HtmlText(r->name).c_str() : "?", r->open_count, r->write_shared,
              r->write_exclusive, r->read_shared, r->read_exclusive);
}

void http_db_page(HttpPage* page) {
  http_append(page, "<h3>Open Databases</h3>\n");
  http_append(page, kTable);
  http_append(page,
              "<tr><th>Database<th>OpenCount<th>WriteShared<th>WriteExclusive<th>ReadShared"
              "<th>ReadExclusive\n");
  int cursor = 0;
  StatusDbRow row;
  while (http_db_row_next(&cursor, &row)) http_db_row(page, &row);
  http_append(page, "</table>\n");
}

// Uses the same position-cursor walk as http_db_row_next. A missing task, database or context
// gives 0, null and 0 respectively.
bool http_lock_row_next(int* cursor, StatusLockRow* row) {
  const lock_entry* e = idb_get_lock_list();
  for (int i = 0; e != nullptr && i < *cursor; ++i) e = e->next;
  if (*cursor < 0 || e == nullptr) return false;
  ++*cursor;
  *row = StatusLockRow{e->session,
                       e->task ? thread_id(e->task) : 0,
                       e->db != nullptr ? e->db->name : nullptr,
                       e->ctx != nullptr ? static_cast<int>(idb_db_id(e->ctx)) : 0,
                       e->l_stat,
                       e->kind,
                       e->set,
                       e->descr};
  return true;
}

void http_lock_row(HttpPage* page, const StatusLockRow* r) {
  char qualifier[32];
  bool descriptor = false;
  // The modes fall into three groups. 1, 2, 11 and 12 name the database; 3, 4, 13 and 14 name a
  // 1-based set; 5, 6, 15 and 16 name an expression, which gets a second row with its descriptor
  // text.
  switch (r->mode) {
    case 1:
    case 2:
    case 11:
    case 12: snprintf(qualifier, sizeof qualifier, "database"); break;
    case 3:
    case 4:
    case 13:
    case 14: snprintf(qualifier, sizeof qualifier, "set %d", r->set + 1); break;
    case 5:
    case 6:
    case 15:
    case 16:
      snprintf(qualifier, sizeof qualifier, "expression");
      descriptor = true;
      break;
    default: snprintf(qualifier, sizeof qualifier, "?"); break;
  }
  http_printf(page, "<tr><td>%p<td>%s<td>%d<td>%s<td>%d<td>%s\n", r->session,
              r->database ? HtmlText(r->database).c_str() : "?", r->dbid,
              lock_status_text(r->status), r->mode, qualifier);
  if (descriptor) {
    // The descriptor text is cut to this buffer by http_lock_descriptor_text, then escaped before
    // it goes into the page.
    char text[1024];
    http_printf(
        page, "<tr><td colspan=6><tt>%s</tt>\n",
        HtmlText(http_lock_descriptor_text(r->descriptor, text, sizeof text), sizeof text).c_str());
  }
}

void http_lock_page(HttpPage* page) {
  http_append(page, "<h3>Database Locks</h3>\n");
  http_append(page, kTable);
  http_append(page, "<tr><th>Session<th>Database<th>DBID<th>Status<th>Mode<th>Qualifier\n");
  int cursor = 0;
  StatusLockRow row;
  while (http_lock_row_next(&cursor, &row)) http_lock_row(page, &row);
  http_append(page, "</table>\n");
}

void http_ps_page(HttpPage* page) {
  http_append(page, "<h3>Active Threads</h3>\n");
  http_printf(page, "Number of active user threads: %d<p>", session_count());
  http_append(page, kTable);
  http_append(page, "<tr><th>ST<th>TID<th>WCHAN<th>Blocked<th>Sched<th>Name\n");
  int cursor = 0;
  // thread_info_next advances the cursor and returns null after the last task.
  while (const TaskInfo* info = thread_info_next(&cursor)) {
    char blocked[16] = "&nbsp;";
    // A zero blocked time leaves the cell as "&nbsp;" rather than showing 0.
    if (info->blocked_seconds != 0) snprintf(blocked, sizeof blocked, "%u", info->blocked_seconds);
    http_printf(page, "<tr><td>%c<td>%d<td>%s<td>%s<td>%u<td>%s\n", info->state[0], info->id,
                info->wchan[0] ? info->wchan : "&nbsp;", blocked, info->runs,
                HtmlText(info->name).c_str());
    // A task with wait text gets an extra full-width row for it.
    if (info->wait[0] != '\0')
      http_printf(page, "<tr><td colspan=6>%s\n", HtmlText(info->wait).c_str());
  }
  http_append(page, "</table>\n");
}

void http_vol_page(HttpPage* page) {
  http_append(page, "<h3>Server Volumes</h3>\n");
  http_append(page, kTable);
  http_append(page, "<tr><th>ID<th>Type<th>Path\n");
  Vol_XINFO info;
  int rc;
  // A negative result ends the walk, and a positive one skips that index. Volume ids are shown
  // 1-based.
  for (int i = 0; (rc = Vol_GetVolumeInfo(i, &info)) >= 0; ++i) {
    if (rc != 0) continue;
    http_printf(page, "<tr><td>%u<td>%s<td>%s\n", info.volume_id + 1, vol_type_text(info.type),
                info.path[0] ? HtmlText(info.path).c_str() : "&nbsp;");
  }
  http_append(page, "</table>\n");
  if (Vol_IsRedirected())
    http_append(page,
                "<p><b>On-line backup mode is active: data page writes are redirected "
                "to the transaction log volumes.</b>\n");
  http_append(page, "<h3>Volume Statistics</h3>\n");
  http_append(page, kTable);
  http_append(page,
              "<tr><th>ID<th>Type<th>Cur.Sz<th>Ext.Sz<th>Max.Sz<th>Free<th>Used<th>Seek Cnt"
              "<th>Read Cnt<th>Write Cnt\n");
  // The volume list is walked a second time for the statistics table, with the same end and skip
  // rules.
  for (int i = 0; (rc = Vol_GetVolumeInfo(i, &info)) >= 0; ++i) {
    if (rc != 0) continue;
    char cur[24], ext[24], max[24], free_mb[24], used[24];
    megabytes(cur, sizeof cur, info.curr_size, info.page_size);
    megabytes(ext, sizeof ext, info.ext_size, info.page_size);
    megabytes(max, sizeof max, info.max_size, info.page_size);
    megabytes(free_mb, sizeof free_mb, info.free_size, info.page_size);
    // Used space is the current size minus the free size, and 0 when free exceeds current.
    megabytes(used, sizeof used,
              info.curr_size >= info.free_size ? info.curr_size - info.free_size : 0,
              info.page_size);
    http_printf(page, "<tr><td>%u<td>%s<td>%s<td>%s<td>%s<td>%s<td>%s<td>%u<td>%u<td>%u\n",
                info.volume_id + 1, vol_type_text(info.type), cur, ext, max, free_mb, used,
                info.io_count, info.read_count, info.write_count);
  }
  http_append(page, "</table>\n");
}

void http_perf_page(HttpPage* page) {
  http_append(page, "<h3>Performance Statistics</h3>\n");
  static const Series kSeries[] = {
      {HIST_LOAD, "server load", "%", false},
      {HIST_REQUESTS, "client requests", "/s", true},
      {HIST_COMMITS, "committed transactions", "/s", true},
      {HIST_READS, "disk reads", "/s", true},
      {HIST_WRITES, "disk writes", "/s", true},
      {HIST_SYNCS, "disk syncs", "/s", true},
  };
  // Each series gets its own paragraph, with its history read afresh.
  for (const Series& s : kSeries) {
    http_append(page, "<p>\n");
    history(page, s);
  }
}

void http_stat_page(HttpPage* page) {
  const Tlog_COUNTERS& tx = *Tlog_Counters();
  const StatRow transactions[] = {{"Number of top-level transactions", tx.top_begins},
                                  {"Number of sub transactions", tx.sub_begins},
                                  {"Number of transactions committed", tx.precommits},
                                  {"Number of transactions rolled back", tx.rollbacks}};
  stat_section(page, "Transaction Statistics", transactions);
  uint32_t bytes = 0, max_bytes = 0;
  // Both calls return a record count and fill in a byte count; the page prints the current usage
  // and the high mark.
  const uint32_t in_use = Node_LogRecordUsage(&bytes);
  const uint32_t most = Node_LogRecordHighMark(&max_bytes);
  http_printf(page,
              "Number of transaction records in use: %d (%u bytes), maximum: %d (%u bytes)<p>\n",
              static_cast<int>(in_use), bytes, static_cast<int>(most), max_bytes);
  const BufStats* bs = buf_GetStats();
  const StatRow cache[] = {{"Cache buffers", static_cast<uint64_t>(buf_NumBuffers())},
                           {"Cache hits", bs->hits},
                           {"Cache misses", bs->misses},
                           {"Pages allocated", bs->allocated},
                           {"Dirty buffers written before reuse", bs->dirty_writes},
                           {"Pages requested", bs->requests},
                           {"Buffers reused", bs->reused},
                           {"Unpins", bs->unpins},
                           {"Pages read", bs->pages_read},
                           {"Pages written", bs->pages_written},
                           {"Hash entries into an empty bucket", bs->bucket_first},
                           {"Hash entries into a non-empty bucket", bs->bucket_more},
                           {"Waits for a page being read", bs->read_waits}};
  stat_section(page, "Page Cache Statistics", cache);
  const btree_STATS& bt = *btree_GetStats();
  // clang-format off
  const StatRow btree[] = {{"Fast inserts", bt.fast_hits},       {"Fast insert misses", bt.fast_misses},
                           {"Root splits", bt.root_splits},      {"Page splits", bt.page_splits},
                           {"Sort splits", bt.sort_splits},      {"Bytes saved by shortened keys", bt.pfx_saved}};
  // clang-format on
  stat_section(page, "B-tree Statistics", btree);
  const VBufStats vb = vbuf_stats();
  // clang-format off
  const StatRow vbufs[] = {{"Objects", vb.objects}, {"Objects (maximum)", vb.max_objects},
                           {"Bytes", vb.bytes},     {"Bytes (maximum)", vb.max_bytes}};
  // clang-format on
  stat_section(page, "VBuf Statistics", vbufs);
  const VNodeStats vn = VNode_GetStats();
  // clang-format off
  const StatRow vnodes[] = {{"VNodes allocated", vn.allocated}, {"VNodes allocated (maximum)", vn.max_allocated},
                            {"VNodes in use", vn.in_use},       {"VNodes in use (maximum)", vn.max_in_use},
                            {"VNodes unused", vn.unused}};
  // clang-format on
  stat_section(page, "VNode Statistics", vnodes);
  const idb_lock_stats ls = idb_get_lock_stats();
  // clang-format off
  const StatRow locks[] = {{"Lock requests", ls.requests},         {"Shared lock requests", ls.shared},
                           {"Exclusive lock requests", ls.exclusive}, {"Granted immediately", ls.granted},
                           {"Conflicts", ls.conflicts},              {"Refused or abandoned", ls.refused},
                           {"Total wait time (ticks)", ls.wait_ticks}};
  // clang-format on
  stat_section(page, "Lock Statistics", locks);

  http_append(page, "<h3>I/O Statistics</h3>\n");
  // The three I/O tables that follow share one table: read, write, then sync.
  http_printf(page, "Number of I/O read/write threads: %d<p>\n", tio_rw_threads());
  http_append(page, kTable);
  io_kind(page, "read", Vol_STAT_READ);
  io_kind(page, "write", Vol_STAT_WRITE);
  io_kind(page, "sync", Vol_STAT_TIO);
  http_append(page, "</table>\n");
}

void http_pinned_page(HttpPage* page) {
  http_append(page, "<h3>Pinned Cache Pages</h3>\n");
  http_append(page, kTable);
  http_append(page,
              "<tr><th>IDX<th>NODE<th>PGID<th>LNEXT<th>LPREV<th>HNEXT<th>HPREV<th>CLUSTER<th>LINK"
              "<th>FLAGS<th>REFC\n");
  int cursor = 0;
  // buf_StatusNext advances the cursor and returns null after the last entry.
  while (const BufStatus* b = buf_StatusNext(&cursor)) {
    http_printf(page, "<tr><td>%d<td>%s<td>%u:%u<td>%d<td>%d<td>%d<td>%d<td>%d<td>%d<td>%s<td>%d\n",
                b->index, HtmlText(b->node).c_str(), b->volume_id, b->page, b->lru_next,
                b->lru_prev, b->hash_next, b->hash_prev, b->cluster_next, b->backlink, b->flags,
                b->refcount);
  }
  http_append(page, "</table>\n");
}
