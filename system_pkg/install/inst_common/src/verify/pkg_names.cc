/*
 * Tells whether two names mean the same package by cutting both with one architecture list, then
 * comparing them in both directions.
 */
#include "verify/pkg_names.h"

#include "rpmcmd/known_archs.h"

namespace inst::verify {
namespace {

// longer is shorter, a '-' and one component without '-'.
bool WithRelease(const std::string &longer, const std::string &shorter) {
  // The size test comes first: it keeps the index used below in range and requires a character
  // after the '-'.
  return longer.size() > shorter.size() + 1 && longer.compare(0, shorter.size(), shorter) == 0 &&
         longer[shorter.size()] == '-' && longer.find('-', shorter.size() + 1) == std::string::npos;
}

}  // namespace

bool SamePackage(const std::string &a, const std::string &b, const std::vector<std::string> &archs) {
  const std::string x = inst::rpm::Bare(a, archs), y = inst::rpm::Bare(b, archs);
  return x == y || WithRelease(x, y) || WithRelease(y, x);
}

}  // namespace inst::verify
