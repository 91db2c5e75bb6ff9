// The receiver's C boundary: an exception thrown inside an exported call comes
// back as its status, and a failure leaves nothing held; a caller's thread
// cancelled inside a call unwinds through it.
#include <new>
#include <stdexcept>
#include <string>

#include "data_recv_test_util.h"
#include "pkgdist_alloc_fault.h"

namespace pkgdist::data_recv::testing {
namespace {

using pkgdist::testing::CheckCancelledCallUnwinds;
using pkgdist::testing::CheckEveryAllocationFailure;

void OnPulled(uint64_t, const char *, uint32_t, uint32_t, uint32_t, void *) {}

// The request socket's seam, throwing what the test says.
void (*g_raise)() = nullptr;
ssize_t ThrowingSend(const void *, size_t, uint32_t, uint16_t) {
  g_raise();
  return -1;
}

class BoundaryTest : public DataRecvTest {
 protected:
  uint64_t Pull(uint32_t xact) {
    const std::string name = "pulled" + std::to_string(xact);
    return instcomm_pkgdist_get_file(name.c_str(), 3, 1, 2, xact, loop_.loop(), OnPulled, nullptr);
  }
};

TEST_F(BoundaryTest, AnExceptionFromTheRequestSocketIsTheCallsStatusAndTheNextCallWorks) {
  const struct {
    const char *what;
    void (*raise)();
    uint64_t status;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, PKGDIST_ERR_NOMEM},
      {"a standard exception", [] { throw std::runtime_error("socket"); }, PKGDIST_ERR_SYS},
      {"anything else", [] { throw 7; }, PKGDIST_ERR_SYS},
  };
  const Hooks recording = g_hooks;
  uint32_t xact = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_raise = c.raise;
    g_hooks.send_to_lead = ThrowingSend;
    EXPECT_EQ(Pull(++xact), c.status);
    g_hooks = recording;
    EXPECT_EQ(Pull(++xact), 0u);
    EXPECT_EQ(TakeSent(data::kSendReq).size(), 1u);
  }
}

TEST_F(BoundaryTest, AnAllocationFailingAnywhereInACallIsNoMemoryAndTheNextCallWorks) {
  CheckEveryAllocationFailure({
      {"get file", [&](uint32_t xact) { return Pull(xact); }, {}},
      {"cancel", [&](uint32_t xact) { return instcomm_pkgdist_get_file_cancel(xact + 500); },
       [&](uint32_t xact) { ASSERT_EQ(Pull(xact + 500), 0u); }},
  });
}

TEST_F(BoundaryTest, ACallersThreadCancelledInsideACallUnwindsAndLeavesNothingHeld) {
  CheckCancelledCallUnwinds([&] { return Pull(7); }, [&] { return Pull(8); });
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
