// Shared set-up of the service-pack tests: the install kit, the platform
// "selmo" with its architectures, info files written under /tmp.
#ifndef INST_SERVICEPACK_SP_TEST_SUPPORT_H
#define INST_SERVICEPACK_SP_TEST_SUPPORT_H

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "inst_strlist.h"
#include "instcomm_status.h"
#include "rpm/rpm_test_support.h"

namespace inst_test {

inline const uint64_t kSpFailed = instcomm_status_error(INSTCOMM_E_FAILED);
inline const uint64_t kSpInvalid = instcomm_status_error(INSTCOMM_E_INVALID);
inline const uint64_t kSpNoAccess = instcomm_status_error(INSTCOMM_E_ACCESS);

class SpTest : public NewFormatTest {
 protected:
  void SetUp() override {
    NewFormatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS", "x86_64", 1);
    setenv("PLATFORM_ARCHS_YKV_SUPPORTED_ARCHS", "x86_64,aarch64", 1);
  }
  void TearDown() override {
    unsetenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS");
    unsetenv("PLATFORM_ARCHS_YKV_SUPPORTED_ARCHS");
    NewFormatTest::TearDown();
  }
};

inline void WriteText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The texts of a C list, freed afterwards.
inline std::vector<std::string> TakeList(char **&list, uint32_t n) {
  std::vector<std::string> out;
  for (uint32_t i = 0; list != nullptr && i < n; ++i) out.emplace_back(list[i] != nullptr ? list[i] : "(null)");
  inst_free_string_list(n, &list);
  return out;
}

}  // namespace inst_test

#endif
