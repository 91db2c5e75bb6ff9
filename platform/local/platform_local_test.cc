// The platform-local client on a live event loop: answers from the loopback
// interface (read only, nothing is sent) and from the node-id setting.
#include "platform/platform_local.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wheel.h"

using ::testing::ElementsAre;

namespace {

// What the callbacks saw, in order, as words like "addr 127.0.0.1".
struct Seen {
  // Guards the fields below, since Add runs on the loop thread while the test thread reads and
  // resets them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  // The default id means no loop thread has reported in yet; LoopRunning relies on that.
  std::thread::id loop_thread;
  bool off_loop = false;

  // Records one event and notes whether it came from another thread than loop_thread. The flag is
  // sticky, so TearDown can check it once for the whole run.
  void Add(std::string e) {
    std::lock_guard lock(mu);
    if (std::this_thread::get_id() != loop_thread) off_loop = true;
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits until `n` events came (a generous bound so a broken build cannot hang).
  std::vector<std::string> WaitCount(size_t n) {
    // Returns a copy of everything seen so far, which can be more than n events, or fewer after a
    // timeout. Callers therefore check the contents and don't take the return itself as success.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    return events;
  }
  // Puts the record back to its starting state, including the empty thread id. It has to run while
  // no loop thread is alive, or later callbacks would count as off the loop.
  void Reset() {
    std::lock_guard lock(mu);
    events.clear();
    loop_thread = std::thread::id();
    off_loop = false;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu);
    return events;
  }
};

// OnError gets no context argument, so it finds the current record here. SetUp sets it before the
// loop starts, and TearDown clears it after the loop thread has been joined.
Seen* g_seen = nullptr;

void OnConnect(platform_local_handle*, int status, void* ctx) {
  static_cast<Seen*>(ctx)->Add("connect " + std::to_string(status));
}
void OnError(platform_local_handle*, int code) { g_seen->Add("error " + std::to_string(code)); }
void OnAddrReg(platform_local_handle*, int status, void* ctx) {
  static_cast<Seen*>(ctx)->Add("addr reg " + std::to_string(status));
}
void OnNodeReg(platform_local_handle*, int status, void* ctx) {
  static_cast<Seen*>(ctx)->Add("nodeid reg " + std::to_string(status));
}
// The record holds the address in host byte order, so htonl turns it round for inet_ntoa:
// 0x7f000001 prints as 127.0.0.1. inet_ntoa returns a static buffer, which is copied into a string
// at once.
void OnAddr(platform_local_handle*, const platform_local_ip_addr* rec, void* ctx) {
  in_addr a{htonl(rec->addr)};
  static_cast<Seen*>(ctx)->Add(std::string("addr ") + inet_ntoa(a) +
                               (platform_local_ip_addr_has_addr(rec) ? "" : " (absent)"));
}
// Goes through nodeid_create0 so that the copying call is tested too. The copy belongs to this
// callback and is destroyed after its three numbers are formatted, for example as "nodeid 0/12/1".
void OnNode(platform_local_handle*, const nodeid* rec, void* ctx) {
  nodeid* copy = nullptr;
  ASSERT_EQ(nodeid_create0(rec, &copy), 0);
  static_cast<Seen*>(ctx)->Add("nodeid " + std::to_string(copy->rack) + "/" + std::to_string(copy->slot) + "/" +
                               std::to_string(copy->cpu));
  nodeid_destroy(copy);
}

// Each test gets a handle on a loop that runs on its own thread, while the test body makes its
// calls from the test thread. Some tests call TearDown and SetUp themselves to get a fresh pair
// for each table row.
class PlatformLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set to known values first, so settings from the shell or an earlier test
    // can't change the answers.
    setenv("PLATFORM_LOCAL_IFACE", "lo", 1);
    setenv("PLATFORM_NODE_ID", "0/12/1", 1);
    unsetenv("PLATFORM_LOCAL_ADDR_DELAY_MS");
    unsetenv("PLATFORM_LOCAL_NODEID_DELAY_MS");
    unsetenv("PLATFORM_LOCAL_REFUSE");
    seen_.Reset();
    g_seen = &seen_;
    loop_ = wheel_create("platform-local-test", 0);
    ASSERT_NE(loop_, nullptr);
    ASSERT_EQ(platform_local_handle_create(&h_, loop_, &seen_), 0);
    // The callbacks are installed before the loop thread exists, so no event can arrive while one
    // is still unset.
    platform_local_set_connect_cb(h_, OnConnect);
    platform_local_set_error_cb(h_, OnError);
    platform_local_set_ip_addr_reg_cb(h_, OnAddrReg);
    platform_local_set_ip_addr_cb(h_, OnAddr);
    platform_local_set_nodeid_reg_cb(h_, OnNodeReg);
    platform_local_set_nodeid_cb(h_, OnNode);
    // The thread stores its id before it blocks in the loop, and SetUp waits for that id. Without
    // the wait, a callback could be compared with an empty id and be reported as off the loop.
    thread_ = std::thread([this] {
      {
        std::lock_guard lock(seen_.mu);
        seen_.loop_thread = std::this_thread::get_id();
      }
      wheel_block(loop_);
    });
    while (!LoopRunning()) std::this_thread::yield();
  }
  bool LoopRunning() {
    std::lock_guard lock(seen_.mu);
    return seen_.loop_thread != std::thread::id();
  }
  void TearDown() override {
    // A test may have stopped and joined the loop already; the thread is then no longer joinable
    // and this step is skipped.
    if (thread_.joinable()) {
      wheel_exit_from_block(loop_, 0);
      thread_.join();
    }
    // The handle goes before the loop it was created on, and both go after the join, so no
    // callback is running by then.
    platform_local_handle_destroy(h_);
    wheel_destroy(loop_);
    EXPECT_FALSE(seen_.off_loop) << "a callback ran off the loop thread";
    g_seen = nullptr;
    // Environment variables belong to the whole process and would carry over into the next test.
    for (const char* v : {"PLATFORM_LOCAL_IFACE", "PLATFORM_NODE_ID", "PLATFORM_LOCAL_ADDR_DELAY_MS",
                          "PLATFORM_LOCAL_NODEID_DELAY_MS", "PLATFORM_LOCAL_REFUSE"}) {
      unsetenv(v);
    }
  }
  // Connects and greets; the greeting is made once the connect callback came.
  void ConnectAndGreet() {
    ASSERT_EQ(platform_local_connect(h_, 0), 0);
    // Expects exactly one event, so this helper works once after each Reset.
    ASSERT_THAT(seen_.WaitCount(1), ElementsAre("connect 0"));
    platform_local_hello hello{};
    char name[] = "quindle";
    platform_local_hello_set_client_name(&hello, name);
    ASSERT_EQ(platform_local_client_hi(h_, &hello), 0);
  }
  // Registers for the address first and the node id second. The expected event lists depend on
  // this order when no delay is set.
  void RegisterBoth() {
    platform_local_reg_req req{};
    ASSERT_EQ(platform_local_register_for_my_ip_address(h_, &req, 0), 0);
    ASSERT_EQ(platform_local_register_for_my_nodeid(h_, &req, 0), 0);
  }

  Seen seen_;
  wheel* loop_ = nullptr;
  platform_local_handle* h_ = nullptr;
  std::thread thread_;
};

TEST_F(PlatformLocal, DeliversAddressAndNodeIdOnTheLoop) {
  ConnectAndGreet();
  RegisterBoth();
  // Five events: the connect result, then a registration reply and a fact for each of the two
  // registrations.
  EXPECT_THAT(seen_.WaitCount(5),
              ElementsAre("connect 0", "addr reg 0", "addr 127.0.0.1", "nodeid reg 0", "nodeid 0/12/1"));
}

TEST_F(PlatformLocal, EitherFactMayComeFirst) {
  struct Row {
    const char* addr_delay;
    const char* node_delay;
    const char* first;
    const char* second;
  };
  for (const Row& row :
       {Row{"0", "300", "addr 127.0.0.1", "nodeid 0/12/1"}, Row{"300", "0", "nodeid 0/12/1", "addr 127.0.0.1"}}) {
    // The framework has already run SetUp, so each row first takes that state down and then builds
    // a new one. The delays are set after SetUp, which would clear them, and before connecting.
    TearDown();
    SetUp();
    setenv("PLATFORM_LOCAL_ADDR_DELAY_MS", row.addr_delay, 1);
    setenv("PLATFORM_LOCAL_NODEID_DELAY_MS", row.node_delay, 1);
    ConnectAndGreet();
    RegisterBoth();
    const auto ev = seen_.WaitCount(5);
    ASSERT_EQ(ev.size(), 5u);
    std::vector<std::string> facts;
    for (const auto& e : ev) {
      if (e.rfind("addr 1", 0) == 0 || e.rfind("nodeid 0", 0) == 0) facts.push_back(e);
    }
    EXPECT_THAT(facts, ElementsAre(row.first, row.second)) << row.addr_delay << "/" << row.node_delay;
  }
}

// A fact that can't be found gives a registration reply with an errno value and then an error
// callback with the same value. The other registration still succeeds, so every row yields four
// events after the connect.
TEST_F(PlatformLocal, MissingFactsAreAnsweredAndNeverDelivered) {
  struct Row {
    const char* iface;
    const char* node;  // nullptr: unset
    std::vector<std::string> expect;
  };
  const std::vector<Row> rows = {
      {"no-such-if0", "1/2/3", {"addr reg 19", "error 19", "nodeid reg 0", "nodeid 1/2/3"}},  // ENODEV
      {"lo", nullptr, {"addr reg 0", "addr 127.0.0.1", "nodeid reg 2", "error 2"}},           // ENOENT
      {"lo", "1/2", {"addr reg 0", "addr 127.0.0.1", "nodeid reg 22", "error 22"}},           // EINVAL
      {"lo", "1/2/3/4", {"addr reg 0", "addr 127.0.0.1", "nodeid reg 22", "error 22"}},
      {"lo", "256/0/0", {"addr reg 0", "addr 127.0.0.1", "nodeid reg 22", "error 22"}},
      {"lo", "a/b/c", {"addr reg 0", "addr 127.0.0.1", "nodeid reg 22", "error 22"}},
      {"lo", "1/2/3x", {"addr reg 0", "addr 127.0.0.1", "nodeid reg 22", "error 22"}},
      {"lo", "-1/2/3", {"addr reg 0", "addr 127.0.0.1", "nodeid reg 22", "error 22"}},
  };
  for (const Row& row : rows) {
    TearDown();
    SetUp();
    setenv("PLATFORM_LOCAL_IFACE", row.iface, 1);
    if (row.node != nullptr) {
      setenv("PLATFORM_NODE_ID", row.node, 1);
    } else {
      unsetenv("PLATFORM_NODE_ID");
    }
    ConnectAndGreet();
    RegisterBoth();
    auto ev = seen_.WaitCount(1 + row.expect.size());
    // Drops "connect 0", which ConnectAndGreet has already checked, so the rest can be compared
    // with the row.
    ev.erase(ev.begin());
    EXPECT_EQ(ev, row.expect) << row.iface << " " << (row.node ? row.node : "(unset)");
  }
}

TEST_F(PlatformLocal, RefusedConnectionAndCallsOutOfOrder) {
  platform_local_reg_req req{};
  EXPECT_EQ(platform_local_register_for_my_ip_address(h_, &req, 0), ENOTCONN);
  platform_local_hello hello{};
  // The missing name is reported even though the handle isn't connected either, so arguments are
  // checked before the connection state. With the name set, the same call gives ENOTCONN.
  EXPECT_EQ(platform_local_client_hi(h_, &hello), EINVAL);  // name absent
  char name[] = "quindle";
  platform_local_hello_set_client_name(&hello, name);
  EXPECT_EQ(platform_local_client_hi(h_, &hello), ENOTCONN);
  EXPECT_EQ(platform_local_connect(h_, 1), EINVAL);

  // No service at all: the call fails and leaves nothing pending.
  setenv("PLATFORM_LOCAL_REFUSE", "now", 1);
  EXPECT_EQ(platform_local_connect(h_, 0), ECONNREFUSED);

  setenv("PLATFORM_LOCAL_REFUSE", "1", 1);
  // With this setting the call itself succeeds and the refusal arrives through the connect
  // callback, unlike the immediate failure above.
  ASSERT_EQ(platform_local_connect(h_, 0), 0);
  EXPECT_THAT(seen_.WaitCount(1), ElementsAre("connect 111"));  // ECONNREFUSED
  EXPECT_EQ(platform_local_client_hi(h_, &hello), ENOTCONN);

  unsetenv("PLATFORM_LOCAL_REFUSE");
  // A refused handle can be connected again without being recreated.
  ASSERT_EQ(platform_local_connect(h_, 0), 0);
  // The answer is the same whether the first attempt is still pending or has completed, so this
  // check doesn't depend on timing. The call after the wait covers the connected state.
  EXPECT_EQ(platform_local_connect(h_, 0), EALREADY);
  seen_.WaitCount(2);
  EXPECT_EQ(platform_local_register_for_my_nodeid(h_, &req, 0), EPROTO);  // not greeted
  EXPECT_EQ(platform_local_register_for_my_nodeid(h_, nullptr, 0), EINVAL);
  EXPECT_EQ(platform_local_connect(h_, 0), EALREADY);
}

TEST_F(PlatformLocal, DestroyWithDeliveriesPendingCallsNothingMore) {
  // A delay of 60 seconds is far longer than the test runs, so both facts are still pending when
  // the handle is destroyed.
  setenv("PLATFORM_LOCAL_ADDR_DELAY_MS", "60000", 1);
  setenv("PLATFORM_LOCAL_NODEID_DELAY_MS", "60000", 1);
  ConnectAndGreet();
  RegisterBoth();
  // Waits for the connect result and both replies, so that only the delayed facts are outstanding.
  seen_.WaitCount(3);
  wheel_exit_from_block(loop_, 0);
  thread_.join();
  platform_local_handle_destroy(h_);
  // TearDown destroys h_ again, and a null handle makes that call harmless.
  h_ = nullptr;
  EXPECT_THAT(seen_.Now(), ElementsAre("connect 0", "addr reg 0", "nodeid reg 0"));
}

// Needs no fixture, because these calls are refused before any loop is involved. Destroying a null
// handle must simply return.
TEST(PlatformLocalArgs, CreateNeedsALoop) {
  platform_local_handle* h = nullptr;
  EXPECT_EQ(platform_local_handle_create(&h, nullptr, nullptr), EINVAL);
  EXPECT_EQ(platform_local_handle_create(nullptr, nullptr, nullptr), EINVAL);
  EXPECT_EQ(platform_local_set_connect_cb(nullptr, OnConnect), EINVAL);
  platform_local_handle_destroy(nullptr);
}

}  // namespace
