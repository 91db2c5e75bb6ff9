// GoogleTest glue for the multi-card test bed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testbed.h"

// Skips the test with the reason when this process cannot build beds (not
// root). Under root nothing is skipped: a bed that fails fails the test.
#define TESTBED_SKIP_IF_UNSUPPORTED()                                                                          \
  do {                                                                                                         \
    if (std::string testbed_why = ::testbed::Unsupported(); !testbed_why.empty()) GTEST_SKIP() << testbed_why; \
  } while (0)

namespace testbed {

// A suite on the bed its CTest run shares (see testkit/bed/CMakeLists.txt), or on
// a bed of its own when run outside CTest. Loss rules are cleared before the
// suite and after every test, so each test starts from a clean bed.
template <int kCards>
class SharedBedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Unsupported().empty()) return;
    try {
      bed_ = Bed::Shared(kCards);
      bed_->ClearLoss();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  static void TearDownTestSuite() { bed_.reset(); }

  void SetUp() override {
    TESTBED_SKIP_IF_UNSUPPORTED();
    ASSERT_NE(bed_, nullptr) << "no bed: " << error_;
  }
  void TearDown() override {
    if (bed_) bed_->ClearLoss();
  }

  Bed& bed() { return *bed_; }

  inline static std::unique_ptr<Bed> bed_;
  inline static std::string error_;
};

}  // namespace testbed
