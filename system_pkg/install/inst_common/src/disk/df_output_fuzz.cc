// df output comes from another card over ssh: any bytes give a count or none.
#include "df_output.h"
#include "testkit/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  const auto kb = inst::disk::DfAvailableKb(text.c_str());  // as the caller hands over its buffer
  INST_FUZZ_CHECK(!kb || *kb >= 0);
  return 0;
}
