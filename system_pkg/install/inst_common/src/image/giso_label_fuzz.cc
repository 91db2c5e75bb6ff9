// The image YAML's label as the metadata tool prints it: at most 127 word
// characters.
#include <ctype.h>

#include "testkit/fuzz_input.h"
#include "image/image_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  const auto l = inst::image::GisoLabel(text);
  if (!l) return 0;
  INST_FUZZ_CHECK(l->size() <= 127);
  for (char c : *l) INST_FUZZ_CHECK(isalnum(static_cast<unsigned char>(c)) != 0 || c == '_');
  return 0;
}
