#include "rpmcmd/label_index.h"

namespace inst::rpm {

void LabelIndex::Add(std::string_view name, std::string_view version, std::string_view release) {
  std::string key(name);
  by_name_[key].push_back(count_);
  key += '-';
  key += version;
  by_nv_[key].push_back(count_);
  key += '-';
  key += release;
  by_nvr_[key].push_back(count_);
  ++count_;
}

std::optional<size_t> LabelIndex::FindOne(std::string_view label) const {
  const std::string key(label);
  for (const auto *index : {&by_name_, &by_nv_, &by_nvr_}) {
    const auto it = index->find(key);
    if (it == index->end()) continue;
    if (it->second.size() != 1) return std::nullopt;
    return it->second[0];
  }
  return std::nullopt;
}

}  // namespace inst::rpm
