// "iso_info.txt" comes from an image: any bytes give a record or the first
// error, never a package list past a failed header.
#include "testkit/fuzz_input.h"
#include "image/image_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  const auto t = inst::image::ParseInfoText(text, inst::image::InfoShape::kIso);
  INST_FUZZ_CHECK(t.error == inst::image::InfoText::kNone || t.packages.empty());
  INST_FUZZ_CHECK(t.error != inst::image::InfoText::kNone || (t.type >= 1 && t.type <= 6));
  for (const auto &p : t.packages) INST_FUZZ_CHECK(!p.empty() && p.size() < 1024);
  return 0;
}
