// The metadata query's output is rpm's print of package headers that come from
// outside: any bytes give records or a first error, never both a record past
// an error nor a value holding a framing character.
#include <string.h>

#include "testkit/fuzz_input.h"
#include "rpm/mdata_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = inst_fuzz::Text(data, size);
  const inst::rpm::ParsedOutput out = inst::rpm::ParseMdataOutput(text);
  for (const auto &r : out.records) {
    for (const std::string &v : r.values)
      INST_FUZZ_CHECK(v.find('\x1c') == std::string::npos && v.find('\x1d') == std::string::npos);
    for (const std::string &l : r.provides_lines) {
      std::string name, relop, version;
      inst::rpm::SplitProvideLine(l, name, relop, version);
      INST_FUZZ_CHECK(name.size() + relop.size() + version.size() <= l.size());
    }
  }
  INST_FUZZ_CHECK(out.records.size() <= size / inst::rpm::kMdataKeyCount + 1);
  return 0;
}
