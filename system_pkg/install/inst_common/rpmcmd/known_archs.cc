#include "rpmcmd/known_archs.h"

#include <algorithm>

#include "instcomm_rpm.h"

namespace inst::rpm {

bool CutKnownArch(std::string *name, const std::vector<std::string> &archs) {
  const size_t dot = name->rfind('.');
  if (dot == std::string::npos || std::find(archs.begin(), archs.end(), name->substr(dot + 1)) == archs.end()) {
    return false;
  }
  name->resize(dot);
  return true;
}

std::string Bare(const std::string &name, const std::vector<std::string> &archs) {
  std::string s = name;
  if (s.size() > 4 && s.compare(s.size() - 4, 4, ".rpm") == 0) s.resize(s.size() - 4);
  CutKnownArch(&s, archs);
  return s;
}

std::vector<std::string> KnownArchs() {
  plat_arch_info info{};
  instcomm_get_arch_info(&info);
  std::vector<std::string> archs = {"noarch"};
  for (uint32_t kind : {1u, 2u, 3u}) {
    uint8_t n = 0;
    char **list = instcomm_get_arch_list(kind, &info, &n);
    for (uint8_t i = 0; list != nullptr && i < n; ++i) {
      if (list[i] != nullptr) archs.emplace_back(list[i]);
    }
  }
  free_plat_arch_info(&info);
  return archs;
}

}  // namespace inst::rpm
