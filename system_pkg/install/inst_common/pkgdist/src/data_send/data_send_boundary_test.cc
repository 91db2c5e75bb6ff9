// The lead's C boundary: an allocation that fails inside an exported call comes
// back as its status and leaves nothing held; a caller's thread cancelled
// inside a call unwinds through it.
#include "data_send_test_util.h"
#include "pkgdist_alloc_fault.h"

namespace pkgdist::data_send::testing {
namespace {

using pkgdist::testing::CheckCancelledCallUnwinds;
using pkgdist::testing::CheckEveryAllocationFailure;

class BoundaryTest : public DataSendTest {
 protected:
  void SetUp() override {
    DataSendTest::SetUp();
    Write("a", Random(3000, 1));
    Write("b", Random(5000, 2));
  }
  uint64_t Send(uint32_t xact) {
    char a[] = "a", b[] = "b";
    char *names[] = {a, b};
    return instcomm_pkgdist_data_send_file(names, 2, 1, 3, 1, xact, 3, nullptr, 0, loop_->loop(), StatusCb, nullptr);
  }
  uint64_t Delete(uint32_t xact) {
    char a[] = "a";
    char *names[] = {a};
    return instcomm_pkgdist_data_send_file_delete(names, 1, 1, xact, 3, nullptr, 0, loop_->loop(), StatusCb, nullptr);
  }
};

TEST_F(BoundaryTest, AnAllocationFailingAnywhereInACallIsNoMemoryAndTheNextCallWorks) {
  // The data side's own allocations come back through the boundary.
  EXPECT_GT(CheckEveryAllocationFailure({
                {"send", [&](uint32_t xact) { return Send(xact); }, {}},
                {"delete", [&](uint32_t xact) { return Delete(xact); }, {}},
                {"cancel",
                 [&](uint32_t xact) {
                   return instcomm_pkgdist_data_send_file_cancel(xact + 500, loop_->loop(), StatusCb, nullptr);
                 },
                 [&](uint32_t xact) { ASSERT_EQ(Send(xact + 500), 0u); }},
            }),
            0);
}

TEST_F(BoundaryTest, ACallersThreadCancelledInsideACallUnwindsAndLeavesNothingHeld) {
  CheckCancelledCallUnwinds([&] { return Send(7); }, [&] { return Send(8); });
}

}  // namespace
}  // namespace pkgdist::data_send::testing
