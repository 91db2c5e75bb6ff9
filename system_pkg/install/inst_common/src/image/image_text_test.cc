// The metadata text readers and the initrd member check, as tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/cpio_scan.h"
#include "image/image_text.h"

namespace inst::image {
namespace {

// Puts a bar after each word, so an empty list ("") differs from a list holding one empty word
// ("|").
std::string Join(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &w : v) s += w + "|";
  return s;
}

// Each row gives a whole text and the fields expected from it. The refused types 0 and 7 sit just
// outside the accepted range, and the header failures cover a leading blank, a missing header
// line, a type that is no number, one with too many digits, and empty text.
TEST(IsoInfoText, FieldsAndListEnds) {
  struct Row {
    const char *text;
    InfoShape shape;
    InfoText::Error error;
    const char *fmt;  // nullptr: no format line
    long type;
    const char *packages;
    bool initrd;
  };
  const Row rows[] = {
      {"Name: img Version: 7.3.2 Type: 3\n", InfoShape::kIso, InfoText::kNone, nullptr, 3, "", false},
      {"PKG_FORMAT_VER: 1.0\nName: img Version: 7.3.2 Type: 2\nPackage: a\nPackage: b extra\nPackage: a\n",
       InfoShape::kIso, InfoText::kNone, "1.0", 2, "a|b|a|", false},
      // Initrd lines stand among the packages; a blank line ends the list.
      {"Name: i Version: 1 Type: 6\nPackage: a\nInitrd: 0123\nPackage:b\n\nPackage: c\n", InfoShape::kIso,
       InfoText::kNone, nullptr, 6, "a|b|", true},
      {"Name: i Version: 1 Type: 0\n", InfoShape::kIso, InfoText::kType, nullptr, 0, "", false},
      {"Name: i Version: 1 Type: 7\n", InfoShape::kIso, InfoText::kType, nullptr, 7, "", false},
      {" Name: i Version: 1 Type: 2\n", InfoShape::kIso, InfoText::kHeader, nullptr, 0, "", false},
      {"PKG_FORMAT_VER: 2\n", InfoShape::kIso, InfoText::kHeader, "2", 0, "", false},
      {"Name: i Version: 1 Type: x\n", InfoShape::kIso, InfoText::kHeader, nullptr, 0, "", false},
      {"Name: i Version: 1 Type: 99999999999\n", InfoShape::kIso, InfoText::kHeader, nullptr, 0, "", false},
      {"", InfoShape::kIso, InfoText::kHeader, nullptr, 0, "", false},
      // A netboot file takes any type and ends its list at an initrd line.
      {"Name: n Version: 2 Type: 0\nInitrd: x\nPackage: a\n", InfoShape::kNetboot, InfoText::kNone, nullptr, 0, "",
       true},
      {"Name: n Version: 2 Type: 42\nPackage: a\n", InfoShape::kNetboot, InfoText::kNone, nullptr, 42, "a|", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    const InfoText t = ParseInfoText(r.text, r.shape);
    EXPECT_EQ(t.error, r.error);
    EXPECT_EQ(t.pkg_format_ver.has_value(), r.fmt != nullptr);
    // The second condition keeps a missing value from being dereferenced after the check above has
    // already failed.
    if (r.fmt != nullptr && t.pkg_format_ver) {
      EXPECT_EQ(*t.pkg_format_ver, r.fmt);
    }
    // Type and packages are compared only for texts that parse, so those columns carry no
    // expectation in the error rows.
    if (r.error == InfoText::kNone) {
      EXPECT_EQ(t.type, r.type);
      EXPECT_EQ(Join(t.packages), r.packages);
    }
    // Checked for error rows as well, since the flag is set before the header is parsed.
    EXPECT_EQ(t.has_initrd, r.initrd);
  }
}

TEST(IsoInfoText, LongLinesComeInPiecesAndTablesGrow) {
  // A package line longer than the line buffer: its rest is a line of its own
  // and ends the list.
  std::string text = "Name: i Version: 1 Type: 2\nPackage: " + std::string(1100, 'p') + "\nPackage: after\n";
  InfoText t = ParseInfoText(text, InfoShape::kIso);
  ASSERT_EQ(t.packages.size(), 1u);
  // "Package: " takes 9 of the 1023 characters, leaving 1014 for the name. The other 86 letters
  // and the line end come as the next line, which has no key, so "after" is never reached.
  EXPECT_EQ(t.packages[0].size(), 1023u - 9u);
  EXPECT_TRUE(t.list_cut);
  // No fixed table: more than 512 packages all arrive.
  text = "Name: i Version: 1 Type: 2\n";
  for (int i = 0; i < 700; ++i) text += "Package: p" + std::to_string(i) + "\n";
  t = ParseInfoText(text, InfoShape::kIso);
  EXPECT_EQ(t.packages.size(), 700u);
  // The last name shows that the order is kept as well as the count.
  EXPECT_EQ(t.packages.back(), "p699");
}

// The second HOST_ISO wins, also without a blank after its colon. The blank before the first
// SDR_ISO keeps that line from matching, and COMMON_ISO has no word, so its field stays empty.
TEST(NamesText, KeysOrderAndRepeats) {
  const NamesText n = ParseNamesText(
      "HOST_ISO: h1\nADMIN_NBI_INITRD: ai\nHOST_ISO:h2\n SDR_ISO: ignored\nCOMMON_ISO:\nADMIN_NBI: an\nSDR_ISO: s\n");
  EXPECT_EQ(n.host_iso, "h2");
  EXPECT_EQ(n.admin_iso, "");
  EXPECT_EQ(n.sdr_iso, "s");
  EXPECT_EQ(n.common_iso, "");
  EXPECT_EQ(n.admin_nbi, "an");
  EXPECT_EQ(n.admin_nbi_initrd, "ai");
}

TEST(GisoLabelText, RunOfWordCharacters) {
  struct Row {
    const char *out;
    const char *label;  // nullptr: no key
  };
  // The key includes its trailing blank, so "GISO Label:mylabel" has no key at all, while a key
  // followed directly by the line end gives an empty label.
  const Row rows[] = {
      {"GISO Label: mylabel\n", "mylabel"},
      {"x\nGISO Label: my-label.1", "my"},
      {"GISO Label: \n", ""},
      {"GISO Label:mylabel", nullptr},
      {"nothing", nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.out);
    const auto l = GisoLabel(r.out);
    ASSERT_EQ(l.has_value(), r.label != nullptr);
    if (l) {
      EXPECT_EQ(*l, r.label);
    }
  }
  // 300 letters are cut to the limit of 127 rather than refused.
  EXPECT_EQ(GisoLabel("GISO Label: " + std::string(300, 'a'))->size(), 127u);
}

// Builds one newc member: a 6-character magic and 13 fields of 8 hex digits, 110 bytes in all,
// then the name with its NUL, then the data. Both parts are padded to a multiple of four, so
// members can simply be joined. For "link" that is 110 + 5 = 115 bytes, padded to 116 before the
// data starts.
std::string Member(const std::string &name, unsigned mode, const std::string &data) {
  char h[120];
  // The name size counts the closing NUL, and also any NUL inside name, which the rows below rely
  // on.
  snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u, 0u, 1u, 0u,
           static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u, static_cast<unsigned>(name.size() + 1), 0u);
  std::string s = h + name + '\0';
  while (s.size() % 4) s += '\0';
  s += data;
  while (s.size() % 4) s += '\0';
  return s;
}

// Mode 0120777 makes a symbolic link whose data is its target; 0100644 makes a regular file.
TEST(CpioScan, MembersThatLeaveTheDirectoryAreRefused) {
  const std::string trailer = Member("TRAILER!!!", 0, "");
  struct Row {
    std::string archive;
    CpioScan::Result result;
  };
  // The unsafe rows leave by an absolute name, by more ".." than folders, or through a link the
  // archive itself made, also when written as "./link". "linked" only shares letters with "link"
  // and passes, so whole path components must be compared. The "cut" row ends at 120 bytes: its
  // data starts at 116, so 4 of the 8 bytes are there.
  const Row rows[] = {
      {Member("iso_info.txt", 0100644, "x") + Member("dir/a", 0100644, "y") + trailer, CpioScan::kSafe},
      {Member("/etc/evil", 0100644, "x") + trailer, CpioScan::kUnsafe},
      {Member("a/../../evil", 0100644, "x") + trailer, CpioScan::kUnsafe},
      {Member("link", 0120777, "/etc") + Member("./link/evil", 0100644, "x") + trailer, CpioScan::kUnsafe},
      {Member("link", 0120777, "/etc") + Member("linked", 0100644, "x") + trailer, CpioScan::kSafe},
      // Names are seen as written, up to their first NUL: cpio makes the link
      // "link" and writes the next member through it.
      {Member(std::string("link\0zz", 7), 0120777, "/etc") + Member("link/evil", 0100644, "x") + trailer,
       CpioScan::kUnsafe},
      {Member(std::string("ok\0/../../evil", 14), 0100644, "x") + trailer, CpioScan::kSafe},
      {"not an archive at all, but long enough to hold a whole header of one member of cpio.........................",
       CpioScan::kNotCpio},
      {Member("cut", 0100644, "xxxxxxxx").substr(0, 120), CpioScan::kNotCpio},
  };
  for (const Row &r : rows) {
    // On a failure the message shows the bytes behind the 110-byte header, where an archive's
    // first member name starts.
    EXPECT_EQ(ScanCpio(r.archive).result, r.result) << r.archive.substr(110, 20);
  }
}

}  // namespace
}  // namespace inst::image
