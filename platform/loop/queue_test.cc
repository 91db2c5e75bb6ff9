/*
 * Exercises the intrusive queue through its C calls: order, limit, removal from any position and
 * the count read without a lock. The entries belong to the tests and must stay in place while
 * queued, because the queue only links them. Draining a queue and comparing the values shows both
 * that the order held and that no link was lost.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// An entry as the distribution code lays it out: the link first.
struct Entry {
  queue_link link;
  int value;
};
// The queue casts an entry pointer straight to a link pointer and Drain casts it back, so both
// must share one address.
static_assert(offsetof(Entry, link) == 0);

// Dequeues until null comes back, so the queue is empty afterwards and the values stand in queue
// order.
std::vector<int> Drain(queue_head* q) {
  std::vector<int> out;
  while (void* e = queue_dequeue(q)) out.push_back(static_cast<Entry*>(e)->value);
  return out;
}

TEST(QueueTest, FifoWithCountAndFirstReadableFromTheHead) {
  queue_head q;
  queue_init(&q, 0);
  EXPECT_TRUE(queue_is_empty(&q));
  EXPECT_EQ(queue_dequeue(&q), nullptr);
  EXPECT_EQ(queue_first(&q), nullptr);

  Entry e[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
  for (Entry& x : e) ASSERT_EQ(queue_enqueue(&q, &x), 0);
  EXPECT_EQ(q.count, 4u);
  EXPECT_EQ(queue_count(&q), 4u);
  EXPECT_EQ(static_cast<void*>(q.first), &e[0]);
  EXPECT_EQ(queue_first(&q), &e[0]);
  EXPECT_EQ(queue_dequeue(&q), &e[0]);
  EXPECT_EQ(q.count, 3u);
  EXPECT_EQ(Drain(&q), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(q.first, nullptr);
  EXPECT_EQ(q.last, nullptr);

  // Reusable after running empty.
  ASSERT_EQ(queue_enqueue(&q, &e[2]), 0);
  EXPECT_EQ(Drain(&q), (std::vector<int>{3}));
}

TEST(QueueTest, LimitRefusesEntriesBeyondIt) {
  queue_head q;
  queue_init(&q, 2);
  Entry e[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  EXPECT_EQ(queue_enqueue(&q, &e[0]), 0);
  EXPECT_EQ(queue_enqueue(&q, &e[1]), 0);
  // Count and limit are both 2 here, so the third entry is turned away and the first two stay
  // linked.
  EXPECT_EQ(queue_enqueue(&q, &e[2]), ENOSPC);
  EXPECT_EQ(q.count, 2u);
  EXPECT_EQ(queue_enqueue(nullptr, &e[2]), EINVAL);
  EXPECT_EQ(queue_enqueue(&q, nullptr), EINVAL);
  EXPECT_EQ(Drain(&q), (std::vector<int>{1, 2}));
}

TEST(QueueTest, UnqueueTakesAnEntryOutFromAnyPlace) {
  struct Case {
    const char* name;
    std::vector<int> remove;  // indexes into 0..3, in order
    std::vector<int> left;
  };
  // Removing 1, 3, 0, 2 in that order covers a middle entry, the tail, the head and finally the
  // sole entry left.
  const Case cases[] = {
      {"first", {0}, {1, 2, 3}},
      {"middle", {2}, {0, 1, 3}},
      {"last then append", {3}, {0, 1, 2}},
      {"all", {1, 3, 0, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_head q;
    queue_init(&q, 0);
    Entry e[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    for (Entry& x : e) ASSERT_EQ(queue_enqueue(&q, &x), 0);
    for (int i : c.remove) EXPECT_EQ(queue_unqueue(&q, &e[i]), 0);
    EXPECT_EQ(q.count, c.left.size());
    // The tail stays right: a new entry lands after the survivors.
    Entry tail{{}, 9};
    ASSERT_EQ(queue_enqueue(&q, &tail), 0);
    std::vector<int> want = c.left;
    want.push_back(9);
    EXPECT_EQ(Drain(&q), want);
  }
}

TEST(QueueTest, UnqueueOfAnAbsentEntryChangesNothing) {
  queue_head q;
  queue_init(&q, 0);
  Entry in{{}, 1};
  Entry out{{}, 2};
  // With an empty queue the search has nothing to visit; the later call walks past one other
  // entry. Both must end in ENOENT.
  EXPECT_EQ(queue_unqueue(&q, &out), ENOENT);
  ASSERT_EQ(queue_enqueue(&q, &in), 0);
  EXPECT_EQ(queue_unqueue(&q, &out), ENOENT);
  EXPECT_EQ(q.count, 1u);
  EXPECT_EQ(Drain(&q), (std::vector<int>{1}));
}

// The owner changes the queue under its mutex while another thread reads the
// count without it (the transmit-queue depth): the reads see sane values.
TEST(QueueTest, CountIsReadableWithoutTheOwnersMutex) {
  constexpr int kEntries = 20000;
  queue_head q;
  queue_init(&q, 0);
  std::mutex mu;
  std::vector<Entry> entries(kEntries);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> max_seen{0};
  std::thread reader([&] {
    while (!done) {
      uint32_t n = queue_count(&q);
      if (n > max_seen) max_seen = n;
    }
  });
  // The second round links the same entries again, which is allowed because the first round took
  // all of them out.
  for (int round = 0; round < 2; ++round) {
    for (Entry& e : entries) {
      std::scoped_lock lock(mu);
      ASSERT_EQ(queue_enqueue(&q, &e), 0);
    }
    for (int i = 0; i < kEntries; ++i) {
      std::scoped_lock lock(mu);
      ASSERT_NE(queue_dequeue(&q), nullptr);
    }
  }
  done = true;
  reader.join();
  // A round never has more than 20000 entries queued, so a larger reading would mean a torn or
  // wrapped count.
  EXPECT_LE(max_seen.load(), static_cast<uint32_t>(kEntries));
  EXPECT_EQ(queue_count(&q), 0u);
}

}  // namespace
