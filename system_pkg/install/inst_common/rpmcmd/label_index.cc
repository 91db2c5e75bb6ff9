#include "rpmcmd/label_index.h"

namespace inst::rpm {
namespace {

// True when rpm -q matches the version (or release) part of a label only to
// this very text. rpm cuts a label at its last '-', so a part holding '-' is
// never matched as one, and it compares the part as a pattern: '.' and '+'
// stand for themselves, '*', '?', brackets, braces and the like do not, nor
// does a leading '^'.
bool MatchedAsItStands(std::string_view part) {
  if (part.empty() || part.front() == '^') return false;
  for (const char c : part) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '+' || c == '_' || c == '~' || c == '^';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

void LabelIndex::Add(std::string_view name, std::string_view version, std::string_view release) {
  std::string key(name);
  by_name_[key].push_back(count_);
  // A form rpm would not find the package by is left out: such a label is
  // then rpm's to answer.
  if (MatchedAsItStands(version)) {
    key += '-';
    key += version;
    by_nv_[key].push_back(count_);
    if (MatchedAsItStands(release)) {
      key += '-';
      key += release;
      by_nvr_[key].push_back(count_);
    }
  }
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
