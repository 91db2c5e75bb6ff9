// Images the image tests build, and the check that a call left nothing behind.
#ifndef INST_IMAGE_IMAGE_TEST_SUPPORT_H
#define INST_IMAGE_IMAGE_TEST_SUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_kit.h"
#include "instcomm_image.h"
#include "instcomm_status.h"

namespace image_test {

inline const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);
inline const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);

inline std::string S(const char *p) { return p != nullptr ? p : "(null)"; }

// No mount of an image and no temporary directory of a call remains.
inline void ExpectNothingLeft() {
  for (const char *prefix : {"/tmp/", "/media/", "/install/iso."}) {
    for (const std::string &m : inst_test::MountsUnder(prefix)) {
      if (m != "/media" && m != "/tmp") ADD_FAILURE() << "left mounted: " << m;
    }
  }
  for (const char *name : {"iso.", "initrd.", "giso.", "installer."}) {
    EXPECT_TRUE(inst_test::EntriesStartingWith("/tmp", name).empty()) << "left in /tmp: " << name;
  }
  EXPECT_TRUE(inst_test::EntriesStartingWith("/install", "iso.").empty());
  EXPECT_TRUE(inst_test::EntriesStartingWith("/install/tmp", "bundle.").empty());
}

// A product ISO: "iso_info.txt", per-domain RPM folders and an initrd whose
// checksum the metadata names (or a wrong one, for a corrupt image).
inline std::string MakeProductIso(const std::string &dir, const std::string &iso_path, const std::string &info_extra,
                                  const std::vector<inst_test::TreeEntry> &extra = {}, bool corrupt = false) {
  std::filesystem::remove_all(dir);
  const std::string initrd = dir + "-initrd.img";
  if (std::string e = inst_test::MakeInitrd({{"iso_info.txt", "Name: nbi Version: 7.3.2 Type: 0\n"}}, initrd, true);
      !e.empty())
    return e;
  std::string md5 = inst_test::Md5Of(initrd);
  if (corrupt) md5 = std::string(32, '0');
  std::vector<inst_test::TreeEntry> tree = {
      {"iso_info.txt", "PKG_FORMAT_VER: 1.0\nName: xr-img Version: 7.3.2 Type: 3\nPackage: pkg-a-1.0\nInitrd: " + md5 +
                           "\nPackage: pkg-b-2.0\n" + info_extra},
      {"rpm/ykv/ykv-a-1.0-r1.x86_64.rpm", "rpm"},
      {"rpm/tessarin/adm-a-1.0-r1.x86_64.rpm", "rpm"},
  };
  tree.insert(tree.end(), extra.begin(), extra.end());
  if (std::string e = inst_test::WriteTree(dir, tree); !e.empty()) return e;
  std::filesystem::create_directories(dir + "/boot");
  std::filesystem::copy_file(initrd, dir + "/boot/initrd.img", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(std::filesystem::path(iso_path).parent_path());
  return inst_test::MakeIso(dir, iso_path);
}

}  // namespace image_test

#endif
