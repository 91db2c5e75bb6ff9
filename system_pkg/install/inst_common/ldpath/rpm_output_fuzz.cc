// rpm's file lists, one package's, a batch's or every installed package's:
// any bytes give files whose path is absolute and whole, or a refusal, and
// records only where the listing's mark opens one.
#include "testkit/fuzz_input.h"
#include "ldpath/ldpath_internal.h"

using inst::ldpath::ListingRecords;
using inst::ldpath::TextLines;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all = inst_fuzz::Text(data, size);
  std::string_view text(all);
  // First line: the packages asked for, blank-separated; second: the mark.
  std::vector<std::string> packages;
  const std::string names = inst_fuzz::TakeLine(text);
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find(' ', at), names.size());
    if (end > at) packages.emplace_back(names.substr(at, end - at));
    at = end + 1;
  }
  const std::string mark = inst_fuzz::TakeLine(text);
  size_t marks = 0;
  const std::string start = "\a" + mark;
  for (size_t at = text.find(start); !mark.empty() && at != std::string_view::npos; at = text.find(start, at + 1)) {
    ++marks;
  }
  size_t records = 0;
  ListingRecords<TextLines> all_records(mark, text);
  for (std::string_view record; all_records.Next(&record);) {
    ++records;
    INST_FUZZ_CHECK(all_records.offset_after() <= text.size());
    inst::ldpath::ListedFile f;
    if (inst::ldpath::ParseFileRecord(record, &f)) INST_FUZZ_CHECK(!f.path.empty() && f.path[0] == '/');
  }
  INST_FUZZ_CHECK(records <= marks);
  // Every package's records lie within the output and are all files.
  auto check = [&](const inst::ldpath::BatchFiles &b) {
    INST_FUZZ_CHECK(b.ranges.size() == packages.size() && b.known.size() == packages.size());
    for (const auto &[begin, end] : b.ranges) {
      INST_FUZZ_CHECK(begin <= end && end <= text.size());
      ListingRecords<TextLines> in(mark, text.substr(begin, end - begin));
      for (std::string_view record; in.Next(&record);) {
        inst::ldpath::ListedFile f;
        INST_FUZZ_CHECK(inst::ldpath::ParseFileRecord(record, &f) && f.path[0] == '/');
      }
      INST_FUZZ_CHECK(!in.failed());
    }
  };
  // A batch names its packages in order; the listing of every package holds
  // each package asked for once.
  if (inst::ldpath::BatchFiles batch; inst::ldpath::ParseBatchOutput(text, mark, packages, &batch)) check(batch);
  if (inst::ldpath::BatchFiles listed; inst::ldpath::ParseAllOutput(text, mark, packages, &listed)) check(listed);
  return 0;
}
