// A netboot image's metadata comes out of its initrd: any bytes give a record
// or a header error.
#include "testkit/fuzz_input.h"
#include "image/image_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  const auto t = inst::image::ParseInfoText(text, inst::image::InfoShape::kNetboot);
  INST_FUZZ_CHECK(t.error != inst::image::InfoText::kType);
  INST_FUZZ_CHECK(t.error == inst::image::InfoText::kNone || t.converted < 3);
  for (const auto &p : t.packages) INST_FUZZ_CHECK(!p.empty() && p.size() < 1024);
  return 0;
}
