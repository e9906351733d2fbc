// The wait list as the daemon uses it: owned entries closed once, removal
// callbacks, replace, the mark with its extra count and room, entries that
// stay when they fire, the list closed by clean-up, and changes from other
// threads while a waiter waits. The server's view of the list is tested in
// tests/server/service_frame_test.cpp.
#include "service/wait_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fd_event.h"
#include "service/service_frame.h"
#include "support/log_capture.h"

namespace {

// Guards g_seen: in ChangesFromOtherThreadsWhileWaiting the callback runs on other threads while
// the main thread reads the vector at the end.
std::mutex g_seen_mutex;
std::vector<int> g_seen;  // handles the callback was called with

// The removal callback given to owned entries; it records each handle in call order, so a test can
// check which entries had it run and how many times.
void seen(int handle) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back(handle);
}

// F_GETFD returns -1 on a closed descriptor, which is how the tests tell whether the list closed a
// handle it owned.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An eventfd whose counter starts at 1 is readable at once, so an entry made with set=true fires
// on the next wait; with 0 it stays quiet until something writes to it.
int event(bool set) {
  const int fd = eventfd(set ? 1 : 0, EFD_CLOEXEC);
  return fd;
}

// Every test starts with the frame's two fixed entries, done_ at index 0 and controls_ at index 1,
// then the mark, so children added later get index 2 onward and count as extra entries.
class WaitListChildren : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    // The log lines captured below start with this letter, as "S3" and "S0" show.
    ASSERT_TRUE(wait_list_init(&list_, "test", 'S'));
    // Added plainly rather than as WAIT_OWNED, so the list never closes done_
    // (FrameEntriesNeverReachTheChildCallback checks this).
    ASSERT_EQ(wait_list_add(&list_, done_.fd()), 0);
    ASSERT_EQ(wait_list_add_entry(&list_, controls_.fd(), WAIT_KEEP, nullptr), 1);
    // Entries past the mark are the ones wait_list_extra_count counts and the callback reaches;
    // two fixed entries leave room for 126 more below the limit of 128.
    wait_list_mark(&list_);
  }
  // Runs even in tests that already cleaned up in their body, so a second clean-up has to leave
  // the list alone.
  void TearDown() override { wait_list_cleanup(&list_); }
  WaitList list_;
  platform::FdEvent done_, controls_;
};

// A set owned child is reported with its index, has its callback run once, is closed and is
// removed, all in one wait.
TEST_F(WaitListChildren, FiredChildIsClosedOnceAfterItsCallback) {
  const int child = event(true);
  EXPECT_EQ(wait_list_add_entry(&list_, child, WAIT_OWNED, seen), 2);
  int fired = -1;
  EXPECT_EQ(wait_list_wait(&list_, &fired), 2);
  EXPECT_EQ(fired, child);
  EXPECT_EQ(g_seen, std::vector<int>{child});
  EXPECT_FALSE(is_open(child));
  // Back to 0 extra entries: the fired entry was taken out, not only reported.
  EXPECT_EQ(wait_list_extra_count(&list_), 0u);
}

// The child stays quiet and done_ fires, so the wait returns 0 and no callback runs, because
// entries below the mark never reach it.
TEST_F(WaitListChildren, FrameEntriesNeverReachTheChildCallback) {
  const int child = event(false);
  ASSERT_EQ(wait_list_add_entry(&list_, child, WAIT_OWNED, seen), 2);
  done_.set();
  int fired = -1;
  EXPECT_EQ(wait_list_wait(&list_, &fired), 0);
  EXPECT_TRUE(g_seen.empty());
  // done_ was added without WAIT_OWNED, so firing it does not close it.
  EXPECT_TRUE(is_open(done_.fd()));  // not the list's
}

// A WAIT_KEEP entry is reported with its index but stays, so the count is still 2 after it fires.
TEST_F(WaitListChildren, KeptEntryIsReportedAndStays) {
  controls_.set();
  int fired = -1;
  EXPECT_EQ(wait_list_wait(&list_, &fired), 1);
  EXPECT_EQ(fired, controls_.fd());
  EXPECT_EQ(list_.count, 2u);
  // Cleared so that the only set entry on the next wait is done_, whose index 0 the check expects.
  controls_.reset();
  done_.set();
  EXPECT_EQ(wait_list_wait(&list_, &fired), 0);
}

// Replace swaps the handle at a's place (index 2) for c, closes a and keeps a's callback; the log
// counts 4 entries: 2 fixed, c and b.
TEST_F(WaitListChildren, ReplaceKeepsThePlaceAndClosesTheOldHandle) {
  const int a = event(false), b = event(false), c = event(false);
  ASSERT_EQ(wait_list_add_entry(&list_, a, WAIT_OWNED, seen), 2);
  ASSERT_EQ(wait_list_add_entry(&list_, b, WAIT_OWNED, seen), 3);
  testsupport::LogCapture log("S3");
  EXPECT_EQ(wait_list_replace(&list_, a, c), 2);
  EXPECT_FALSE(is_open(a));
  EXPECT_TRUE(log.contains("S3: Replaced handle " + std::to_string(a) +
                           " in wait list at index 2 with handle " + std::to_string(c) +
                           ", 4 entries total\n"))
      << log.text();
  // Writing an 8-byte count of 1 to the eventfd makes c readable, so the wait reports index 2, a's
  // old place.
  const uint64_t one = 1;
  ASSERT_EQ(write(c, &one, sizeof one), 8);
  int fired = -1;
  EXPECT_EQ(wait_list_wait(&list_, &fired), 2);
  EXPECT_EQ(fired, c);
  // Once c fires, the callback a was added with runs for c.
  EXPECT_TRUE(g_seen.empty() == false && g_seen.back() == c) << "the callback stays with the place";
}

// A handle that is not in the list makes replace return -1, close neither handle and leave every
// entry where it was; the test closes both handles itself.
TEST_F(WaitListChildren, ReplacingAHandleNotInTheListChangesNothing) {
  const int a = event(false), stranger = event(false), fresh = event(false);
  ASSERT_EQ(wait_list_add_entry(&list_, a, WAIT_OWNED, seen), 2);
  EXPECT_EQ(wait_list_replace(&list_, stranger, fresh), -1);
  EXPECT_TRUE(is_open(stranger));
  EXPECT_TRUE(is_open(fresh));  // still the caller's
  EXPECT_EQ(list_.count, 3u);
  EXPECT_EQ(list_.entries[2].handle, a);
  close(stranger);
  close(fresh);
}

// 128 entries at most, minus the 2 fixed ones, gives 126 children; add_entry returns k+2 because
// the children follow the fixed entries.
TEST_F(WaitListChildren, TwoFixedEntriesLeaveRoomFor126Children) {
  std::vector<int> children;
  for (int k = 0; k < 126; ++k) {
    ASSERT_EQ(wait_list_has_room(&list_, 1), 1) << k;
    children.push_back(event(false));
    ASSERT_EQ(wait_list_add_entry(&list_, children.back(), WAIT_OWNED, seen), k + 2);
  }
  EXPECT_EQ(wait_list_extra_count(&list_), 126u);
  EXPECT_EQ(wait_list_has_room(&list_, 1), 0);
  testsupport::LogCapture log("S0");
  const int one_more = event(false);
  // The 127th child is refused with -1 and a log line, and its handle stays open for the caller to
  // close.
  EXPECT_EQ(wait_list_add_entry(&list_, one_more, WAIT_OWNED, seen), -1);
  EXPECT_TRUE(log.contains("S0: Exceeded maximum number of entries (128) in wait list\n"));
  EXPECT_TRUE(is_open(one_more));
  close(one_more);
  // Cleaned up here so the callback count can be checked before TearDown.
  wait_list_cleanup(&list_);
  // Clean-up runs the callback for each of the 126 children and closes them; the fixed entries get
  // no callback.
  EXPECT_EQ(g_seen.size(), 126u);  // every child's callback, the frame's entries none
  for (int fd : children) EXPECT_FALSE(is_open(fd));
}

// After clean-up the list takes nothing: add fails, there is no room, nothing counts, and the
// handle is left to the caller.
TEST_F(WaitListChildren, NothingChangesAfterCleanUp) {
  wait_list_cleanup(&list_);
  const int a = event(false);
  EXPECT_EQ(wait_list_add_entry(&list_, a, WAIT_OWNED, seen), -1);
  EXPECT_EQ(wait_list_has_room(&list_, 1), 0);
  EXPECT_EQ(wait_list_extra_count(&list_), 0u);
  EXPECT_TRUE(is_open(a));
  close(a);
}

// Children added, replaced and counted by other threads while the waiter
// removes them as they fire: each fires once, each handle is closed once.
TEST_F(WaitListChildren, ChangesFromOtherThreadsWhileWaiting) {
  // Three threads: the waiter counts the children that fire and stops on index 0; the adder adds
  // 300 children that fire at once; the replacer keeps one quiet child and swaps its handle 100
  // times.
  constexpr int kChildren = 300;
  std::atomic<int> fired_children{0};
  // Index 1 never comes, because controls_ is never set; every index of 2 or more is a child the
  // wait removed.
  std::thread waiter([&] {
    for (;;) {
      int fired = -1;
      const int index = wait_list_wait(&list_, &fired);
      if (index == 0) return;
      if (index >= 2) fired_children.fetch_add(1);
    }
  });
  // Asking for room for 2 keeps one slot free, so the replacer's single add can land between the
  // check and this add without going over the limit.
  std::thread adder([&] {
    for (int k = 0; k < kChildren; ++k) {
      while (!wait_list_has_room(&list_, 2)) std::this_thread::yield();
      // Set at creation, so each child fires at once and its removal frees the room the next add
      // waits for.
      const int fd = event(true);
      ASSERT_GE(wait_list_add_entry(&list_, fd, WAIT_OWNED, seen), 2);
    }
  });
  // The quiet child never fires, so only replace touches it, and each replace closes the handle it
  // replaces.
  std::thread replacer([&] {
    int quiet = event(false);
    ASSERT_GE(wait_list_add_entry(&list_, quiet, WAIT_OWNED, seen), 2);
    for (int k = 0; k < 100; ++k) {
      const int next = event(false);
      // The place keeps its index, so replace returns 2 or more each time.
      ASSERT_GE(wait_list_replace(&list_, quiet, next), 2);
      quiet = next;
      (void)wait_list_extra_count(&list_);
    }
  });
  adder.join();
  replacer.join();
  while (fired_children.load() < kChildren) std::this_thread::yield();
  // done_ is set only after all 300 fired, so the waiter cannot stop at index 0 while children are
  // still waiting.
  done_.set();
  waiter.join();
  EXPECT_EQ(fired_children.load(), kChildren);
  // Only the quiet child is left; 300 callbacks after 100 replacements also shows that replace
  // runs none.
  EXPECT_EQ(wait_list_extra_count(&list_), 1u);  // the quiet one
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  EXPECT_EQ(g_seen.size(), static_cast<size_t>(kChildren));
}

// Joining accepts 98 words, and splitting gives all 98 back; 99 words are refused and leave the
// output string as it was ("kept").
TEST(StoredCommandLine, MoreThan98WordsAreRefused) {
  std::vector<std::string> words(98, "w");
  std::string line;
  ASSERT_TRUE(service_join_arguments(words, &line));
  EXPECT_EQ(service_split_arguments(line.c_str()).size(), 98u);
  words.push_back("w");
  line = "kept";
  EXPECT_FALSE(service_join_arguments(words, &line));
  EXPECT_EQ(line, "kept");
}

}  // namespace
