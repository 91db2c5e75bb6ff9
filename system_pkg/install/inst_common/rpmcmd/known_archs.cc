/*
 * Cuts a listed architecture, and in Bare first a ".rpm" ending, off a package name: with x86_64
 * listed, "foo-1.4.19.x86_64.rpm" becomes "foo-1.4.19", which a second pass leaves whole.
 */
#include "rpmcmd/known_archs.h"

#include <algorithm>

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

}  // namespace inst::rpm
