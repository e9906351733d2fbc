// ini_file.cpp - INI line reader, section search with copy stream, the slot
// table and the handle and lookup calls built on them.
#include "base/ini_file.h"

#include <strings.h>
#include <sys/types.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/debug_log.h"

namespace {

// A line is kept in memory up to this size for parsing; anything beyond it is
// still consumed (and copied) but not looked at. No name or value the system
// stores comes near it.
constexpr size_t kMaxKeptLine = size_t{1} << 20;

// Category letter under which log_cut reports cut names and values; IniSetLogLetter replaces it.
int g_log_letter = 'A';

// One entry of the open-file table. A null stream marks the slot free: IniOpenFile takes the
// lowest such slot and slot_locked refuses it. state holds the value the last slot call returned.
struct Slot {
  FILE* stream;
  int state;  // 0 after a successful step, 1 at the end, -1 after an error
};

// Taken by every slot call, so two threads never move the same slot's stream at once. The
// stream-level readers (IniSkipToSection, IniParseItem, IniReadSectionName, IniFindEntry) take no
// lock; whoever passes them a stream owns it.
std::mutex g_mutex;
Slot g_slots[kIniSlots];
// False until init_locked first runs. Until then slot_locked refuses every slot, and IniOpenFile
// initialises the table on its first call.
bool g_ready = false;

// Same six characters isspace accepts in the C locale, tested without the current locale.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// ASCII-only upper-casing: Latin-1 and UTF-8 bytes above 0x7f pass unchanged, whatever the locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// One line as read, without its line feed (a carriage return stays).
class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() { free(data_); }

  // A line that never appended a byte has no buffer, so an empty text stands in.
  const char* data() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }

  // Reads the next line; with copy every byte read is written to it as well.
  // 1 a line was read, 0 end of file, -1 read error, copy failure or no
  // memory.
  int read(FILE* stream, FILE* copy) {
    // The buffer and its capacity are kept from line to line; only the length restarts.
    size_ = 0;
    bool any = false;
    for (;;) {
      const int c = getc_unlocked(stream);
      if (c == EOF) break;
      any = true;
      // The copy gets every byte, including the line feed and any bytes past kMaxKeptLine, so it
      // matches the input exactly up to this point.
      if (copy != nullptr && putc_unlocked(c, copy) == EOF) return -1;
      // The line feed ends the line but is not stored. In a "\r\n" line the '\r' stays; trim and
      // parse_value stop at it.
      if (c == '\n') break;
      // Past kMaxKeptLine the loop keeps reading but stores nothing. This way the next read still
      // starts at a line boundary.
      if (size_ < kMaxKeptLine && !append(static_cast<char>(c))) return -1;
    }
    // Catches a read error that getc reported as EOF. The flag is sticky, so every later read on
    // this stream also returns -1 until something clears it.
    if (ferror(stream)) return -1;
    if (copy != nullptr && ferror(copy)) return -1;
    // A last line without a line feed still counts as a line. Only a read that got no byte at all
    // is end of file.
    return any ? 1 : 0;
  }

 private:
  bool append(char c) {
    // Growth keeps room for the terminator. With capacity 256 and 255 characters stored, the 256th
    // character doubles the buffer to 512.
    if (size_ + 1 >= capacity_) {
      const size_t cap = capacity_ ? capacity_ * 2 : 256;
      char* p = static_cast<char*>(realloc(data_, cap));
      if (p == nullptr) {
        // On failure the old buffer stays in data_ and the destructor frees it. errno is set so
        // callers that pass errno on report the cause.
        errno = ENOMEM;
        return false;
      }
      data_ = p;
      capacity_ = cap;
    }
    data_[size_++] = c;
    data_[size_] = '\0';
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Other covers blank lines, lines with neither '=' nor a leading '[', and a '[' with no ']'.
enum class Kind { Other, Comment, Section, Item };

// Its pointers point into the Line's buffer and are valid only until the next read on that Line.
struct Parsed {
  Kind kind = Kind::Other;
  const char* name = nullptr;  // trimmed section or item name
  size_t name_len = 0;
  const char* rest = nullptr;  // an item's text after the '='
  size_t rest_len = 0;
};

// Narrows [b, e) in place. An all-blank name leaves b == e, an empty name.
void trim(const char*& b, const char*& e) {
  while (b < e && is_ws(*b)) ++b;
  while (e > b && is_ws(e[-1])) --e;
}

// Only the first byte decides comment or section. "  [Server]" with no '=' is Other, and "  ;a=b"
// is an item named ";a".
Parsed classify(const Line& line) {
  Parsed p;
  const char* s = line.data();
  const size_t n = line.size();
  if (n == 0) return p;
  if (s[0] == ';' || s[0] == '#') {
    p.kind = Kind::Comment;
    return p;
  }
  if (s[0] == '[') {
    // Text after ']' is ignored: "[Server] ; x" is the section "Server".
    const char* close = static_cast<const char*>(memchr(s, ']', n));
    if (close == nullptr) return p;  // neither section nor item
    const char* b = s + 1;
    const char* e = close;
    trim(b, e);
    p.kind = Kind::Section;
    p.name = b;
    p.name_len = static_cast<size_t>(e - b);
    return p;
  }
  // The first '=' splits the line: "a=b=c" gives name "a" and rest "b=c".
  const char* eq = static_cast<const char*>(memchr(s, '=', n));
  if (eq == nullptr) return p;
  const char* b = s;
  const char* e = eq;  // an '=' in the first column leaves an empty name
  trim(b, e);
  p.kind = Kind::Item;
  p.name = b;
  p.name_len = static_cast<size_t>(e - b);
  p.rest = eq + 1;
  // The rest runs to the end of the stored line, including any '\r'; parse_value decides where the
  // value ends.
  p.rest_len = static_cast<size_t>(s + n - (eq + 1));
  return p;
}

bool name_equals(const Parsed& p, const char* wanted) {
  const size_t len = strlen(wanted);
  // The name is not terminated, so the lengths are compared first and then exactly len bytes. This
  // keeps "Serv" from matching "Server".
  return p.name_len == len && strncasecmp(p.name, wanted, len) == 0;
}

// Copies at most size - 1 bytes (upper-cased when asked) and terminates;
// returns false when the text did not fit.
bool copy_cut(char* dest, int size, const char* text, size_t len, bool to_upper) {
  // Every caller has already checked size >= 1. With size 4, "abcdef" becomes "abc" and the call
  // returns false.
  const size_t room = static_cast<size_t>(size) - 1;
  const size_t n = len < room ? len : room;
  for (size_t k = 0; k < n; ++k) dest[k] = to_upper ? upper(text[k]) : text[k];
  dest[n] = '\0';
  return n == len;
}

// The value of an item line by the value rules; cut to the buffer.
bool parse_value(const Parsed& p, char* value, int value_size) {
  // Leading blanks are skipped and one quote may open the value. The value ends at '\r', '\n',
  // ';', '#' or the same quote; no closing quote is needed. Unquoted values also stop at a NUL
  // byte and lose trailing blanks. So `  "a b " ; x` gives "a b ", `a # c` gives "a", and `"a;b"`
  // gives "a".
  const char* v = p.rest;
  const char* end = p.rest + p.rest_len;
  while (v < end && is_ws(*v)) ++v;
  char quote = 0;
  if (v < end && (*v == '"' || *v == '\'')) quote = *v++;
  const char* e = v;
  while (e < end && *e != '\r' && *e != '\n' && *e != ';' && *e != '#' && *e != quote) ++e;
  if (quote == 0)
    while (e > v && is_ws(e[-1])) --e;
  return copy_cut(value, value_size, v, static_cast<size_t>(e - v), false);
}

void log_cut(const char* what, const char* name, int size) {
  // name is the already cut text, and the count is how many characters were kept (size - 1), at
  // level 1.
  debug_log(g_log_letter, 1, "INI line too long: %s \"%s\" cut to %d characters", what, name,
            size - 1);
}

// Puts the stream back to where a line started.
bool seek_back(FILE* stream, off_t where) { return fseeko(stream, where, SEEK_SET) == 0; }

// The caller holds g_mutex. Streams still in the slots are forgotten, not closed; IniInitFiles
// closes them first.
void init_locked() {
  for (auto& s : g_slots) {
    s.stream = nullptr;
    s.state = 0;
  }
  g_ready = true;
}

// Gate for close, find and read: before initialisation, out of range or a free slot all give
// EINVAL.
Slot* slot_locked(int slot) {
  if (!g_ready || slot < 0 || slot >= kIniSlots || g_slots[slot].stream == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return &g_slots[slot];
}

}  // namespace

void IniSetLogLetter(int letter) { g_log_letter = letter; }

// Reads on from the current position without rewinding and matches the name case-insensitively. It
// stops right after the first matching header, so the next read gets that section's first line.
// With copy, every line up to and including the header is copied. Returns 0 when the file ends
// first.
int IniSkipToSection(FILE* stream, const char* section, FILE* copy) {
  Line line;
  for (;;) {
    const int r = line.read(stream, copy);
    if (r <= 0) return r;
    const Parsed p = classify(line);
    if (p.kind == Kind::Section && name_equals(p, section)) return 1;
  }
}

// Skips comments and other lines. At the next header it seeks back to the header's start and
// returns 0, so every later call returns 0 there, and IniReadSectionName can still read that
// header.
int IniParseItem(FILE* stream, char* item, int item_size, char* value, int value_size) {
  if (item_size < 1 || value_size < 1) return -1;
  Line line;
  for (;;) {
    const off_t start = ftello(stream);
    const int r = line.read(stream, nullptr);
    if (r <= 0) return r;
    const Parsed p = classify(line);
    if (p.kind == Kind::Section) return seek_back(stream, start) ? 0 : -1;
    if (p.kind != Kind::Item) continue;
    // The name is upper-cased and the value keeps its case. A cut name or value is logged but
    // still returns 1.
    const bool name_whole = copy_cut(item, item_size, p.name, p.name_len, true);
    if (!name_whole) log_cut("item", item, item_size);
    if (!parse_value(p, value, value_size)) log_cut("value of", item, value_size);
    return 1;
  }
}

// Skips items up to the next header and consumes it, so IniParseItem then reads that section's
// items.
int IniReadSectionName(FILE* stream, char* name, int size) {
  if (size < 1) return -1;
  Line line;
  for (;;) {
    const int r = line.read(stream, nullptr);
    if (r <= 0) return r;
    const Parsed p = classify(line);
    if (p.kind != Kind::Section) continue;
    if (!copy_cut(name, size, p.name, p.name_len, true)) log_cut("section", name, size);
    return 1;
  }
}

// Searches only to the end of the current section and puts the next header back for the caller.
// Among duplicate items the first wins. End of file and read errors both return 0.
int IniFindEntry(FILE* stream, const char* entry, char* value, int size) {
  if (size < 1 || entry == nullptr) return 0;
  Line line;
  for (;;) {
    const off_t start = ftello(stream);
    if (line.read(stream, nullptr) <= 0) return 0;
    const Parsed p = classify(line);
    if (p.kind == Kind::Section) {
      seek_back(stream, start);
      return 0;
    }
    if (p.kind == Kind::Item && name_equals(p, entry)) {
      if (!parse_value(p, value, size)) log_cut("value of", entry, size);
      return 1;
    }
  }
}

int IniGetString(const char* section, const char* entry, const char* def, char* dest, int size,
                 const char* path) {
  if (dest == nullptr || size < 1) return 0;
  bool found = false;
  // The file is opened again on every call; the 'e' in the mode makes its descriptor close-on-exec
  // (glibc).
  if (FILE* f = path ? fopen(path, "rbe") : nullptr) {
    // With no section, IniFindEntry starts at the top of the file and stops at the first header,
    // so only items before any header are found.
    const bool in_section =
        section == nullptr || section[0] == '\0' || IniSkipToSection(f, section, nullptr) == 1;
    found = in_section && IniFindEntry(f, entry, dest, size) == 1;
    fclose(f);
  }
  // A missing file, section or entry, or a null entry, all give the default, cut to size.
  if (!found) {
    const char* d = def ? def : "";
    copy_cut(dest, size, d, strlen(d), false);
  }
  debug_log('C', 2, "IniGetString(): section=\"%s\", entry=\"%s\", str=\"%s\"",
            section ? section : "", entry ? entry : "", dest);
  return static_cast<int>(strlen(dest));
}

// Before the first initialisation the slots are not treated as holding streams. Afterwards every
// handle index refers to a free slot that a later open may reuse.
void IniInitFiles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& s : g_slots)
    if (g_ready && s.stream != nullptr) fclose(s.stream);
  init_locked();
}

int IniOpenFile(const char* path, const char* section) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_ready) init_locked();
  Slot* free_slot = nullptr;
  int index = -1;
  for (int k = 0; k < kIniSlots; ++k) {
    if (g_slots[k].stream == nullptr) {
      free_slot = &g_slots[k];
      index = k;
      break;
    }
  }
  // The free slot is looked for before the path is checked, so a full table reports ENOSPC even
  // for a null path.
  if (free_slot == nullptr) {
    errno = ENOSPC;
    return -1;
  }
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  FILE* f = fopen(path, "rbe");
  if (f == nullptr) return -1;
  free_slot->stream = f;
  free_slot->state = 0;
  if (section != nullptr && section[0] != '\0') {
    const int r = IniSkipToSection(f, section, nullptr);
    if (r < 0) {
      // fclose may change errno, so the read error's code is carried across it.
      const int err = errno;
      fclose(f);
      free_slot->stream = nullptr;
      errno = err;
      return -1;
    }
    // A missing section still opens the file: the stream sits at end of file with state 1, so the
    // first IniReadItem returns 1.
    if (r == 0) free_slot->state = 1;
  }
  return index;
}

int IniCloseFile(int slot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot* s = slot_locked(slot);
  if (s == nullptr) return -1;
  fclose(s->stream);
  s->stream = nullptr;
  s->state = 0;
  return 0;
}

int IniFindSection(int slot, const char* section) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot* s = slot_locked(slot);
  if (s == nullptr) return -1;
  // rewind also clears the stream's error flag, so a slot that failed can be searched again.
  // Sections before the current position are found too.
  rewind(s->stream);
  s->state = 0;
  // With no section the stream stays at the top, so IniReadItem reads the items before the first
  // header.
  if (section != nullptr && section[0] != '\0') {
    const int r = IniSkipToSection(s->stream, section, nullptr);
    s->state = r == 1 ? 0 : r == 0 ? 1 : -1;
  }
  return s->state;
}

int IniReadItem(int slot, char* item, int item_size, char* value, int value_size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot* s = slot_locked(slot);
  if (s == nullptr) return -1;
  const int r = IniParseItem(s->stream, item, item_size, value, value_size);
  // Turns IniParseItem's 1/0/-1 into 0 (an item was read), 1 (the section or file ended) and -1
  // (error).
  s->state = r == 1 ? 0 : r == 0 ? 1 : -1;
  return s->state;
}

int IniReadSection(int slot, char* name, int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Slot* s = slot_locked(slot);
  if (s == nullptr) return -1;
  const int r = IniReadSectionName(s->stream, name, size);
  s->state = r == 1 ? 0 : r == 0 ? 1 : -1;
  return s->state;
}

// -1 means no file. IniOpen and IniClose test for it, so a handle must be set this way before its
// first IniOpen.
void IniInitHandle(IniHandle* handle) { *handle = -1; }

int IniOpen(IniHandle* handle, const char* path, const char* section) {
  // A handle already open is closed first, so reopening never leaks a slot. After a failure the
  // handle holds -1.
  if (*handle != -1) IniCloseFile(*handle);
  *handle = IniOpenFile(path, section);
  return *handle < 0 ? -1 : 0;
}

int IniClose(IniHandle* handle) {
  // Can be called again on a closed handle; it only closes when the handle holds a slot.
  if (*handle != -1) IniCloseFile(*handle);
  *handle = -1;
  return 0;
}

int IniSelectSection(IniHandle* handle, const char* section) {
  return IniFindSection(*handle, section);
}

int IniNextItem(IniHandle* handle, char* item, int item_size, char* value, int value_size) {
  return IniReadItem(*handle, item, item_size, value, value_size);
}
