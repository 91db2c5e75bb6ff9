// rpm's file lists, one package's, a batch's or every installed package's: any
// bytes give files whose path is absolute and whole, or a refusal.
#include "testkit/fuzz_input.h"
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
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    inst::ldpath::ListedFile f;
    if (inst::ldpath::ParseFileLine(line, &f)) {
      INST_FUZZ_CHECK(!f.path.empty() && f.path[0] == '/' && f.path.find('\n') == std::string::npos);
    }
  }
  // Every package's lines lie within the output and are all files.
  auto check = [&](const inst::ldpath::BatchFiles &b) {
    INST_FUZZ_CHECK(b.ranges.size() == packages.size() && b.known.size() == packages.size());
    for (const auto &[begin, end] : b.ranges) {
      INST_FUZZ_CHECK(begin <= end && end <= text.size());
      for (std::string_view rest = text.substr(begin, end - begin); !rest.empty();) {
        const size_t nl = rest.find('\n');
        inst::ldpath::ListedFile f;
        INST_FUZZ_CHECK(inst::ldpath::ParseFileLine(rest.substr(0, nl), &f) && f.path[0] == '/');
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
    }
  };
  // A batch names its packages in order; the listing of every package holds
  // each package asked for once.
  if (inst::ldpath::BatchFiles batch; inst::ldpath::ParseBatchOutput(text, packages, &batch)) check(batch);
  if (inst::ldpath::BatchFiles listed; inst::ldpath::ParseAllOutput(text, packages, &listed)) check(listed);
  return 0;
}
