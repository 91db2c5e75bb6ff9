// rpm -qa output comes from the host over ssh: any bytes give a list of whole
// input lines of the wanted kind, and any name a twin or nothing.
#include <string>

#include "testkit/fuzz_input.h"
#include "rpm/host_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text;
  const std::string all = inst_fuzz::Text(data, size);
  text = all;
  const std::string platform = inst_fuzz::TakeLine(text);
  for (bool host : {true, false}) {
    const std::string out = inst::rpm::FilterHostList(text, platform, host);
    INST_FUZZ_CHECK(out.empty() || out.back() == '\n');
    size_t at = 0;
    while (at < out.size()) {
      const size_t nl = out.find('\n', at);
      const std::string line = out.substr(at, nl - at);
      INST_FUZZ_CHECK(line.find(host ? ".host." : ".admin.") != std::string::npos);
      INST_FUZZ_CHECK(line.find('\n') == std::string::npos && text.find(line) != std::string_view::npos);
      at = nl + 1;
    }
  }
  const std::string twin = inst::rpm::AssociateName(text);
  INST_FUZZ_CHECK(twin.empty() || twin.find(".admin") != std::string::npos || twin.find(".host") != std::string::npos);
  return 0;
}
