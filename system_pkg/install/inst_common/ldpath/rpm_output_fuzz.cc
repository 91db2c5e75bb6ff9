// rpm's file lists, one package's or a batch's: any bytes give files whose
// path is absolute and whole, or a refusal.
#include "foundation/testing/fuzz_input.h"
#include "ldpath/ldpath_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all = inst_fuzz::Text(data, size);
  std::string_view text(all);
  // First line: the packages asked for, blank-separated.
  std::vector<std::string> packages;
  const std::string names = inst_fuzz::TakeLine(text);
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find(' ', at), names.size());
    if (end > at) packages.emplace_back(names.substr(at, end - at));
    at = end + 1;
  }
  std::vector<inst::ldpath::ListedFile> files;
  std::string bad;
  if (inst::ldpath::ParseFileLines(text, &files, &bad)) {
    for (const auto &f : files) INST_FUZZ_CHECK(!f.path.empty() && f.path[0] == '/' && f.path.find('\n') == std::string::npos);
  }
  inst::ldpath::BatchFiles batch;
  if (inst::ldpath::ParseBatchOutput(text, packages, &batch)) {
    INST_FUZZ_CHECK(batch.files.size() == packages.size() && batch.known.size() == packages.size());
    for (const auto &list : batch.files) {
      for (const auto &f : list) INST_FUZZ_CHECK(!f.path.empty() && f.path[0] == '/');
    }
  }
  return 0;
}
