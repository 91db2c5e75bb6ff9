// The waits of a held-off call: a cancel is taken in a wait or as the next
// call starts, never after the wait has ended, and a wait's own limit holds
// across the slices it waits in.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/c_boundary.h"
#include "base/cancel_points.h"
#include "base/unique_fd.h"
#include "cancel_rounds.h"

namespace {

using namespace std::chrono;

// Set by the body's guard when a cancel unwinds it outside its waits.
std::atomic<bool> g_taken_in_body{false};

// One wait that ends at once, of each kind.
struct WaitKind {
  std::string name;
  void (*wait)(int devnull);
};

void PrintTo(const WaitKind &k, std::ostream *os) { *os << k.name; }

const WaitKind kWaits[] = {
    {"Poll", [](int) { (void)inst::CancellablePoll(nullptr, 0, 0); }},
    {"Write", [](int devnull) { (void)inst::CancellableWrite(devnull, "x", 1); }},
    {"Sleep", [](int) { inst::SleepCancellably(milliseconds(0)); }},
};

class LateCancel : public ::testing::TestWithParam<WaitKind> {};

// After each wait the body opens and closes a descriptor, as the libraries'
// calls log after a print-out: open and close are the C library's
// cancellation points, and a cancel taken there would leave the descriptor
// open or end the process from a destructor. A cancel that comes just as a
// wait ends must wait for the next one.
TEST_P(LateCancel, IsTakenInAWaitNeverAfterIt) {
  const WaitKind &kind = GetParam();
  g_taken_in_body = false;
  inst_test::CancelCase c;
  c.name = kind.name;
  c.call = [&kind] {
    inst::CallGuardedVoid([&kind] {
      const inst::UniqueFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
      for (int i = 0; i < 4; ++i) {
        kind.wait(devnull.get());
        struct Guard {
          bool done = false;
          ~Guard() {
            if (!done) g_taken_in_body = true;
          }
        } guard;
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
        guard.done = true;
      }
    });
  };
  c.whole = [] { return g_taken_in_body ? "a cancel was taken after its wait had ended" : ""; };
  c.rounds = 3000;
  c.most_delay = microseconds(200);
  inst_test::RunCancelRounds(c);
}

INSTANTIATE_TEST_SUITE_P(Waits, LateCancel, ::testing::ValuesIn(kWaits),
                         [](const auto &info) { return info.param.name; });

// Waiting in slices keeps the caller's limit: a poll with nothing to read
// lasts its whole timeout, and one whose data comes meanwhile returns with it.
TEST(CancellablePoll, KeepsItsTimeoutAcrossSlices) {
  inst::UniqueFd r, w;
  ASSERT_TRUE(inst::MakePipe(r, w));
  inst::CallGuardedVoid([&] {
    pollfd p = {r.get(), POLLIN, 0};
    const auto start = steady_clock::now();
    EXPECT_EQ(inst::CancellablePoll(&p, 1, 70), 0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(70));

    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(45));
      ASSERT_EQ(write(w.get(), "x", 1), 1);
    });
    EXPECT_EQ(inst::CancellablePoll(&p, 1, -1), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    writer.join();
  });
}

}  // namespace
