// How `rpm -q LABEL` finds installed packages, over a listing of them: the
// packages of that name, else of that name-version, else of that
// name-version-release. Each form is one exact text where the version and
// release are plain (no '-', no pattern character); a package whose version
// or release is not can be found by its name only, and any other label is
// left to rpm.
#ifndef INST_RPMCMD_LABEL_INDEX_H
#define INST_RPMCMD_LABEL_INDEX_H

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace inst::rpm {

class LabelIndex {
 public:
  // The next package of the listing (its position is the number of packages
  // added before it).
  void Add(std::string_view name, std::string_view version, std::string_view release);
  // The position of the one package rpm -q label would print; none when it
  // would print none or several.
  std::optional<size_t> FindOne(std::string_view label) const;

 private:
  size_t count_ = 0;
  std::unordered_map<std::string, std::vector<size_t>> by_name_, by_nv_, by_nvr_;
};

}  // namespace inst::rpm

#endif
