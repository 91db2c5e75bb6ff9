/*
 * Tests channels first on their own and then attached to a running loop. The standalone tests
 * check that the descriptor is readable exactly while records wait, and that refused or
 * fault-injected calls leave no trace. The loop tests drain channels from handlers, let a handler
 * destroy its own channel, and check who may attach or detach. Live-channel and source counts are
 * compared before and after to show that nothing stays behind.
 */
#include "platform/tubo.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "loop_test_support.h"
#include "platform/loop_test.h"
#include "platform/wheel.h"

namespace {

using platform::loop::testing::LoopThread;
using platform::loop::testing::Watchdog;
using namespace std::chrono_literals;

struct TuboDeleter {
  void operator()(tubo_handle* h) const { tubo_handle_destroy(h); }
};
using Tubo = std::unique_ptr<tubo_handle, TuboDeleter>;

// Tests that use both declare the loop before its channels, so at scope exit the channels go first
// and detach from a loop that still exists.
struct WheelDeleter {
  void operator()(wheel* w) const { wheel_destroy(w); }
};
using Wheel = std::unique_ptr<wheel, WheelDeleter>;

Tubo MakeTubo(uint32_t hint = 576) {
  tubo_handle* h = nullptr;
  EXPECT_EQ(tubo_handle_create(hint, 0, 0, 0, &h), 0);
  return Tubo(h);
}

// The channel never follows a record pointer, so plain numbers can travel as records.
void* Rec(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t Val(void* p) { return reinterpret_cast<uintptr_t>(p); }

// A timeout of 0 asks without waiting, and poll does not read the eventfd, so the check leaves its
// state alone.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class TuboTest : public ::testing::Test {
 protected:
  // Runs after each test so that a fault armed but not used up cannot fail a call in the next one.
  void TearDown() override { loop_fault_clear(); }
};

TEST_F(TuboTest, FifoWithDescriptorReadableExactlyWhileRecordsWait) {
  Tubo t = MakeTubo(4);  // the size is a hint: far more records fit
  int fd = tubo_handle_get_fd(t.get());
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  void* r = Rec(99);
  EXPECT_EQ(tubo_get(t.get(), &r), -1);
  EXPECT_EQ(Val(r), 99u) << "an empty get leaves the record alone";

  constexpr uintptr_t kCount = 10000;
  for (uintptr_t i = 1; i <= kCount; ++i) ASSERT_EQ(tubo_put(t.get(), Rec(i)), 0);
  ASSERT_EQ(tubo_put(t.get(), nullptr), 0);  // a NULL record is a record too
  EXPECT_EQ(loop_test_tubo_depth(t.get()), kCount + 1);
  EXPECT_TRUE(Readable(fd));
  for (uintptr_t i = 1; i <= kCount; ++i) {
    ASSERT_EQ(tubo_get(t.get(), &r), 0);
    ASSERT_EQ(Val(r), i);
    // After get number i, 10001 - i records remain; even at i = 10000 the null record is still
    // queued, so the descriptor must stay readable.
    ASSERT_TRUE(Readable(fd));
  }
  ASSERT_EQ(tubo_get(t.get(), &r), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_FALSE(Readable(fd));
  EXPECT_EQ(tubo_get(t.get(), &r), -1);

  // Refilled after a drain, the descriptor is readable again.
  ASSERT_EQ(tubo_put(t.get(), Rec(1)), 0);
  EXPECT_TRUE(Readable(fd));
}

TEST_F(TuboTest, BadArgumentsAreRefused) {
  tubo_handle* h = nullptr;
  // The flags value 1 is refused before the out pointer is written, which is why h is still null
  // below.
  EXPECT_EQ(tubo_handle_create(576, 1, 0, 0, &h), EINVAL);
  EXPECT_EQ(tubo_handle_create(576, 0, 0, 0, nullptr), EINVAL);
  EXPECT_EQ(h, nullptr);
  void* r;
  EXPECT_EQ(tubo_put(nullptr, nullptr), EINVAL);
  EXPECT_EQ(tubo_get(nullptr, &r), EINVAL);
  Tubo t = MakeTubo();
  EXPECT_EQ(tubo_get(t.get(), nullptr), EINVAL);
  EXPECT_EQ(tubo_handle_get_fd(nullptr), -1);
  tubo_handle_destroy(nullptr);
}

TEST_F(TuboTest, ArmedFaultsFailOneCallWithoutSideEffects) {
  uint32_t live = loop_test_live_tubos();
  tubo_handle* h = nullptr;
  // The count of 1 lets one create pass and fails the second; the faults armed with 0 below hit
  // the very next call.
  loop_fault_arm(LOOP_FAULT_TUBO_CREATE, ENOMEM, 1);
  Tubo first = MakeTubo();  // skipped
  EXPECT_EQ(tubo_handle_create(576, 0, 0, 0, &h), ENOMEM);
  EXPECT_EQ(h, nullptr);
  // Only the first channel counts as live, since the failed create returned before raising the
  // counter.
  EXPECT_EQ(loop_test_live_tubos(), live + 1);

  loop_fault_arm(LOOP_FAULT_TUBO_PUT, EAGAIN, 0);
  EXPECT_EQ(tubo_put(first.get(), Rec(1)), EAGAIN);
  EXPECT_EQ(loop_test_tubo_depth(first.get()), 0u);
  EXPECT_EQ(tubo_put(first.get(), Rec(2)), 0);

  loop_fault_arm(LOOP_FAULT_TUBO_GET, EIO, 0);
  void* r = nullptr;
  EXPECT_EQ(tubo_get(first.get(), &r), EIO);
  // The injected error came before the record was popped, so this get still finds 2.
  EXPECT_EQ(tubo_get(first.get(), &r), 0);
  EXPECT_EQ(Val(r), 2u);
}

TEST_F(TuboTest, DestroyWithQueuedRecordsFreesItsOwnMemoryOnly) {
  uint32_t live = loop_test_live_tubos();
  std::vector<int> owned(3);
  {
    Tubo t = MakeTubo();
    // The records point into the caller's vector; destroying the channel must free its own storage
    // and leave these integers alone.
    for (int& o : owned) ASSERT_EQ(tubo_put(t.get(), &o), 0);
    EXPECT_EQ(loop_test_live_tubos(), live + 1);
  }
  EXPECT_EQ(loop_test_live_tubos(), live);
  owned[0] = 1;  // still the caller's; the leak checker sees the rest
}

// Several producer threads feed several channels while the loop runs on its
// own thread: every record arrives, in order per producer and channel, and
// only on the loop thread.
TEST_F(TuboTest, ProducersFeedChannelsDrainedOnTheLoopThread) {
  constexpr int kChannels = 4;
  constexpr int kProducers = 4;
  constexpr uint32_t kPerProducer = 25000;  // 100000 records in all
  constexpr uint32_t kTotal = kProducers * kPerProducer;

  Wheel w(wheel_create("tubo-producers", 0));
  ASSERT_NE(w, nullptr);

  // The plain counters need no lock: only the loop thread writes them, and the test reads them
  // after joining it. next_seq[p] is the number expected next from producer p on this channel.
  struct Channel {
    Tubo tubo;
    std::vector<uint32_t> next_seq = std::vector<uint32_t>(kProducers, 0);
    uint32_t received = 0;
    uint32_t out_of_order = 0;
  };
  struct Shared {
    wheel* loop;
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> off_loop{0};
    std::atomic<uint32_t> calls{0};
  } shared{w.get()};
  std::vector<Channel> channels(kChannels);
  struct Ctx {
    Shared* shared;
    Channel* channel;
  };
  std::vector<Ctx> ctxs;
  // The contexts hold pointers into channels, and the attach calls take pointers into ctxs, so
  // neither vector may grow once those pointers are taken.
  for (Channel& c : channels) ctxs.push_back({&shared, &c});

  auto handler = [](tubo_handle* h, void* arg) {
    auto* ctx = static_cast<Ctx*>(arg);
    Shared& s = *ctx->shared;
    s.calls.fetch_add(1);
    if (!wheel_on_loop_thread(s.loop)) s.off_loop.fetch_add(1);
    void* r;
    int rc;
    while ((rc = tubo_get(h, &r)) == 0) {
      uintptr_t v = reinterpret_cast<uintptr_t>(r);
      // The high 32 bits carry the producer and the low 32 the sequence number: producer 2 with
      // sequence 5 arrives as 0x200000005.
      uint32_t producer = static_cast<uint32_t>(v >> 32);
      uint32_t seq = static_cast<uint32_t>(v);
      if (producer >= kProducers || seq != ctx->channel->next_seq[producer]) {
        ++ctx->channel->out_of_order;
      } else {
        ++ctx->channel->next_seq[producer];
      }
      ++ctx->channel->received;
      // fetch_add returns the old value, so adding 1 gives this record's number; just one record
      // reaches the total and asks the loop to exit.
      if (s.received.fetch_add(1) + 1 == kTotal) wheel_exit_from_block(s.loop, 0);
    }
    // The drain must end with -1 for empty; any other code is an error and is counted with the
    // order failures.
    if (rc != -1) ++ctx->channel->out_of_order;
  };

  for (int i = 0; i < kChannels; ++i) {
    channels[i].tubo = MakeTubo();
    ASSERT_EQ(wheel_attach_tubo_handle(w.get(), channels[i].tubo.get(), handler, 2, &ctxs[i], 0, 0), 0);
  }

  int block_rc = -1;
  // The join below returns only once the loop exits, so the watchdog bounds the wait if a record
  // goes missing.
  Watchdog dog(w.get(), 60s);
  std::thread loop([&] { block_rc = wheel_block(w.get()); });
  // Releases the producers together so that their puts overlap on the same channels.
  std::barrier start(kProducers);
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<uint32_t> seq(kChannels, 0);
      start.arrive_and_wait();
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        // Since 7 % 4 is 3, producer 0 visits channels 0, 3, 2, 1 and repeats; each producer
        // spreads its records evenly over all four.
        int c = static_cast<int>((i * 7 + p) % kChannels);
        // Sequence numbers run per producer and channel, because order is promised only within one
        // channel.
        uintptr_t v = (uintptr_t{p} << 32) | seq[c]++;
        ASSERT_EQ(tubo_put(channels[c].tubo.get(), Rec(v)), 0);
      }
    });
  }
  for (auto& t : producers) t.join();
  loop.join();
  dog.Cancel();

  EXPECT_FALSE(dog.fired()) << "the loop missed records: " << shared.received.load();
  EXPECT_EQ(block_rc, 0);
  EXPECT_EQ(shared.received.load(), kTotal);
  EXPECT_EQ(shared.off_loop.load(), 0u);
  EXPECT_GT(shared.calls.load(), 0u);
  uint32_t sum = 0;
  for (Channel& c : channels) {
    EXPECT_EQ(c.out_of_order, 0u);
    sum += c.received;
    EXPECT_EQ(loop_test_tubo_depth(c.tubo.get()), 0u);
  }
  EXPECT_EQ(sum, kTotal);
  for (Channel& c : channels) {
    // A null handler detaches the channel, so the source count must be back to 0 afterwards.
    EXPECT_EQ(wheel_attach_tubo_handle(w.get(), c.tubo.get(), nullptr, 0, 0, 0, 0), 0);
  }
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);
}

// The status-handler pattern: the handler takes what it needs, then detaches
// and destroys its own channel and returns without touching it again. Other
// channels of the loop keep working.
TEST_F(TuboTest, HandlerDetachesAndDestroysItsOwnChannel) {
  constexpr int kChannels = 16;
  uint32_t live = loop_test_live_tubos();
  Wheel w(wheel_create("tubo-self-destroy", 0));
  ASSERT_NE(w, nullptr);

  // calls and taken are plain integers because wheel_block runs on the test's own thread, and the
  // handlers run inside it.
  struct Ctx {
    wheel* loop;
    std::atomic<int>* destroyed;
    int calls = 0;
    int taken = 0;
  };
  std::atomic<int> destroyed{0};
  std::vector<Ctx> ctxs(kChannels, Ctx{w.get(), &destroyed});
  auto handler = [](tubo_handle* h, void* arg) {
    auto* ctx = static_cast<Ctx*>(arg);
    ++ctx->calls;
    void* r;
    if (tubo_get(h, &r) == 0) ++ctx->taken;
    // Records are left queued on purpose: destroy drops them.
    EXPECT_EQ(wheel_attach_tubo_handle(ctx->loop, h, nullptr, 0, 0, 0, 0), 0);
    // The loop's batch holds its own reference to the source record, so the loop can finish this
    // dispatch without the channel.
    tubo_handle_destroy(h);
    if (ctx->destroyed->fetch_add(1) + 1 == kChannels) wheel_exit_from_block(ctx->loop, 0);
  };

  for (int i = 0; i < kChannels; ++i) {
    tubo_handle* h = nullptr;
    ASSERT_EQ(tubo_handle_create(576, 0, 0, 0, &h), 0);
    // Records queued before the attach still wake the loop, because the watch is level-triggered.
    for (uintptr_t k = 1; k <= 5; ++k) ASSERT_EQ(tubo_put(h, Rec(k)), 0);
    ASSERT_EQ(wheel_attach_tubo_handle(w.get(), h, handler, 2, &ctxs[i], 0, 0), 0);
  }
  // A channel that stays, fed while the others go away.
  Tubo keeper = MakeTubo();
  std::atomic<int> kept{0};
  ASSERT_EQ(wheel_attach_tubo_handle(
                w.get(), keeper.get(),
                [](tubo_handle* h, void* arg) {
                  void* r;
                  while (tubo_get(h, &r) == 0) static_cast<std::atomic<int>*>(arg)->fetch_add(1);
                },
                2, &kept, 0, 0),
            0);
  // The sixteenth destroy may end the loop before this record is served. It then stays queued for
  // the second run, so the final count is 2 either way.
  ASSERT_EQ(tubo_put(keeper.get(), Rec(1)), 0);

  Watchdog dog(w.get(), 30s);
  ASSERT_EQ(wheel_block(w.get()), 0);
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(destroyed.load(), kChannels);
  for (const Ctx& c : ctxs) {
    EXPECT_EQ(c.calls, 1) << "called again after destroying its channel";
    EXPECT_EQ(c.taken, 1);
  }
  EXPECT_EQ(loop_test_live_tubos(), live + 1);
  // Sixteen sources detached themselves; only the keeper's is left.
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 1u);

  // The loop still serves the channel that stayed.
  {
    LoopThread lt(w.get());
    ASSERT_EQ(tubo_put(keeper.get(), Rec(2)), 0);
    // Polls for up to about three seconds, 3000 sleeps of 1 ms, and stops as soon as both records
    // are counted.
    for (int i = 0; i < 3000 && kept.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(kept.load(), 2);
}

TEST_F(TuboTest, AttachRulesAndFaults) {
  Wheel w(wheel_create("tubo-attach", 0));
  Wheel other(wheel_create("tubo-attach-2", 0));
  ASSERT_NE(w, nullptr);
  ASSERT_NE(other, nullptr);
  Tubo t = MakeTubo();
  auto handler = [](tubo_handle*, void*) {};

  // A null handler asks for a detach, and nothing is attached yet.
  EXPECT_EQ(wheel_attach_tubo_handle(w.get(), t.get(), nullptr, 0, 0, 0, 0), ENOENT);
  EXPECT_EQ(wheel_attach_tubo_handle(w.get(), t.get(), handler, 4, 0, 0, 0), EINVAL);
  // The 1 is the flags argument, which must be 0.
  EXPECT_EQ(wheel_attach_tubo_handle(w.get(), t.get(), handler, 2, 0, 1, 0), EINVAL);
  EXPECT_EQ(wheel_attach_tubo_handle(nullptr, t.get(), handler, 2, 0, 0, 0), EINVAL);

  loop_fault_arm(LOOP_FAULT_WHEEL_ATTACH_TUBO, ENOSPC, 0);
  EXPECT_EQ(wheel_attach_tubo_handle(w.get(), t.get(), handler, 2, 0, 0, 0), ENOSPC);
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);

  ASSERT_EQ(wheel_attach_tubo_handle(w.get(), t.get(), handler, 2, 0, 0, 0), 0);
  // A channel belongs to one loop at a time, so a second attach is refused even on the same loop.
  EXPECT_EQ(wheel_attach_tubo_handle(w.get(), t.get(), handler, 2, 0, 0, 0), EBUSY);
  EXPECT_EQ(wheel_attach_tubo_handle(other.get(), t.get(), handler, 2, 0, 0, 0), EBUSY);
  // The channel is attached to w, so the other loop finds no source for it.
  EXPECT_EQ(wheel_attach_tubo_handle(other.get(), t.get(), nullptr, 0, 0, 0, 0), ENOENT);

  // A failed detach leaves the channel attached; destroy still detaches it.
  loop_fault_arm(LOOP_FAULT_WHEEL_DETACH_TUBO, EIO, 0);
  EXPECT_EQ(wheel_attach_tubo_handle(w.get(), t.get(), nullptr, 0, 0, 0, 0), EIO);
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 1u);
  // Destroy goes straight to the internal detach, which does not consult the fault hook.
  t.reset();
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);

  // A loop destroyed first lets go of its channels.
  Tubo t2 = MakeTubo();
  ASSERT_EQ(wheel_attach_tubo_handle(other.get(), t2.get(), handler, 2, 0, 0, 0), 0);
  other.reset();
  // Destroying the other loop cleared the channel's loop pointer; otherwise this attach would
  // return EBUSY.
  EXPECT_EQ(wheel_attach_tubo_handle(w.get(), t2.get(), handler, 2, 0, 0, 0), 0);
}

}  // namespace
