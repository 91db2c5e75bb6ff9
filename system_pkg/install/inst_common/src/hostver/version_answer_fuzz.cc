// A package query's answer comes from the host over ssh: any bytes give a
// version of one line or a refusal.
#include "testkit/fuzz_input.h"
#include "version_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  std::string version;
  if (inst::hostver::ParseVersionAnswer(text.c_str(), &version) == inst::hostver::VersionAnswer::kOk) {
    INST_FUZZ_CHECK(!version.empty() && version.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
