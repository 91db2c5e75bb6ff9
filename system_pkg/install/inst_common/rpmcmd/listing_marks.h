// The separators of a listing of rpm's headers. rpm prints header texts as
// they are, and a header holds any text: a NAME or a path may hold line
// feeds, tabs, BEL and VT, and so whole fake records. So a listing begins
// each record with BEL and a mark drawn for that listing, and splits a
// record's fields at VT and the mark: no header written before the mark was
// drawn can hold either, so a record is one rpm printed and a field is read
// whole. One place for the facts listing, the installed lists and the load
// path's listings.
#ifndef INST_RPMCMD_LISTING_MARKS_H
#define INST_RPMCMD_LISTING_MARKS_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace inst::rpm {

// As rpm's query format writes them ("\\a", "\\v" and the mark).
inline std::string RecordStartFormat(std::string_view mark) { return "\\a" + std::string(mark); }
inline std::string FieldSplitFormat(std::string_view mark) { return "\\v" + std::string(mark); }
// As they stand in rpm's output.
inline std::string RecordStart(std::string_view mark) { return "\a" + std::string(mark); }
inline std::string FieldSplit(std::string_view mark) { return "\v" + std::string(mark); }

// The fields of a record (without its record start) split at the field
// separator, every one of them; false unless there are exactly n. An empty
// mark splits nothing: its separator would be any header's to print.
inline bool SplitFields(std::string_view record, std::string_view mark, size_t n,
                        std::vector<std::string_view> *fields) {
  fields->clear();
  if (mark.empty()) return false;
  const std::string split = FieldSplit(mark);
  for (;;) {
    const size_t at = record.find(split);
    fields->push_back(record.substr(0, at));
    if (at == std::string_view::npos) return fields->size() == n;
    record.remove_prefix(at + split.size());
  }
}

}  // namespace inst::rpm

#endif
