// The context framework on a real event loop and timer tree. Every framework
// call runs on the loop thread, as the framework requires; the test thread
// hands work over through a pulse queue and waits for it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "inst_pulse.h"
#include "instcm.h"
#include "instcomm_status.h"
#include "platform/testing.hpp"
#include "platform/wheel.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Owns the event loop and the thread that runs it. Start comes before the first Run and Stop after
// the last. Run must not be called from the loop thread, which would then wait for a job only it
// can carry out.
class Loop {
 public:
  void Start() {
    loop_ = wheel_create("instcm_test", 0);
    ASSERT_NE(loop_, nullptr);
    ASSERT_EQ(inst_pulse_queue_create(loop_, &queue_), 0u);
    // The thread starts last, when the loop and queue exist, so Run can send work as soon as Start
    // returns.
    thread_ = std::thread([this] { wheel_block(loop_); });
  }
  void Stop() {
    // The order matters: the thread must have left wheel_block and been joined before the queue
    // and loop it uses are destroyed.
    wheel_exit_from_block(loop_, 0);
    thread_.join();
    inst_pulse_queue_destroy(&queue_);
    wheel_destroy(loop_);
  }
  wheel* loop() const { return loop_; }

  // Runs fn on the loop thread and waits for it.
  void Run(std::function<void()> fn) {
    // The promise and the job live on this stack frame; that works because Run does not return
    // before the job has finished.
    std::promise<void> done;
    struct Job {
      std::function<void()>* fn;
      std::promise<void>* done;
    } job{&fn, &done};
    inst_pulse_queue_send(
        queue_,
        [](void* arg) {
          auto* j = static_cast<Job*>(arg);
          (*j->fn)();
          // This is the last use of j: once the value is set, Run may return and the job is gone.
          j->done->set_value();
        },
        &job);
    done.get_future().wait();
  }

 private:
  wheel* loop_ = nullptr;
  inst_pulse_queue* queue_ = nullptr;
  std::thread thread_;
};

Loop g_loop;

// How start-up went, checked by a test: failures first, then the real start.
struct StartUp {
  // The starting values are the opposite of what the start-up test expects, so a step that never
  // ran shows up as a failure.
  uint64_t init_trace_fail = 0;
  bool initialised_after_trace_fail = true;
  int tmpl_before_init = 0;
  uint64_t init2_enable_fail = 0;
  bool initialised_after_enable_fail = true;
  uint64_t init2 = 1;
  uint64_t init2_again = 1;
} g_start;

class Env : public ::testing::Environment {
 public:
  // Start-up runs once for the whole process, before the tests. The failing attempts have to come
  // first, because after a success further calls return 0 at once.
  void SetUp() override {
    g_loop.Start();
    g_loop.Run([] {
      platform_test::krono_fail_next_open();
      g_start.init_trace_fail = instcm_init(nullptr);
      g_start.initialised_after_trace_fail = instcm_gl.initialised;
      static instcm_tmpl early;
      g_start.tmpl_before_init = instcm_tmpl_init(&early, 1, "early", sizeof(instcm_cxt), 0);
      platform_test::krono_fail_next_enable();
      // Here instcm_init succeeds and the step after it fails, so this covers the path that
      // destroys the new lists and clears the flag again.
      g_start.init2_enable_fail = instcm_init2(nullptr, g_loop.loop());
      g_start.initialised_after_enable_fail = instcm_gl.initialised;
      g_start.init2 = instcm_init2(nullptr, g_loop.loop());
      // The flag and the tree are both set by now, so this takes the early return.
      g_start.init2_again = instcm_init2(nullptr, g_loop.loop());
    });
  }
  void TearDown() override { g_loop.Stop(); }
};
// Initialised before main, so the environment is registered before the tests run. GoogleTest takes
// ownership of the object, which must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

bool TraceHas(const std::string& needle) { return platform_test::krono_contains("instcomm_cm", needle); }

// A context with the caller's data after the header.
struct MyCxt {
  // Must stay the first member: the framework and the callback use the same address, one as
  // instcm_cxt and the other as MyCxt.
  instcm_cxt hdr;
  int id;
  // Pointers rather than objects, because the memory comes from instcm_cxt_calloc as void* and no
  // constructor or destructor of MyCxt runs. The vector and the function belong to the test and
  // must outlive the context.
  std::vector<int>* calls;
  std::function<bool(MyCxt*)>* behaviour;
};

// Records the id first, since the behaviour may free the context; nothing reads c after that call.
// The function object itself lies outside the context, so it survives the free.
bool Callback(void* p) {
  auto* c = static_cast<MyCxt*>(p);
  c->calls->push_back(c->id);
  return (*c->behaviour)(c);
}

TEST(InstcmStartUp, FailuresLeaveItUninitialisedThenItStarts) {
  EXPECT_EQ(g_start.init_trace_fail, INSTCOMM_ERROR(INSTCOMM_E_TRACE_OPEN));
  EXPECT_FALSE(g_start.initialised_after_trace_fail);
  EXPECT_EQ(g_start.tmpl_before_init, EINVAL);
  EXPECT_EQ(g_start.init2_enable_fail, INSTCOMM_ERROR(INSTCOMM_E_TRACE_ENABLE));
  EXPECT_FALSE(g_start.initialised_after_enable_fail);
  EXPECT_EQ(g_start.init2, 0u);
  EXPECT_EQ(g_start.init2_again, 0u);
  EXPECT_TRUE(instcm_gl.initialised);
  EXPECT_NE(instcm_gl.tree, nullptr);
  EXPECT_TRUE(TraceHas("INSTCM library initialization succeeded!"));
}

TEST(InstcmTemplate, SizeLimitsMaximumAndReinitialisation) {
  g_loop.Run([] {
    static instcm_tmpl small, exact, two;
    // One byte less than the header is refused, while exactly the header's size is accepted on the
    // next line.
    EXPECT_EQ(instcm_tmpl_init(&small, 1, "small", sizeof(instcm_cxt) - 1, 0), EINVAL);
    EXPECT_EQ(instcm_tmpl_init(&exact, 2, "exact", sizeof(instcm_cxt), 0), 0);
    EXPECT_EQ(instcm_tmpl_init(&exact, 2, "exact", sizeof(instcm_cxt), 0), EINVAL);  // already known
    EXPECT_EQ(instcm_tmpl_init(nullptr, 3, "x", sizeof(instcm_cxt), 0), EINVAL);
    // With a maximum of 2 the third context is refused while a and b exist. A maximum of 0, as
    // given for exact, does not stop a context from being made.
    EXPECT_EQ(instcm_tmpl_init(&two, 4, "two_max", sizeof(MyCxt), 2), 0);
    void* a = instcm_cxt_calloc(&two, "a");
    void* b = instcm_cxt_calloc(&two, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(instcm_cxt_calloc(&two, "c"), nullptr);
    EXPECT_TRUE(TraceHas("ERROR! instcm_cxt_calloc two_max list full"));
    // A freed slot can be used again.
    instcm_cxt_free(a);
    void* c = instcm_cxt_calloc(&two, "c");
    EXPECT_NE(c, nullptr);
    instcm_cxt_free(b);
    instcm_cxt_free(c);
    void* e = instcm_cxt_calloc(&exact, "exact one");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<instcm_cxt*>(e)->magic, INSTCM_CXT_MAGIC);
    instcm_cxt_free(e);
  });
}

// A template and an event per test, and helpers to make contexts.
class InstcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Templates and events of earlier tests stay registered, so each test takes a new number: the
    // first gets t1, t1_evt and t1_other.
    static int serial = 0;
    const std::string name = "t" + std::to_string(++serial);
    g_loop.Run([&] {
      ASSERT_EQ(instcm_tmpl_init(&tmpl_, 7, name.c_str(), sizeof(MyCxt), 0), 0);
      ASSERT_EQ(instcm_evt_init(&evt_, (name + "_evt").c_str()), 0);
      ASSERT_EQ(instcm_evt_init(&other_, (name + "_other").c_str()), 0);
    });
  }
  MyCxt* Make(int id, std::function<bool(MyCxt*)>* behaviour) {
    auto* c = static_cast<MyCxt*>(instcm_cxt_calloc(&tmpl_, ("cxt" + std::to_string(id)).c_str()));
    if (c != nullptr) {
      c->id = id;
      c->calls = &calls_;
      c->behaviour = behaviour;
    }
    return c;
  }

  // The framework has no teardown: what it knows must stay put for the process.
  instcm_tmpl& tmpl_ = *new instcm_tmpl{};
  instcm_evt& evt_ = *new instcm_evt{};
  instcm_evt& other_ = *new instcm_evt{};
  std::vector<int> calls_;
  // The two standard answers: true puts the context on the event, false leaves it off.
  std::function<bool(MyCxt*)> wait_ = [](MyCxt*) { return true; };
  std::function<bool(MyCxt*)> done_ = [](MyCxt*) { return false; };
};

TEST_F(InstcmTest, EnqueueCallsAtOnceAndWaitsOnlyOnTrue) {
  g_loop.Run([&] {
    MyCxt* a = Make(1, &done_);
    MyCxt* b = Make(2, &wait_);
    EXPECT_EQ(instcm_evt_enqueue(&evt_, a, Callback), 0);
    // The enqueue returned 0 although the callback answered false; success does not mean that the
    // context is waiting.
    EXPECT_EQ(a->hdr.evt, nullptr);
    EXPECT_EQ(instcm_evt_enqueue(&evt_, b, Callback), 0);
    EXPECT_EQ(b->hdr.evt, &evt_);
    EXPECT_EQ(calls_, (std::vector<int>{1, 2}));
    // Waiting already: refused, and it stays on the first event.
    EXPECT_EQ(instcm_evt_enqueue(&other_, b, Callback), EINVAL);
    EXPECT_EQ(b->hdr.evt, &evt_);
    EXPECT_EQ(instcm_evt_enqueue(&evt_, nullptr, Callback), EINVAL);
    // Carries the right magic but came from no template, which shows that the magic alone does not
    // make a context valid.
    instcm_cxt stranger{};
    stranger.magic = INSTCM_CXT_MAGIC;
    EXPECT_EQ(instcm_evt_enqueue(&evt_, &stranger, Callback), EINVAL);
    EXPECT_FALSE(instcm_cxt_valid(&stranger));
    instcm_cxt_free(&stranger);  // reported, not freed
    EXPECT_TRUE(TraceHas("ERROR! instcm_cxt_free invalid context"));
    instcm_cxt_free(a);
    instcm_cxt_free(b);
  });
}

TEST_F(InstcmTest, NotifyOrderAndRequeueWithinOnePass) {
  g_loop.Run([&] {
    std::vector<MyCxt*> cs;
    for (int id = 1; id <= 3; ++id) {
      cs.push_back(Make(id, &wait_));
      ASSERT_EQ(instcm_evt_enqueue(&evt_, cs.back(), Callback), 0);
    }
    calls_.clear();
    // The most recently queued first; each answers true and is put back, but
    // none is called twice in one notification.
    instcm_evt_notify(&evt_);
    EXPECT_EQ(calls_, (std::vector<int>{3, 2, 1}));
    for (MyCxt* c : cs) EXPECT_EQ(c->hdr.evt, &evt_);
    calls_.clear();
    // The behaviour is looked up at call time, so it can be changed while the contexts wait. All
    // three now answer false and leave the event.
    for (MyCxt* c : cs) c->behaviour = &done_;
    instcm_evt_notify(&evt_);
    EXPECT_EQ(calls_.size(), 3u);
    for (MyCxt* c : cs) EXPECT_EQ(c->hdr.evt, nullptr);
    calls_.clear();
    instcm_evt_notify(&evt_);
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(TraceHas("Event list is empty"));
    for (MyCxt* c : cs) instcm_cxt_free(c);
  });
}

TEST_F(InstcmTest, CallbackMayFreeItselfOrTheNextContext) {
  g_loop.Run([&] {
    MyCxt* victim = nullptr;
    std::function<bool(MyCxt*)> free_self = [](MyCxt* c) {
      instcm_cxt_free(c);
      return true;  // the answer of a freed context is not used
    };
    std::function<bool(MyCxt*)> free_next = [&](MyCxt*) {
      instcm_cxt_free(victim);
      victim = nullptr;
      return false;
    };
    // Called in the order 4, 3, 2, 1: 4 frees itself, 3 frees 2, 1 still runs.
    MyCxt* c1 = Make(1, &wait_);
    MyCxt* c2 = Make(2, &wait_);
    MyCxt* c3 = Make(3, &wait_);
    MyCxt* c4 = Make(4, &wait_);
    // All four are queued while they still answer true, because the enqueue itself runs the
    // callback; the freeing behaviours are put in only afterwards.
    for (MyCxt* c : {c1, c2, c3, c4}) ASSERT_EQ(instcm_evt_enqueue(&evt_, c, Callback), 0);
    c4->behaviour = &free_self;
    c3->behaviour = &free_next;
    victim = c2;
    calls_.clear();
    instcm_evt_notify(&evt_);
    EXPECT_EQ(calls_, (std::vector<int>{4, 3, 1}));
    EXPECT_FALSE(instcm_cxt_valid(c4));
    EXPECT_FALSE(instcm_cxt_valid(c2));
    EXPECT_TRUE(instcm_cxt_valid(c1));
    EXPECT_EQ(c1->hdr.evt, &evt_);
    // Names such as cxt2 recur in several tests, so older messages are cleared and the checks for
    // absence see only this dump.
    platform_test::krono_clear("instcomm_cm");
    instcm_print_all("after frees");
    EXPECT_TRUE(TraceHas("**INSTCM_PRINT_ALL: after frees"));
    EXPECT_TRUE(TraceHas("(cxt1)"));
    EXPECT_FALSE(TraceHas("(cxt2)"));
    EXPECT_FALSE(TraceHas("(cxt4)"));
    instcm_cxt_free(c1);
    // Context 3 answered false and left the event, but it still exists and has to be freed.
    instcm_cxt_free(c3);
  });
}

TEST_F(InstcmTest, ContextQueuedDuringANotificationWaitsForTheNext) {
  g_loop.Run([&] {
    MyCxt* fresh = nullptr;
    MyCxt* victim = nullptr;
    // Frees the next context and queues a new one (which may take the freed
    // memory) on the same event: the new one is not part of this pass.
    std::function<bool(MyCxt*)> replace = [&](MyCxt*) {
      instcm_cxt_free(victim);
      fresh = Make(9, &wait_);
      EXPECT_EQ(instcm_evt_enqueue(&evt_, fresh, Callback), 0);
      return false;
    };
    MyCxt* c1 = Make(1, &wait_);
    victim = Make(2, &wait_);
    MyCxt* c3 = Make(3, &wait_);
    for (MyCxt* c : {c1, victim, c3}) ASSERT_EQ(instcm_evt_enqueue(&evt_, c, Callback), 0);
    c3->behaviour = &replace;
    calls_.clear();
    instcm_evt_notify(&evt_);
    EXPECT_EQ(calls_, (std::vector<int>{3, 9, 1}));  // 9 only from its own enqueue
    calls_.clear();
    instcm_evt_notify(&evt_);
    // Context 9 was queued during the callback of 3, and 1 was put back after that. That makes 1
    // the most recent, so it is called first.
    EXPECT_EQ(calls_, (std::vector<int>{1, 9}));
    for (MyCxt* c : {c1, c3, fresh}) instcm_cxt_free(c);
  });
}

TEST_F(InstcmTest, DequeueStopsWaitingWithoutACallback) {
  g_loop.Run([&] {
    MyCxt* c = Make(1, &wait_);
    ASSERT_EQ(instcm_evt_enqueue2(&evt_, c, Callback, 1), 0);
    EXPECT_NE(c->hdr.timer, nullptr);
    instcm_cxt_evt_dequeue(c);
    EXPECT_EQ(c->hdr.evt, nullptr);
    EXPECT_EQ(c->hdr.timer, nullptr);
    calls_.clear();
    instcm_evt_notify(&evt_);
    EXPECT_TRUE(calls_.empty());
  });
  std::this_thread::sleep_for(1300ms);  // the dropped time-out must not fire
  g_loop.Run([&] {
    EXPECT_TRUE(calls_.empty());
    // The pointer was local to the first step. The template is new for this test and has made one
    // context, so the first record is that one.
    auto* c = reinterpret_cast<MyCxt*>(tmpl_.cxt_list.first->record);
    instcm_cxt_free(c);
    EXPECT_FALSE(instcm_cxt_valid(c));
  });
}

TEST_F(InstcmTest, TimeOutRunsFromTheFirstEnqueueDespiteARequeue) {
  Clock::time_point enqueued, fired;
  bool expired_seen = false;
  std::function<bool(MyCxt*)> on_timeout = [&](MyCxt* c) {
    // The calls from the enqueue and the notification come before expiry and skip this block; only
    // the time-out call records a time.
    if (is_instcm_timer_expired(c)) {
      fired = Clock::now();
      expired_seen = true;
    }
    return true;  // keep waiting, now without a time-out
  };
  MyCxt* c = nullptr;
  g_loop.Run([&] {
    c = Make(1, &on_timeout);
    enqueued = Clock::now();
    ASSERT_EQ(instcm_evt_enqueue2(&evt_, c, Callback, 2), 0);
  });
  // At 1.2 s the 2 s time-out is still pending, so the notification meets a running timer.
  std::this_thread::sleep_for(1200ms);
  g_loop.Run([&] {
    instcm_evt_notify(&evt_);  // called, answers true: requeued, timer kept
    EXPECT_FALSE(expired_seen);
    EXPECT_EQ(c->hdr.evt, &evt_);
  });
  // A restarted timer would fire 2 s after the requeue, at 3.2 s.
  const auto deadline = enqueued + 2800ms;
  while (Clock::now() < deadline) {
    bool seen = false;
    // Read on the loop thread, because expired_seen is a plain bool that the callback writes
    // there.
    g_loop.Run([&] { seen = expired_seen; });
    if (seen) break;
    std::this_thread::sleep_for(20ms);
  }
  g_loop.Run([&] {
    // A failed ASSERT leaves only this lambda, so the step below that frees the context still
    // runs.
    ASSERT_TRUE(expired_seen) << "no time-out within 2.8 s of the first enqueue";
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(fired - enqueued);
    // Allows the time-out to come up to 50 ms early against this clock.
    EXPECT_GE(after.count(), 1950);
    EXPECT_LT(after.count(), 2800);
    EXPECT_TRUE(is_instcm_timer_expired(c));
    EXPECT_EQ(c->hdr.evt, &evt_);  // answered true: still waiting
    // The expired leaf is stopped but stays with the context, which is why the pointer is still
    // set.
    EXPECT_NE(c->hdr.timer, nullptr);
    EXPECT_EQ(calls_.size(), 3u);  // enqueue, notify, time-out
  });
  std::this_thread::sleep_for(1500ms);
  g_loop.Run([&] {
    EXPECT_EQ(calls_.size(), 3u) << "a stopped timer fired again";
    instcm_cxt_free(c);
  });
}

TEST_F(InstcmTest, TimeOutCallbackMayFreeItsContext) {
  // Atomic because the test thread polls it directly, without going through Run.
  std::atomic<bool> freed{false};
  std::function<bool(MyCxt*)> free_on_timeout = [&](MyCxt* c) {
    // The first call comes from the enqueue, before expiry; answering true there makes the context
    // wait, so that the time-out can happen.
    if (!is_instcm_timer_expired(c)) return true;
    instcm_cxt_free(c);
    freed = true;
    return true;
  };
  MyCxt* c = nullptr;
  g_loop.Run([&] {
    c = Make(1, &free_on_timeout);
    ASSERT_EQ(instcm_evt_enqueue2(&evt_, c, Callback, 1), 0);
  });
  // Polls for at least 3 s in steps of 20 ms, which leaves ample room for a time-out of 1 s.
  for (int i = 0; i < 150 && !freed; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(freed.load());
  g_loop.Run([&] {
    EXPECT_FALSE(instcm_cxt_valid(c));
    // The free inside the time-out callback must not leave the context on the event, even though
    // the callback answered true.
    EXPECT_EQ(tl_queue_size_inline(&evt_.cxt_list), 0u);
  });
}

}  // namespace
