// Key ids of the active packages: the software profile's packages and the
// active packages of other vendors, completed with the signing-key identity the
// platform's scripts report.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "image/image_testing.h"
#include "instcomm_image.h"
#include "instcomm_runner.h"
#include "platform/marsh_swp.h"
#include "base/shell_quote.h"

namespace inst::image {
namespace {

// Rebuilds the package array of a software profile: its own packages come first, then those named
// by one script, and each gets the key texts that a second script prints. The exported function
// refuses a null record and runs UpdateKeyIds under a guard. Up to the point where the old entries
// are moved, an early return leaves the array as it was; after it the new array is installed even
// when the second script fails. Both scripts are run from the directory held here, which a test
// can replace.
std::string &ToolDir() {
  static std::string dir = "/pkg/bin/";
  return dir;
}

constexpr int kKeyListRoom = 16384;
// The fingerprint output of one package is at most this long.
constexpr uint64_t kPerPackageOutput = 248;

// Tokens as strtok gives them: empty ones are dropped.
std::vector<std::string> Tokens(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    // An empty piece leaves no gap, so "x::b1" gives two tokens and b1 moves up to index 1.
    // Callers that go by index have to allow for that.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Members 9, 10 and 11 are the three key fields and any other number means the header. The old
// text is freed here, so a member must hold null or heap text that nothing else uses.
void SetText(inst_swp_package &p, int member, const std::string &v) {
  char *t = DupText(v);
  char *was = member == 9 ? p.key_field_1 : member == 10 ? p.key_field_2 : member == 11 ? p.key_field_3 : p.key_header;
  free(was);
  switch (member) {
    case 9:
      inst_swp_package_set_key_field_1(&p, t);
      break;
    case 10:
      inst_swp_package_set_key_field_2(&p, t);
      break;
    case 11:
      inst_swp_package_set_key_field_3(&p, t);
      break;
    default:
      inst_swp_package_set_key_header(&p, t);
      break;
  }
}

// Fills the key members from the fingerprint output. A line whose first token
// names a package goes to that package, so one missing line cannot shift the
// others; any other line goes by its position, as the script orders them.
void FillFromOutput(inst_swp_package *pkgs, uint32_t total, std::string_view out) {
  std::vector<std::string_view> lines;
  // The <= also takes the empty piece after a final newline: "h:H\nx:1\n" gives three lines, and
  // the last one is skipped below because it has no tokens.
  for (size_t i = 0; i <= out.size();) {
    size_t j = out.find('\n', i);
    if (j == std::string_view::npos) j = out.size();
    lines.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  if (out.empty()) lines.clear();
  std::string header = "empty";
  if (!lines.empty()) {
    // The header is all that follows the first colon, so "hdr:A:B" gives "A:B".
    const size_t colon = lines[0].find(':');
    if (colon == std::string_view::npos) return;
    header = std::string(lines[0].substr(colon + 1));
  }
  std::vector<bool> filled(total, false);
  for (size_t l = 1; l < lines.size(); ++l) {
    const std::vector<std::string> tok = Tokens(lines[l], ':');
    if (tok.empty()) continue;
    uint32_t at = total;
    for (uint32_t i = 0; i < total; ++i) {
      // Passing over filled entries lets two packages of the same name take one line each, in
      // order.
      if (!filled[i] && pkgs[i].name != nullptr && tok[0] == pkgs[i].name) {
        at = i;
        break;
      }
    }
    if (at == total) {
      if (l - 1 >= total || filled[l - 1]) continue;
      at = static_cast<uint32_t>(l - 1);
    }
    filled[at] = true;
    SetText(pkgs[at], 12, header);
    // Tokens 1 to 3 go to members 9 to 11 and later ones are ignored. A short line such as "x:a3"
    // sets the first field and leaves the other two as they were.
    for (size_t t = 1; t < tok.size() && t <= 3; ++t) SetText(pkgs[at], static_cast<int>(8 + t), tok[t]);
  }
}

void UpdateKeyIds(inst_sw_profile_sdr_ext *ext) {
  inst_sw_profile_sdr *sdr = inst_sw_profile_sdr_ext_get_sdr(ext);
  inst_sw_profile *profile = inst_sw_profile_sdr_get_profile(sdr);
  if (!inst_sw_profile_sdr_has_profile(sdr) && profile->presence[0] == 0) {
    IMG_LOG("", "SDR sw profile doesn't exist.\n");
  }
  uint32_t own = 0;
  inst_swp_package *old = nullptr;
  if (inst_sw_profile_has_packages(profile)) {
    own = profile->packages_count;
    old = profile->packages;
  } else {
    IMG_LOG("", "INFO: No pks found **\n");
  }
  const bool has_sp = inst_sw_profile_has_sp_names(profile) != 0;
  if (has_sp) IMG_LOG("", "CONTAIN SP PKGS\n");
  IMG_LOG("d", "INFO: Get pkgs from sw profiles, pkg count = %d\n", static_cast<int>(own));

  std::string list(kKeyListRoom, '\0');
  if (inst_runcmd_outbuff(list.data(), kKeyListRoom, "%sget_key_id.py active_pkg_list", ToolDir().c_str()) != 0) {
    IMG_LOG("", "ERROR: Could not get non-vexil pkg list\n");
    return;
  }
  // Cuts the zero padding off, which would otherwise become part of the last token.
  list.resize(strlen(list.c_str()));
  std::vector<std::string> tokens = Tokens(list, ':');
  uint64_t others = 0;
  // Base 0 also reads hexadecimal, so "0x2" is two. Text without digits gives 0, and a number too
  // large gives the highest value, which the check against the names then cuts down.
  if (!tokens.empty()) others = strtoull(tokens[0].c_str(), nullptr, 0);
  // The count cannot claim more packages than the names that follow it.
  const uint64_t names = tokens.empty() ? 0 : tokens.size() - 1;
  if (others > names) {
    IMG_LOG("dd", "ERROR: Non-vexil pkg count %d exceeds the %d names listed; counting the names\n",
            static_cast<int>(others > INT_MAX ? INT_MAX : others), static_cast<int>(names));
    others = names;
  }
  IMG_LOG("d", "INFO: Non-vexil pkg count: %d\n", static_cast<int>(others));
  if (others == 0) IMG_LOG("", "INFO Non-vexil pkg not found\n");
  const uint64_t total = others + own;
  if (total == 0) {
    IMG_LOG("", "total pkg count is zero\n");
    return;
  }
  // Two own packages and one other give 3 * 248 + 50 = 794 bytes. The size is passed to the
  // command runner as an int and the count to the setter as 32 bits, hence the two limits below.
  const uint64_t room = total * kPerPackageOutput + 50;
  if (total > UINT32_MAX || room > INT_MAX) {
    IMG_LOG("", "ERROR: Allocating memory for result_list\n");
    return;
  }
  IMG_LOG("d", "INFO: total pkg count: %d\n", static_cast<int>(total));
  // Both allocations come before the old array is touched, so a lack of memory here leaves the
  // profile unchanged. The string goes first because it may throw, and there is no raw array to
  // leak yet.
  std::string output(room, '\0');
  auto *pkgs = static_cast<inst_swp_package *>(calloc(total, sizeof(inst_swp_package)));
  if (pkgs == nullptr) return;

  // From here on the new array is installed, whatever fails.
  uint32_t n = 0;
  for (; n < own; ++n) {
    (void)marsh_inst_swp_package_duplicate(&pkgs[n], &old[n], malloc, 0);
    // The old entry may be released only after it has been duplicated; the array that held it
    // follows once the loop is done.
    marsh_inst_swp_package_free_ext(&old[n], free, nullptr, 0);
  }
  free(old);
  // Token 0 is the count, so names start at 1. The loop ends at total, so "1:a:b" adds only a.
  for (size_t t = 1; n < total && t < tokens.size(); ++n, ++t) {
    char *name = strdup(tokens[t].c_str());
    if (name == nullptr) break;
    inst_swp_package_set_name(&pkgs[n], name);
  }
  // The old array is already freed here. An exception that left this function would skip the
  // installation below, leave the profile with a dangling pointer and leak the new array.
  try {
    std::string words;
    for (uint32_t i = 0; i < total; ++i) {
      if (pkgs[i].name != nullptr) words += runner::ShellQuote(pkgs[i].name) + " ";
    }
    if (!words.empty()) words.pop_back();
    const uint64_t st = inst_runcmd_outbuff(output.data(), static_cast<int>(room), "%srpm_fprint.py -a %s",
                                            ToolDir().c_str(), words.c_str());
    // With sp names present the script still runs, but its output is not used and the four key
    // members of each package become "empty".
    if (st != 0 || has_sp) {
      IMG_LOG("", "ERROR: Could not get active packages fp and gpg-keyid\n");
      for (uint32_t i = 0; i < total; ++i) {
        for (int m : {12, 9, 10, 11}) SetText(pkgs[i], m, "empty");
      }
    } else {
      FillFromOutput(pkgs, static_cast<uint32_t>(total), std::string_view(output.c_str()));
    }
  } catch (const std::bad_alloc &) {
    // Members not filled stay unset.
  }
  inst_sw_profile_set_packages(profile, pkgs, static_cast<uint32_t>(total));
}

}  // namespace

// The directory is put straight in front of the script name, so it has to end with a slash.
void testing::SetKeyIdToolDir(const std::string &dir) { ToolDir() = dir; }

}  // namespace inst::image

extern "C" void instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs(inst_sw_profile_sdr_ext *ext) {
  using namespace inst::image;
  if (ext == nullptr) {
    IMG_LOG("sd", "Error! parameter is NULL, %s, %d \n", "instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs",
            __LINE__);
    return;
  }
  inst::CallGuardedVoid([&] { UpdateKeyIds(ext); });
}
