// What the tests of a load path's change calls share: their fixture, the
// groups of their packages, and the farm and the stored load path read back.
#ifndef INST_LDPATH_LDPATH_CHANGE_UTIL_H
#define INST_LDPATH_LDPATH_CHANGE_UTIL_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "ldpath/ldpath_test_util.h"
#include "ldpath/kept_owners.h"

namespace ldpath_test {

class LdpathChangeTest : public RealPackagesTest {
 protected:
  LdpathChangeTest()
      : RealPackagesTest("/opt/vexil/YKV /opt/view1 /opt/view2 /install/instdb /var/log/inst_loadpath_log") {}
};

// The GROUP of a new-format package of that type.
inline std::string NewGroup(const char *type) {
  return inst_test::NewFormatGroup("OKM-YKV", {{"Packagetype", type}, {"Packagepresence", "MANDATORY"}});
}

// The view below root + view_root, with view_root cut off every link's name.
inline std::map<std::string, std::string> View(const std::string &root, const std::string &view_root) {
  std::map<std::string, std::string> out;
  const std::string base = root + view_root;
  for (const auto &[v, t] : LinksBelow(base)) out[v.substr(base.size())] = t;
  return out;
}

// The files of the owners of the view paths that the farms of root keep
// beside the load-path file, sorted.
inline std::vector<std::string> ViewOwnersFiles(const std::string &root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path dir = root + "/install/instdb/local";
  if (!fs::exists(dir)) return out;
  for (const auto &f : fs::directory_iterator(dir)) {
    if (f.path().filename().string().find(".owners.") != std::string::npos) out.push_back(f.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Removes them.
inline void ForgetViewOwners(const std::string &root) {
  for (const std::string &f : ViewOwnersFiles(root)) std::filesystem::remove(f);
}

// The text of a kept owners file without its last line, the tag.
inline std::string OwnersBodyOf(const std::string &text) {
  const size_t cut = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
  return cut == std::string::npos ? std::string() : text.substr(0, cut + 1);
}

// Writes body to the kept owners file with the tag this system gives it, as
// only a holder of its key could: for tests of what the records alone say.
// Without a key nothing could be tagged, and the test would prove nothing.
inline void WriteTaggedOwners(const std::string &file, const std::string &body) {
  const std::string tagged = inst::ldpath::TaggedOwners(file, body, false);
  ASSERT_FALSE(tagged.empty()) << "no local tag key to tag " << file << " with";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << tagged;
}

// Where a farm is made: the private database of "/" or a root holding only a
// database (no rpm of its own, so the old format only).
struct FarmCase {
  const char *root;  // "" for the private database of "/"
  bool new_fmt;
  // The listing of installed packages fails: every package is looked up alone.
  bool listing_fails = false;
};
inline void PrintTo(const FarmCase &c, std::ostream *os) {
  *os << (c.new_fmt ? "new format, root '" : "old format, root '") << c.root << "'"
      << (c.listing_fails ? ", no listing" : "");
}

}  // namespace ldpath_test

#endif
