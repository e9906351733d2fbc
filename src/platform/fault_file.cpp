// fault_file.cpp - the in-memory file system with power loss, crash points
// and injected faults (see fault_file.h).
//
// A Node is one file's contents (an inode); names map to nodes twice: as
// they are now, and as the last directory sync of each directory left them
// on the disk. One mutex guards everything; calls wait for holds and sleep
// their delays outside it.
#include "platform/fault_file.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>
#include <set>
#include <thread>

namespace platform {

namespace {

// One write that has reached the file's readable contents but not its durable copy. Its seq orders
// it against a flush, which covers only writes with a smaller seq.
struct Pending {
  uint64_t seq;  // issue order within the file
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

// Only the tearing modes of settle_disk cut writes into pieces of this size; KillProcess and
// DropUnflushed never call for pieces. For example, a 200-byte write at offset 1000 with 512-byte
// pieces splits into [1000,1024) and [1024,1200).
uint64_t tear_size(PowerLoss mode) { return mode == PowerLoss::TearSectors ? 512 : 4096; }

// Grows the buffer with zeros when the range passes its end, so a write past the end leaves a
// zero-filled hole.
void apply(std::vector<uint8_t>* disk, uint64_t offset, const uint8_t* bytes, size_t n) {
  if (offset + n > disk->size()) disk->resize(offset + n, 0);
  std::memcpy(disk->data() + offset, bytes, n);
}

}  // namespace

// Open handles hold the node through a shared_ptr, so renaming or removing its name leaves open
// handles working on the same contents.
struct FaultFileSystem::Node {
  std::vector<uint8_t> data;     // what reads see
  std::vector<uint8_t> durable;  // what the disk holds
  // Kept in seq order: writes are appended as they happen and flushes erase from the front.
  std::vector<Pending> unflushed;
  uint64_t next_seq = 1;
  // Only open counts these up; close counts them down if the handle's epoch is still current, and
  // lose_power sets them to zero.
  int writers = 0;
  int readers = 0;  // shared locks (FILE_SHARED)
  // The next this-many reads, writes or flushes on the file fail with EINTR before any other check
  // but closed and epoch.
  int eintr = 0;
  int write_fault = 0;          // fail_file: every write / flush fails with it
  int writes_before_fault = 0;  // ... after this many more writes went through
  int flush_fault = 0;
  int read_fault = 0;  // fail_reads: every read fails with it
  // 0 means no cap. Otherwise each read or write moves at most this many bytes, a short transfer.
  size_t limit = 0;
  uint32_t delay_us = 0;
  uint32_t flush_delay_us = 0;
  // Holds this file's reads and writes only; its flushes go on.
  bool held = false;
  FaultFileCounts counts;
};

struct FaultFileSystem::Shared {
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Node>> files;    // names now
  std::map<std::string, std::shared_ptr<Node>> on_disk;  // names a power loss leaves
  // Raised by each lose_power; a handle opened under an older epoch gets EIO from then on.
  uint64_t epoch = 1;
  // The nth write into any file fails once with write_err; 0 disarms it. Checked before the file's
  // own write_fault.
  int write_countdown = 0;
  int write_err = 0;
  int flush_countdown = 0;
  int flush_err = 0;
  // 0 means unbounded. Charged against used_bytes, which counts only files named now.
  uint64_t capacity = 0;
  uint64_t max_file_size = 0;
  // When false, every call with RWF_NOWAIT gets EAGAIN.
  bool nowait = true;
  bool held = false;
  bool flushes_held = false;
  // Calls now blocked in begin, by kind; held_transfers and held_flushes report them.
  int waiting_transfers = 0;
  int waiting_flushes = 0;
  std::condition_variable released;
  uint64_t total_flushes = 0;
  FaultDirCounts dir_counts;
  // Crash point: countdown of durable operations, and once it fired, the
  // machine is off: calls go on, the disk no longer changes.
  int crash_countdown = 0;
  // Durable operations seen since crash_at, the firing one included.
  int crash_ops = 0;
  PowerLoss crash_mode = PowerLoss::DropUnflushed;
  uint32_t crash_seed = 1;
  bool off = false;
  std::thread::id crash_thread;

  // Walks every current file on each call; a removed file still open takes no space in this sum.
  uint64_t used_bytes() const {
    uint64_t n = 0;
    for (const auto& [name, node] : files) n += node->data.size();
    return n;
  }

  // Every node a name now or on the disk refers to, each once.
  std::set<Node*> all_nodes() const {
    // The set drops duplicates: a node usually sits in both maps, and a renamed but unsynced one
    // sits there under two names.
    std::set<Node*> nodes;
    for (const auto& [name, node] : files) nodes.insert(node.get());
    for (const auto& [name, node] : on_disk) nodes.insert(node.get());
    return nodes;
  }

  // The disk as a power loss now leaves it: unflushed writes dropped or
  // torn into the durable contents. Names on the disk stay as synced.
  void settle_disk(PowerLoss mode, uint32_t seed) {
    // Seeded, so the same seed tears the same pieces.
    std::mt19937 rng(seed);
    const uint64_t piece = tear_size(mode);
    // The process died but the machine did not, so every name change and every unflushed write
    // reaches the disk.
    if (mode == PowerLoss::KillProcess) on_disk = files;
    for (Node* node : all_nodes()) {
      if (mode == PowerLoss::KillProcess) {
        for (const Pending& p : node->unflushed)
          apply(&node->durable, p.offset, p.bytes.data(), p.bytes.size());
      } else if (mode != PowerLoss::DropUnflushed) {
        // Pieces are applied in seq order, so a surviving later write overwrites an earlier one at
        // the same place.
        for (const Pending& p : node->unflushed) {
          uint64_t pos = p.offset;
          const uint64_t end = p.offset + p.bytes.size();
          while (pos < end) {
            // The piece ends at the next multiple of piece or at the write's end. With pos 1000,
            // end 1200, piece 512: 1024, then 1200.
            const uint64_t piece_end = std::min(end, (pos / piece + 1) * piece);
            // Each piece survives with one chance in two.
            if (rng() & 1) {
              const uint8_t* src = p.bytes.data() + (pos - p.offset);
              if (piece_end > node->durable.size()) node->durable.resize(piece_end, 0);
              std::memcpy(node->durable.data() + pos, src, piece_end - pos);
            }
            pos = piece_end;
          }
        }
      }
      node->unflushed.clear();
    }
  }

  // One operation that changes the disk (a write, a flush, a directory
  // change or sync) is about to happen: fire the crash point when due.
  void durable_op() {
    // 0 means no crash point armed; once off, nothing more is counted. The operation that fires is
    // itself lost: a write is not queued, a directory sync returns before changing on_disk, and a
    // flush finds its queue already cleared by settle_disk.
    if (off || crash_countdown <= 0) return;
    ++crash_ops;
    if (--crash_countdown == 0) {
      settle_disk(crash_mode, crash_seed);
      off = true;
      crash_thread = std::this_thread::get_id();
    }
  }
};

namespace {

using Node = FaultFileSystem::Node;
using Shared = FaultFileSystem::Shared;

// Takes one count off a countdown; true when it reaches the call to fail.
bool countdown_hits(int* countdown) {
  // A countdown of 1 fails the very next call; after it hits it stays 0, so it fires once.
  if (*countdown <= 0) return false;
  return --*countdown == 0;
}

// "a/b" gives "a", "/x" gives "/", "x" gives ".". sync_dir compares this string exactly, so "a/"
// does not match "a".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class FaultFile final : public File {
 public:
  FaultFile(const char* path, std::shared_ptr<Shared> shared, std::shared_ptr<Node> node,
            bool writer, bool reader = false)
      : File(path),
        shared_(std::move(shared)),
        node_(std::move(node)),
        writer_(writer),
        reader_(reader) {
    // lose_power raises the shared epoch, which makes this handle dead from then on.
    epoch_ = shared_->epoch;
  }
  ~FaultFile() override { close(); }

  // A second close, such as the destructor's, does nothing. Counts are released only in the same
  // epoch, since lose_power already zeroed them.
  int close() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (closed_) return 0;
    closed_ = true;
    if (writer_ && epoch_ == shared_->epoch) --node_->writers;
    if (reader_ && epoch_ == shared_->epoch) --node_->readers;
    return 0;
  }

 protected:
  ssize_t raw_preadv(const struct iovec* iov, int count, uint64_t offset, int flags) override {
    if (int err = begin(Call::Read, flags)) return fail(err);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Checked again under the lock, because a close or power loss can come during begin's wait or
    // delay.
    if (dead()) return fail(EIO);
    ++node_->counts.reads;
    if (node_->read_fault != 0) return fail(node_->read_fault);
    const std::vector<uint8_t>& d = node_->data;
    size_t moved = 0;
    size_t budget = node_->limit ? node_->limit : SIZE_MAX;
    uint64_t pos = offset;
    // Reads the contents reads see, not the durable ones; at or past the end it returns 0. It
    // stops at the first short segment so the bytes moved stay contiguous: limit 100 with two
    // 64-byte buffers moves 64 then 36.
    for (int i = 0; i < count && budget > 0 && pos < d.size(); ++i) {
      size_t n = std::min<uint64_t>({iov[i].iov_len, budget, d.size() - pos});
      std::memcpy(iov[i].iov_base, d.data() + pos, n);
      moved += n;
      budget -= n;
      pos += n;
      if (n < iov[i].iov_len) break;
    }
    return static_cast<ssize_t>(moved);
  }

  ssize_t raw_pwritev(const struct iovec* iov, int count, uint64_t offset, int flags) override {
    if (int err = begin(Call::Write, flags)) return fail(err);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (dead()) return fail(EIO);
    // Counted even when the write then fails.
    ++node_->counts.writes;
    // A write failed by the global countdown does not use up the file's writes_before_fault.
    if (countdown_hits(&shared_->write_countdown)) return fail(shared_->write_err);
    if (node_->write_fault != 0) {
      if (node_->writes_before_fault == 0) return fail(node_->write_fault);
      --node_->writes_before_fault;
    }
    // Before the space checks, so a write that then fails with EFBIG or ENOSPC still counts toward
    // a crash point.
    shared_->durable_op();
    size_t want = 0;
    for (int i = 0; i < count; ++i) want += iov[i].iov_len;
    if (node_->limit) want = std::min(want, node_->limit);
    // Space: a write that would pass a bound is cut at it; one that cannot
    // move anything fails.
    std::vector<uint8_t>& d = node_->data;
    uint64_t end = offset + want;
    // max_file_size 1000 cuts a 200-byte write at 900 to 100 bytes; a write at 1000 gets EFBIG.
    if (shared_->max_file_size && end > shared_->max_file_size) {
      if (offset >= shared_->max_file_size) return fail(EFBIG);
      want = shared_->max_file_size - offset;
      end = offset + want;
    }
    // Only growth past the current size is charged, so overwrites inside the file always fit.
    // Capacity 10000, used 9000, size 500, write of 2000 at 400: growth 1900 exceeds room 1000, so
    // it is cut to end at 1500, moving 1100 bytes.
    if (shared_->capacity && end > d.size()) {
      uint64_t used = shared_->used_bytes();
      uint64_t room = shared_->capacity > used ? shared_->capacity - used : 0;
      if (end - d.size() > room) {
        uint64_t limit_end = d.size() + room;
        if (offset >= limit_end) return fail(ENOSPC);
        want = limit_end - offset;
        end = limit_end;
      }
    }
    if (end > d.size()) d.resize(end, 0);
    // Gathers the buffers into one copy of exactly want bytes, which both the contents and the
    // pending queue use.
    Pending p{node_->next_seq++, offset, std::vector<uint8_t>(want)};
    size_t done = 0;
    for (int i = 0; i < count && done < want; ++i) {
      size_t n = std::min(iov[i].iov_len, want - done);
      std::memcpy(p.bytes.data() + done, iov[i].iov_base, n);
      done += n;
    }
    std::memcpy(d.data() + offset, p.bytes.data(), want);
    // With the power off the program runs on, but the disk has stopped.
    if (!shared_->off) node_->unflushed.push_back(std::move(p));
    return static_cast<ssize_t>(want);
  }

  int raw_fdatasync() override {
    uint64_t covered = 0;
    // covered is taken in begin before any hold, so writes done while the flush waits are not
    // covered.
    if (int err = begin(Call::Flush, 0, &covered)) return fail(err);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (dead()) return fail(EIO);
    ++node_->counts.flushes;
    ++shared_->total_flushes;
    shared_->durable_op();
    std::vector<Pending>& u = node_->unflushed;
    // The queue is in seq order, so everything before this point was written before the flush
    // began.
    const auto first_later =
        std::find_if(u.begin(), u.end(), [covered](const Pending& p) { return p.seq >= covered; });
    // A hit on the global countdown replaces the file's own flush_fault for this call.
    const int fault =
        countdown_hits(&shared_->flush_countdown) ? shared_->flush_err : node_->flush_fault;
    if (fault != 0) {
      // As on Linux: the failed write-back is forgotten, the data stays
      // readable but will not survive a power loss.
      u.erase(u.begin(), first_later);
      return fail(fault);
    }
    // Only the writes done when the flush began, and only those still
    // waiting: writes whose write-back failed earlier stay lost.
    for (auto it = u.begin(); it != first_later; ++it)
      apply(&node_->durable, it->offset, it->bytes.data(), it->bytes.size());
    u.erase(u.begin(), first_later);
    return 0;
  }

  // Skips begin: no EINTR, hold, delay or closed check beyond dead().
  int raw_info(FileInfo* out) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (dead()) return fail(EIO);
    out->size = node_->data.size();
    out->kind = FileKind::Regular;
    return 0;
  }

 private:
  bool dead() const { return closed_ || epoch_ != shared_->epoch; }

  // Raw calls report -1 with errno; begin instead returns the errno value, which callers pass
  // here.
  static int fail(int err) {
    errno = err;
    return -1;
  }

  enum class Call { Read, Write, Flush };

  // What every call does first: the checks (0 to go on, or an errno value),
  // then the wait while transfers are held, then the file's delay. A flush
  // learns here which writes it covers: those done before it began.
  int begin(Call call, int flags, uint64_t* covered = nullptr) {
    uint32_t delay;
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      if (closed_) return EBADF;
      if (epoch_ != shared_->epoch) return EIO;
      if (call == Call::Write && !writer_) return EBADF;
      // Consumed before the RWF_NOWAIT check, so an EINTR is used up even by a call that would get
      // EAGAIN.
      if (node_->eintr > 0) {
        --node_->eintr;
        return EINTR;
      }
      const bool transfer = call != Call::Flush;
      auto holding = [this, transfer] {
        return transfer ? shared_->held || node_->held : shared_->flushes_held;
      };
      // A file with any delay refuses RWF_NOWAIT, for flushes as well as transfers.
      if ((flags & RWF_NOWAIT) &&
          (!shared_->nowait || node_->delay_us > 0 || (transfer && holding())))
        return EAGAIN;
      if (covered) *covered = node_->next_seq;
      if (holding()) {
        int& waiting = transfer ? shared_->waiting_transfers : shared_->waiting_flushes;
        ++waiting;
        // The predicate is rechecked on each wake-up, since released is shared by every kind of
        // hold and file.
        shared_->released.wait(lock, [&] { return !holding(); });
        --waiting;
      }
      // Read after the hold, then slept outside the lock so calls on other files go on.
      delay = transfer ? node_->delay_us : node_->flush_delay_us;
    }
    pause(delay);
    return 0;
  }

  static void pause(uint32_t micros) {
    if (micros) std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Node> node_;
  const bool writer_;
  const bool reader_;
  uint64_t epoch_;
  bool closed_ = false;
};

}  // namespace

FaultFileSystem::FaultFileSystem() : shared_(std::make_shared<Shared>()) {}
FaultFileSystem::~FaultFileSystem() = default;

// A new name reaches the disk only when sync_dir runs on its parent.
int FaultFileSystem::open(const char* path, unsigned flags, File** out) {
  *out = nullptr;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto it = shared_->files.find(path);
  if (it == shared_->files.end()) {
    if (!(flags & FILE_CREATE)) return ENOENT;
    shared_->durable_op();
    ++shared_->dir_counts.changes;
    it = shared_->files.emplace(path, std::make_shared<Node>()).first;
  } else if ((flags & FILE_CREATE) && (flags & FILE_EXCL)) {
    return EEXIST;
  }
  const bool writer = flags & FILE_WRITE;
  // FILE_SHARED with FILE_WRITE counts only as a writer.
  const bool reader = !writer && (flags & FILE_SHARED);
  // One writer at a time, never beside shared readers; an open with neither flag ignores both
  // counts.
  if ((writer || reader) && it->second->writers > 0) return EBUSY;
  if (writer && it->second->readers > 0) return EBUSY;
  if (writer) ++it->second->writers;
  if (reader) ++it->second->readers;
  *out = new FaultFile(path, shared_, it->second, writer, reader);
  return 0;
}

int FaultFileSystem::rename(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto it = shared_->files.find(from);
  if (it == shared_->files.end()) return ENOENT;
  // Renaming a name to itself is not a durable operation.
  if (std::string(from) == to) return 0;
  shared_->durable_op();
  ++shared_->dir_counts.changes;
  std::shared_ptr<Node> node = it->second;
  shared_->files.erase(it);
  // Replaces any node already under the target name; handles open on it keep it.
  shared_->files[to] = std::move(node);
  return 0;
}

int FaultFileSystem::remove(const char* path) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto it = shared_->files.find(path);
  if (it == shared_->files.end()) return ENOENT;
  shared_->durable_op();
  ++shared_->dir_counts.changes;
  // Open handles keep the contents, as on a real system.
  shared_->files.erase(it);
  return 0;
}

int FaultFileSystem::sync_dir(const char* dir) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->durable_op();
  ++shared_->dir_counts.syncs;
  if (shared_->off) return 0;
  const std::string d = dir;
  // Only direct children of dir change: names gone now leave the disk, names present now point
  // there at their current node. Contents are not flushed by this.
  for (auto it = shared_->on_disk.begin(); it != shared_->on_disk.end();) {
    if (parent_of(it->first) == d && shared_->files.count(it->first) == 0)
      it = shared_->on_disk.erase(it);
    else
      ++it;
  }
  for (const auto& [name, node] : shared_->files)
    if (parent_of(name) == d) shared_->on_disk[name] = node;
  return 0;
}

bool FaultFileSystem::exists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->files.count(path) != 0;
}

bool FaultFileSystem::durable_exists(const std::string& path) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->on_disk.count(path) != 0;
}

std::vector<uint8_t> FaultFileSystem::contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto it = shared_->files.find(path);
  return it == shared_->files.end() ? std::vector<uint8_t>() : it->second->data;
}

std::vector<uint8_t> FaultFileSystem::durable_contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Found by the current name, so it shows the durable bytes of whatever node the name now refers
  // to; an absent name gives the same empty vector as an empty file.
  auto it = shared_->files.find(path);
  return it == shared_->files.end() ? std::vector<uint8_t>() : it->second->durable;
}

// As if written, flushed and synced. A node already under the name is replaced; handles on it keep
// the old node.
void FaultFileSystem::put_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto node = std::make_shared<Node>();
  node->data = bytes;
  node->durable = bytes;
  shared_->files[path] = node;
  shared_->on_disk[path] = std::move(node);
}

// Not a durable operation and not counted as a directory change.
void FaultFileSystem::remove_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->files.erase(path);
  shared_->on_disk.erase(path);
}

void FaultFileSystem::lose_power(PowerLoss mode, uint32_t seed) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // After a crash point the disk settled then; nothing since reached it.
  if (!shared_->off) shared_->settle_disk(mode, seed);
  // Node settings such as delays, limits and faults stay with their nodes; global holds and fault
  // countdowns are not cleared.
  shared_->files = shared_->on_disk;
  for (auto& [name, node] : shared_->files) {
    node->data = node->durable;
    node->writers = 0;
    node->readers = 0;
    node->eintr = 0;
  }
  shared_->off = false;
  shared_->crash_countdown = 0;
  // Handles opened before now, including those blocked in begin, fail with EIO once they reach
  // their dead() check.
  ++shared_->epoch;
}

void FaultFileSystem::crash_at(int nth, PowerLoss mode, uint32_t seed) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // nth counts durable operations from this call; 0 disarms. A crash that has already fired stays
  // in force until lose_power.
  shared_->crash_countdown = nth;
  shared_->crash_ops = 0;
  shared_->crash_mode = mode;
  shared_->crash_seed = seed;
}

bool FaultFileSystem::crashed() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->off;
}

std::thread::id FaultFileSystem::crash_thread() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->crash_thread;
}

int FaultFileSystem::crash_ops() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->crash_ops;
}

// Only writes that pass begin and the dead() check count toward nth.
void FaultFileSystem::fail_write(int nth, int err) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->write_countdown = nth;
  shared_->write_err = err;
}

void FaultFileSystem::fail_flush(int nth, int err) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->flush_countdown = nth;
  shared_->flush_err = err;
}

void FaultFileSystem::set_capacity(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->capacity = bytes;
}

void FaultFileSystem::set_max_file_size(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->max_file_size = bytes;
}

namespace {
// Does nothing when the path is not a current name, so settings for an unknown or removed file are
// dropped.
template <typename F>
void with_node(Shared* s, const std::string& path, F f) {
  std::lock_guard<std::mutex> lock(s->mutex);
  auto it = s->files.find(path);
  if (it != s->files.end()) f(*it->second);
}
}  // namespace

void FaultFileSystem::set_delay_us(const std::string& path, uint32_t micros) {
  with_node(shared_.get(), path, [&](Node& n) { n.delay_us = micros; });
}

void FaultFileSystem::set_flush_delay_us(const std::string& path, uint32_t micros) {
  with_node(shared_.get(), path, [&](Node& n) { n.flush_delay_us = micros; });
}

void FaultFileSystem::hold_transfers(bool on) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->held = on;
  }
  // Notified after unlocking; each waiter rechecks its own condition.
  shared_->released.notify_all();
}

void FaultFileSystem::hold_flushes(bool on) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->flushes_held = on;
  }
  shared_->released.notify_all();
}

void FaultFileSystem::hold_file(const std::string& path, bool on) {
  with_node(shared_.get(), path, [&](Node& n) { n.held = on; });
  // Waiters on every file share released, so all are woken to recheck.
  shared_->released.notify_all();
}

int FaultFileSystem::held_transfers() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->waiting_transfers;
}

int FaultFileSystem::held_flushes() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->waiting_flushes;
}

void FaultFileSystem::inject_eintr(const std::string& path, int n) {
  with_node(shared_.get(), path, [&](Node& node) { node.eintr = n; });
}

// writes_first writes go through before every later write fails with write_err.
void FaultFileSystem::fail_file(const std::string& path, int write_err, int flush_err,
                                int writes_first) {
  with_node(shared_.get(), path, [&](Node& node) {
    node.write_fault = write_err;
    node.writes_before_fault = writes_first;
    node.flush_fault = flush_err;
  });
}

void FaultFileSystem::fail_reads(const std::string& path, int err) {
  with_node(shared_.get(), path, [&](Node& node) { node.read_fault = err; });
}

// 0 removes the cap.
void FaultFileSystem::limit_transfer(const std::string& path, size_t max_bytes) {
  with_node(shared_.get(), path, [&](Node& n) { n.limit = max_bytes; });
}

void FaultFileSystem::set_nowait(bool on) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->nowait = on;
}

// An unknown name gives zero counts.
FaultFileCounts FaultFileSystem::counts(const std::string& path) const {
  FaultFileCounts c;
  with_node(shared_.get(), path, [&](Node& n) { c = n.counts; });
  return c;
}

uint64_t FaultFileSystem::total_flushes() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->total_flushes;
}

FaultDirCounts FaultFileSystem::dir_counts() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->dir_counts;
}

}  // namespace platform
