// Pulses and pulse queues on a real event loop, with real sender threads.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "gtest/gtest.h"
#include "inst_pulse.h"
#include "foundation/install_log.h"
#include "instcomm_status.h"
#include "platform/wheel.h"
#include "private_mounts.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PULSE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PULSE_TEST_ASAN 1
#endif
#ifdef PULSE_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// The sanitizer puts its own allocator in place of malloc, so that build has to ask the sanitizer;
// mallinfo2 would not count its blocks. The plain build adds hblkhd because large blocks get their
// own mapping and are missing from uordblks.
size_t LiveHeapBytes() {
#ifdef PULSE_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// An event loop and the thread that blocks in it.
class LoopThread {
 public:
  LoopThread() : loop_(wheel_create("pulse_test", 0)) {}
  // The loop thread has to be joined before the wheel goes away, since it may still be blocked
  // inside it.
  ~LoopThread() {
    Stop();
    wheel_destroy(loop_);
  }
  wheel* loop() const { return loop_; }
  // Returns once the thread has stored its id, so id() can be read straight after. The flag is
  // cleared first because the same object is started again for a second run.
  void Start() {
    started_ = false;
    thread_ = std::thread([this] {
      id_ = std::this_thread::get_id();
      // id_ is a plain member; storing the atomic flag after it is what makes the id visible to
      // the thread that waits in Start.
      started_ = true;
      wheel_block(loop_);
    });
    while (!started_) std::this_thread::yield();
  }
  void Stop() {
    // After Join, or when Start was never called, there is no thread to end, so the destructor can
    // call this in every state.
    if (!thread_.joinable()) return;
    wheel_exit_from_block(loop_, 0);
    thread_.join();
  }
  // Waits until the loop thread leaves wheel_block by itself.
  void Join() { thread_.join(); }
  std::thread::id id() const { return id_; }

 private:
  wheel* loop_;
  std::thread thread_;
  std::thread::id id_;
  std::atomic<bool> started_{false};
};

// What a recipient callback saw.
struct Seen {
  std::vector<uintptr_t> ctxs;
  std::vector<std::thread::id> threads;
};
// The callback gets nothing but its context, so the place to record into travels in this global,
// which the fixture sets and clears around each test.
Seen* g_seen = nullptr;
void Record(void* ctx) {
  g_seen->ctxs.push_back(reinterpret_cast<uintptr_t>(ctx));
  g_seen->threads.push_back(std::this_thread::get_id());
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lt_.loop(), nullptr);
    g_seen = &seen_;
  }
  void TearDown() override { g_seen = nullptr; }

  // Runs the loop until the recipient's pipe is empty and every pending context
  // was handed over, then stops it.
  void Drain(inst_pulse_recipient* r) {
    lt_.Start();
    // The loop thread changes head at the same moment, hence the atomic load. An empty list alone
    // does not prove that the callbacks have returned, so a short pause follows, and the join in
    // Stop makes seen_ readable here.
    while (__atomic_load_n(&r->head, __ATOMIC_ACQUIRE) != nullptr)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lt_.Stop();
  }

  LoopThread lt_;
  Seen seen_;
};

TEST_F(PulseTest, PendingPulsesArriveOldestFirstOnTheLoopThread) {
  inst_pulse_recipient* r = nullptr;
  ASSERT_EQ(inst_pulse_recipient_create(lt_.loop(), Record, &r), 0u);
  // All three are sent before the loop runs, so they pile up in the list. That list has its newest
  // entry on top, so the expected order 11, 22, 33 shows that delivery turns it round.
  for (uintptr_t c : {11u, 22u, 33u}) ASSERT_EQ(inst_pulse_send(r, reinterpret_cast<void*>(c)), 0u);
  EXPECT_EQ(inst_pulse_ctx_list_size(r->head), 3u);
  Drain(r);
  EXPECT_EQ(seen_.ctxs, (std::vector<uintptr_t>{11, 22, 33}));
  for (const auto& t : seen_.threads) EXPECT_EQ(t, lt_.id());
  inst_pulse_recipient_destroy(&r);
  EXPECT_EQ(r, nullptr);
}

TEST_F(PulseTest, NullRecipientFailsAndSaysSo) {
  REQUIRE_PRIVATE_MOUNTS();
  EXPECT_EQ(inst_pulse_send(nullptr, nullptr), INSTCOMM_ERROR(INSTCOMM_E_FAILED));
  std::ifstream in(instcomm::install_log::CurrentName());
  std::stringstream log;
  log << in.rdbuf();
  // "(nil)" is the way glibc prints a null pointer for %p.
  EXPECT_THAT(log.str(), testing::HasSubstr("Sending a pulse to recipient at (nil).\n"));
  EXPECT_THAT(log.str(), testing::HasSubstr("Cannot send a pulse to a NULL recipient.\n"));
  inst_pulse_recipient* none = nullptr;
  // Destroy hands back its argument and accepts both the address of an empty pointer and no
  // address at all.
  EXPECT_EQ(inst_pulse_recipient_destroy(&none), &none);
  EXPECT_EQ(inst_pulse_recipient_destroy(nullptr), nullptr);
}

TEST_F(PulseTest, DestroyDropsPendingPulsesWithoutCallingBack) {
  inst_pulse_recipient* r = nullptr;
  ASSERT_EQ(inst_pulse_recipient_create(lt_.loop(), Record, &r), 0u);
  for (uintptr_t c = 1; c <= 5; ++c) ASSERT_EQ(inst_pulse_send(r, reinterpret_cast<void*>(c)), 0u);
  inst_pulse_recipient_destroy(&r);
  // The loop runs after the destroy to give a leftover registration or pulse the chance to call
  // back; without that the empty list would prove nothing.
  lt_.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lt_.Stop();
  EXPECT_TRUE(seen_.ctxs.empty());
}

TEST_F(PulseTest, SendersNeverBlockOnAFullPipe) {
  // Far more pulses than the pipe holds bytes, while nothing reads it.
  inst_pulse_recipient* r = nullptr;
  ASSERT_EQ(inst_pulse_recipient_create(lt_.loop(), Record, &r), 0u);
  // A Linux pipe holds 65536 bytes by default, so even one byte per pulse would overfill it more
  // than twice.
  constexpr uintptr_t kPulses = 150000;
  std::thread sender([&] {
    // A failed ASSERT here leaves just the lambda, not the test; the size check after the drain
    // then catches the pulses that were not sent.
    for (uintptr_t c = 1; c <= kPulses; ++c) ASSERT_EQ(inst_pulse_send(r, reinterpret_cast<void*>(c)), 0u);
  });
  // Joined before anything reads the pipe: a send that blocked would hang the test at this point.
  sender.join();
  Drain(r);
  ASSERT_EQ(seen_.ctxs.size(), kPulses);
  for (uintptr_t i = 0; i < kPulses; ++i) ASSERT_EQ(seen_.ctxs[i], i + 1);
  inst_pulse_recipient_destroy(&r);
}

TEST(PulseFailures, CreateRefusesWhatItCannotAttach) {
  inst_pulse_recipient* r = nullptr;
  EXPECT_EQ(inst_pulse_recipient_create(nullptr, Record, &r), INSTCOMM_ERROR(INSTCOMM_E_FAILED));
  EXPECT_EQ(r, nullptr);
  inst_pulse_queue* q = nullptr;
  EXPECT_EQ(inst_pulse_queue_create(nullptr, &q), INSTCOMM_ERROR(INSTCOMM_E_FAILED));
  EXPECT_EQ(q, nullptr);
}

TEST(PulseList, HelpersKeepNewestOnTop) {
  inst_pulse_ctx_node* head = nullptr;
  EXPECT_EQ(inst_pulse_ctx_list_size(head), 0u);
  // The list stores addresses and the test compares addresses, so the values are not set or read.
  int a, b, c;
  inst_pulse_ctx_list_add_to_top(&a, &head);
  inst_pulse_ctx_list_add_to_top(&b, &head);
  inst_pulse_ctx_list_add_to_top(&c, &head);
  EXPECT_EQ(inst_pulse_ctx_list_size(head), 3u);
  EXPECT_EQ(head->ctx, &c);
  inst_pulse_ctx_list_remove_top(&head);
  EXPECT_EQ(head->ctx, &b);
  inst_pulse_ctx_list_clean(&head);
  EXPECT_EQ(head, nullptr);
}

// Queue events from several threads, checked on the loop thread.
struct Flow {
  wheel* loop = nullptr;
  std::thread::id loop_thread;
  uint64_t total = 0;
  std::atomic<uint64_t> done{0};
  std::vector<uint32_t> next_seq;  // per sender, touched on the loop thread only
  std::atomic<uint64_t> errors{0};
};
Flow* g_flow = nullptr;

// The argument packs the sender into the upper 32 bits and its sequence number into the lower:
// sender 2, number 7 arrives as 0x200000007. This needs 64-bit pointers.
void OnEvent(void* arg) {
  const auto v = reinterpret_cast<uintptr_t>(arg);
  const uint32_t sender = static_cast<uint32_t>(v >> 32);
  const uint32_t seq = static_cast<uint32_t>(v);
  if (std::this_thread::get_id() != g_flow->loop_thread) ++g_flow->errors;
  if (g_flow->next_seq[sender] != seq) ++g_flow->errors;
  // Expecting seq + 1 from here on makes one gap count once: if 5 is due and 7 comes, that is one
  // error and 8 is due next.
  g_flow->next_seq[sender] = seq + 1;
  // The last event ends the loop, which lets the Join in RunSenders return. A lost event would
  // leave the loop blocked.
  if (++g_flow->done == g_flow->total) wheel_exit_from_block(g_flow->loop, 0);
}

void RunSenders(LoopThread& lt, inst_pulse_queue* q, Flow& flow, uint32_t senders, uint32_t per_sender) {
  flow.loop = lt.loop();
  flow.total = uint64_t{senders} * per_sender;
  flow.done = 0;
  flow.next_seq.assign(senders, 0);
  lt.Start();
  // Each run has a new loop thread. Its id is stored before any sender exists, so no event can
  // compare against the old one.
  flow.loop_thread = lt.id();
  std::vector<std::thread> threads;
  for (uint32_t s = 0; s < senders; ++s) {
    threads.emplace_back([=] {
      for (uint32_t i = 0; i < per_sender; ++i) {
        inst_pulse_queue_send(q, OnEvent, reinterpret_cast<void*>((uintptr_t{s} << 32) | i));
      }
    });
  }
  for (auto& t : threads) t.join();
  lt.Join();
}

TEST(PulseQueue, FourSendersInOrderOnTheLoopThreadWithFlatMemory) {
  LoopThread lt;
  inst_pulse_queue* q = nullptr;
  ASSERT_EQ(inst_pulse_queue_create(lt.loop(), &q), 0u);
  // The recipient sits at the very start of the queue, so both have the same address.
  ASSERT_EQ(static_cast<void*>(q), static_cast<void*>(&q->recipient));
  Flow flow;
  g_flow = &flow;
  // The first 20,000 events get one-time allocations out of the way before the baseline is taken.
  // The limit of 524,288 bytes for the next 200,000 events is under 3 bytes each, less than one
  // kept pointer.
  RunSenders(lt, q, flow, 4, 5000);  // warm-up
  const size_t before = LiveHeapBytes();
  RunSenders(lt, q, flow, 4, 50000);
  const size_t after = LiveHeapBytes();
  EXPECT_EQ(flow.done.load(), 200000u);
  EXPECT_EQ(flow.errors.load(), 0u);
  for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(flow.next_seq[s], 50000u);
  // Every event is freed once it ran: 200k kept events would be several MB.
  EXPECT_LT(after, before + 512 * 1024) << "before " << before << " after " << after;
  inst_pulse_queue_destroy(&q);
  EXPECT_EQ(q, nullptr);
  g_flow = nullptr;
}

int g_ran = 0;
void CountRun(void* arg) { g_ran += *static_cast<int*>(arg); }

TEST(PulseQueue, DestroyFreesEventsThatHaveNotRun) {
  LoopThread lt;
  inst_pulse_queue* q = nullptr;
  ASSERT_EQ(inst_pulse_queue_create(lt.loop(), &q), 0u);
  int one = 1;
  // The loop is never started, so all ten events are still waiting when the queue is destroyed;
  // had they run, g_ran would be 10.
  for (int i = 0; i < 10; ++i) inst_pulse_queue_send(q, CountRun, &one);
  inst_pulse_queue_destroy(&q);  // the sanitizer build reports any event left
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(g_ran, 0);
  inst_pulse_queue_event* list = nullptr;
  inst_pulse_queue_event_list_destroy(&list);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
