// "bundle_info.txt" comes inside bundles from outside: any bytes must be read
// safely, and what is read stays within the reader's bounds.
#include "bundle/bundle_info_text.h"
#include "testkit/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  const inst::bundle::InfoText info = inst::bundle::ParseInfoText(text);
  INST_FUZZ_CHECK(info.packages.size() <= inst::bundle::kMaxInfoPackages);
  for (const auto &v : info.values) INST_FUZZ_CHECK(v.size() <= inst::bundle::kMaxInfoLineChars);
  for (const auto &p : info.packages) {
    INST_FUZZ_CHECK(!p.name.empty() && !p.md5.empty() && !p.card_type.empty() && !p.pi_pd.empty());
  }
  if (size > inst::bundle::kMaxInfoTextBytes) INST_FUZZ_CHECK(!info.error.empty());
  return 0;
}
