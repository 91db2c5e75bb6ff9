// The component image names file: every value is one word of one line.
#include "testkit/fuzz_input.h"
#include "image/image_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  const auto n = inst::image::ParseNamesText(text);
  for (const std::string *v :
       {&n.host_iso, &n.admin_iso, &n.sdr_iso, &n.common_iso, &n.admin_nbi, &n.admin_nbi_initrd}) {
    INST_FUZZ_CHECK(v->size() < 1024 && v->find_first_of(" \t\n") == std::string::npos);
  }
  return 0;
}
