// The client-context machinery on real event loops and threads: a producer
// thread stands in for CTRL_RX, each test loop runs on a thread of its own.
#include "pkgdist_client.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkgdist_status.h"
#include "pkgdist_test_loop.h"
#include "platform/loop_test.h"

namespace pkgdist {
namespace {

using namespace std::chrono_literals;

// One record type for all kinds in this test: which context, and a value.
struct Rec {
  uint32_t ctx_id;
  int value;
};

pkgdist_db g_clients = PKGDIST_DB_INITIALIZER;
pkgdist_db g_contexts = PKGDIST_DB_INITIALIZER;
std::atomic<int> g_freed{0};

struct Delivery {
  Kind kind;
  uint32_t ctx_id;
  int value;
  std::thread::id thread;
  void *user;
};
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Delivery> g_seen;
// Optional action run inside the next delivery (after it is recorded).
std::function<void(const Delivery &)> g_inside;

void HandlerMsg(tubo_handle *chan, void *);
void HandlerStatus(tubo_handle *chan, void *);
void HandlerChange(tubo_handle *chan, void *);

uint32_t RecCtxId(Kind, const void *r) { return static_cast<const Rec *>(r)->ctx_id; }
void RecFree(Kind, void *r) {
  g_freed++;
  free(r);
}
void Deliver(Kind kind, void *r, const CtxView &ctx) {
  auto *rec = static_cast<Rec *>(r);
  Delivery d{kind, rec->ctx_id, rec->value, std::this_thread::get_id(), ctx.user_ctx};
  std::function<void(const Delivery &)> inside;
  {
    // The hook goes to the delivery that is seen first.
    std::lock_guard lock(g_mu);
    inside.swap(g_inside);
    g_seen.push_back(d);
  }
  g_cv.notify_all();
  if (inside) inside(d);
}

const ClientTexts kTexts = {
    "%s: attach %d %d %d\n",
    "%s: ref %u %u %d %u\n",
    "%s: clean %u %u %d %u\n",
    "ERR:%s: detach %d(%s)\n",
    "ERR:%s: client nomem %zu\n",
    "ERR:%s: create %d(%s)\n",
    "ERR:%s: attach %d(%s)\n",
    "ERR:%s: ctx nomem %zu\n",
    {"ERR:%s: get %d(%s)\n", "ERR:%s: get %d(%s)\n", "ERR:%s: get %d(%s)\n"},
    {"ERR:%s: null\n", "ERR:%s: null\n", "ERR:%s: null\n"},
    {"ERR:%s: no ctx %d\n", "ERR:%s: no ctx %d\n", "ERR:%s: no ctx %d\n"},
    nullptr,
};
const ClientSide kSide = {&g_clients, &g_contexts, {HandlerMsg, HandlerStatus, HandlerChange},
                          RecCtxId,   RecFree,     Deliver,
                          "alloc",    "free",      {"msg", "status", "change"},
                          &kTexts,    576,         nullptr};

void HandlerMsg(tubo_handle *chan, void *) { Drain(kSide, Kind::kMessage, chan); }
void HandlerStatus(tubo_handle *chan, void *) { Drain(kSide, Kind::kStatus, chan); }
void HandlerChange(tubo_handle *chan, void *) { Drain(kSide, Kind::kChange, chan); }

using testing::LoopThread;

const AnyCallback kSome[kCallbackSlots] = {reinterpret_cast<AnyCallback>(&abort), nullptr, nullptr, nullptr};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_freed = 0;
    live_before_ = loop_test_live_tubos();
  }
  // Loops outlive the contexts that name them: TearDown releases those first.
  LoopThread a, b;
  // A callback can be held inside on this; it outlives every callback.
  std::mutex hold_;
  void TearDown() override {
    ReleaseAllForTest(kSide);
    EXPECT_EQ(testing::LockedCount(g_clients), 0u);
    // A loop thread may still be destroying a channel it released.
    for (int i = 0; i < 100 && loop_test_live_tubos() != live_before_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(loop_test_live_tubos(), live_before_);
    loop_fault_clear();
    std::lock_guard lock(g_mu);
    g_inside = nullptr;
  }

  uint32_t Alloc(wheel *loop, uint32_t wanted, void *user = nullptr) {
    uint32_t id = wanted;
    EXPECT_EQ(AllocCtx(kSide, loop, kSome, user, &id), 0u);
    return id;
  }
  PostResult PostValue(Kind kind, uint32_t ctx_id, int value) {
    auto *r = static_cast<Rec *>(malloc(sizeof(Rec)));
    *r = {ctx_id, value};
    int rc = 0;
    uint32_t client = 0;
    const PostResult res = Post(kSide, kind, ctx_id, r, &rc, &client);
    if (res != PostResult::kPosted) free(r);
    return res;
  }
  bool WaitSeen(size_t n) {
    std::unique_lock lock(g_mu);
    return g_cv.wait_for(lock, 5s, [&] { return g_seen.size() >= n; });
  }
  LoopClient *ClientOf(uint32_t ctx_id) {
    auto *ctx = static_cast<ClientCtx *>(pkgdist_db_find_id(&g_contexts, ctx_id));
    if (ctx == nullptr) return nullptr;
    for (auto *c = static_cast<LoopClient *>(g_clients.first); c != nullptr; c = c->next) {
      if (c->id == ctx->client_id && c->loop == ctx->loop) return c;
    }
    return nullptr;
  }

  uint32_t live_before_ = 0;
};

TEST_F(ClientTest, NewsRunsOnTheRegisteringLoopInPostingOrder) {
  const uint32_t cls = Alloc(a.loop(), 2);
  const uint32_t chg = Alloc(b.loop(), 1);
  std::thread producer([&] {  // CTRL_RX's role
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(PostValue(Kind::kMessage, cls, i), PostResult::kPosted);
      ASSERT_EQ(PostValue(Kind::kChange, chg, 100 + i), PostResult::kPosted);
    }
  });
  producer.join();
  ASSERT_TRUE(WaitSeen(100));
  std::lock_guard lock(g_mu);
  int next_msg = 0, next_chg = 100;
  for (const Delivery &d : g_seen) {
    if (d.kind == Kind::kMessage) {
      EXPECT_EQ(d.thread, a.id());
      EXPECT_EQ(d.value, next_msg++);
    } else {
      EXPECT_EQ(d.thread, b.id());
      EXPECT_EQ(d.value, next_chg++);
    }
  }
}

TEST_F(ClientTest, StatusContextsShareTheLoopsChannelUntilTheLastIsDelivered) {
  const uint32_t s1 = Alloc(a.loop(), 0);
  const uint32_t s2 = Alloc(a.loop(), 0);
  EXPECT_GE(s1, 10u);
  EXPECT_NE(s1, s2);
  LoopClient *client = ClientOf(s1);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client, ClientOf(s2));
  EXPECT_EQ(client->refs, 2u);
  const uint32_t first_client_id = client->id;

  ASSERT_EQ(PostValue(Kind::kStatus, s1, 1), PostResult::kPosted);
  ASSERT_TRUE(WaitSeen(1));
  std::this_thread::sleep_for(50ms);               // the handler releases the context after the call
  EXPECT_EQ(testing::LockedCount(g_clients), 1u);  // still serving s2
  ASSERT_EQ(PostValue(Kind::kStatus, s2, 2), PostResult::kPosted);
  ASSERT_TRUE(WaitSeen(2));
  for (int i = 0; i < 100 && testing::LockedCount(g_clients) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::LockedCount(g_clients), 0u);  // the last status took the channel with it
  EXPECT_EQ(testing::LockedCount(g_contexts), 0u);

  const uint32_t s3 = Alloc(a.loop(), 0);
  ASSERT_NE(ClientOf(s3), nullptr);
  EXPECT_NE(ClientOf(s3)->id, first_client_id);
}

TEST_F(ClientTest, StatusCallbackThatSendsAgainKeepsTheChannel) {
  const uint32_t s1 = Alloc(a.loop(), 0);
  std::atomic<uint32_t> s2{0};
  {
    std::lock_guard lock(g_mu);
    g_inside = [&](const Delivery &) { s2 = Alloc(a.loop(), 0); };
  }
  ASSERT_EQ(PostValue(Kind::kStatus, s1, 1), PostResult::kPosted);
  ASSERT_TRUE(WaitSeen(1));
  for (int i = 0; i < 100 && s2 == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(s2.load(), 0u);
  ASSERT_EQ(PostValue(Kind::kStatus, s2, 2), PostResult::kPosted);  // through the same, surviving channel
  ASSERT_TRUE(WaitSeen(2));
  EXPECT_EQ(g_seen[1].thread, a.id());
}

TEST_F(ClientTest, ReRegistrationMovesTheContextToTheNewLoop) {
  Alloc(a.loop(), 3);
  Alloc(a.loop(), 3);  // the same registration again: no second reference
  EXPECT_EQ(ClientOf(3)->refs, 1u);
  Alloc(b.loop(), 3);                              // from another loop: delivery follows
  EXPECT_EQ(testing::LockedCount(g_clients), 1u);  // the first loop's channel is gone
  ASSERT_EQ(PostValue(Kind::kMessage, 3, 7), PostResult::kPosted);
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_EQ(g_seen[0].thread, b.id());
  EXPECT_TRUE(FreeCtx(kSide, 3));  // one release ends it
}

TEST_F(ClientTest, RecordsQueuedForAMovedContextFollowIt) {
  Alloc(a.loop(), 4);
  Alloc(a.loop(), 1);  // keeps the first loop's clients busy with another context
  // Hold the first loop so records pile up in its channel.
  std::unique_lock held(hold_);
  {
    std::lock_guard lock(g_mu);
    g_inside = [this](const Delivery &) { std::lock_guard wait(hold_); };
  }
  ASSERT_EQ(PostValue(Kind::kChange, 1, 0), PostResult::kPosted);
  ASSERT_TRUE(WaitSeen(1));  // the first loop is now stuck inside that delivery
  ASSERT_EQ(PostValue(Kind::kMessage, 4, 1), PostResult::kPosted);
  ASSERT_EQ(PostValue(Kind::kMessage, 4, 2), PostResult::kPosted);
  std::thread mover([&] { Alloc(b.loop(), 4); });  // the detach waits for nothing: another channel
  mover.join();
  held.unlock();
  ASSERT_TRUE(WaitSeen(3));
  EXPECT_EQ(g_seen[1].thread, b.id());
  EXPECT_EQ(g_seen[2].thread, b.id());
  EXPECT_EQ(g_seen[1].value, 1);
  EXPECT_EQ(g_seen[2].value, 2);
}

TEST_F(ClientTest, DetachFreesRecordsStillQueued) {
  Alloc(a.loop(), 5);
  // A second context keeps the loop busy so records for 5 stay queued.
  Alloc(a.loop(), 1);
  std::unique_lock held(hold_);
  {
    std::lock_guard lock(g_mu);
    g_inside = [this](const Delivery &) { std::lock_guard wait(hold_); };
  }
  ASSERT_EQ(PostValue(Kind::kChange, 1, 0), PostResult::kPosted);
  ASSERT_TRUE(WaitSeen(1));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PostValue(Kind::kMessage, 5, i), PostResult::kPosted);
  EXPECT_TRUE(FreeCtx(kSide, 5));  // another channel than the busy handler's: no wait
  EXPECT_EQ(g_freed.load(), 3);
  held.unlock();
}

TEST_F(ClientTest, ReleaseWaitsForARunningCallbackOfThatContext) {
  Alloc(a.loop(), 2);
  std::atomic<bool> in_call{false}, call_done{false};
  {
    std::lock_guard lock(g_mu);
    g_inside = [&](const Delivery &) {
      in_call = true;
      std::this_thread::sleep_for(200ms);
      call_done = true;
    };
  }
  ASSERT_EQ(PostValue(Kind::kMessage, 2, 0), PostResult::kPosted);
  while (!in_call) std::this_thread::yield();
  FreeCtx(kSide, 2);
  EXPECT_TRUE(call_done);  // once the detach returns, the callback is over
}

TEST_F(ClientTest, CallbackMayReleaseItsOwnContext) {
  Alloc(a.loop(), 2);
  std::atomic<bool> released{false};
  std::unique_lock held(hold_);
  {
    std::lock_guard lock(g_mu);
    g_inside = [&, this](const Delivery &) {
      std::lock_guard wait(hold_);
      released = FreeCtx(kSide, 2);
    };
  }
  ASSERT_EQ(PostValue(Kind::kMessage, 2, 0), PostResult::kPosted);
  ASSERT_TRUE(WaitSeen(1));
  ASSERT_EQ(PostValue(Kind::kMessage, 2, 1), PostResult::kPosted);  // queued behind the running call
  held.unlock();
  for (int i = 0; i < 100 && !released; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_seen.size(), 1u);  // the second record died with the channel
  EXPECT_EQ(g_freed.load(), 2);
}

TEST_F(ClientTest, PostingNeedsAContextAndAClientOfTheRightKind) {
  EXPECT_EQ(PostValue(Kind::kMessage, 2, 0), PostResult::kNoContext);
  uint32_t id = 0;
  ASSERT_EQ(AllocCtx(kSide, nullptr, kSome, nullptr, &id), 0u);  // no loop: no client
  EXPECT_EQ(PostValue(Kind::kStatus, id, 0), PostResult::kNoClient);
  EXPECT_FALSE(FreeCtx(kSide, id));
  Alloc(a.loop(), 2);
  EXPECT_EQ(PostValue(Kind::kStatus, 2, 0), PostResult::kNoClient);  // a class client takes only messages
  EXPECT_FALSE(FreeCtx(kSide, 99));                                  // unknown id: nothing
}

TEST_F(ClientTest, FailuresMakeNothingAndKeepTheCallersId) {
  struct Case {
    loop_fault_point point;
    uint32_t want;
  } cases[] = {{LOOP_FAULT_TUBO_CREATE, PKGDIST_N_SYS}, {LOOP_FAULT_WHEEL_ATTACH_TUBO, PKGDIST_N_SYS}};
  for (const auto &c : cases) {
    loop_fault_arm(c.point, ENOMEM, 0);
    uint32_t id = 0;
    EXPECT_EQ(AllocCtx(kSide, a.loop(), kSome, nullptr, &id), c.want);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(testing::LockedCount(g_clients), 0u);
    EXPECT_EQ(testing::LockedCount(g_contexts), 0u);
    loop_fault_clear();
  }
  // A failed put leaves the record with the caller.
  const uint32_t s = Alloc(a.loop(), 0);
  loop_fault_arm(LOOP_FAULT_TUBO_PUT, ENOMEM, 0);
  auto *r = static_cast<Rec *>(malloc(sizeof(Rec)));
  *r = {s, 0};
  int rc = 0;
  uint32_t client = 0;
  EXPECT_EQ(Post(kSide, Kind::kStatus, s, r, &rc, &client), PostResult::kPutFailed);
  EXPECT_EQ(rc, ENOMEM);
  free(r);
}

TEST(ClientMatch, KeyZeroFindsTheLoopsStatusClient) {
  wheel *l1 = reinterpret_cast<wheel *>(0x1000), *l2 = reinterpret_cast<wheel *>(0x2000);
  LoopClient status{nullptr, 12, l1, nullptr, 1, Kind::kStatus, 1};
  LoopClient fixed{nullptr, 3, l1, nullptr, 1, Kind::kMessage, 2};
  pkgdist_client_key k0{l1, 0}, k3{l1, 3}, other{l2, 0};
  EXPECT_TRUE(pkgdist_client_match(&status, &k0));
  EXPECT_FALSE(pkgdist_client_match(&fixed, &k0));
  EXPECT_TRUE(pkgdist_client_match(&fixed, &k3));
  EXPECT_FALSE(pkgdist_client_match(&status, &other));
}

}  // namespace
}  // namespace pkgdist
