// Dotted version comparison and the package-kind predicates.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "base/shell_quote.h"

namespace {

// Components of a dotted text; empty ones (leading, trailing, doubled dots) do
// not count, as with the standard tokeniser.
std::vector<int32_t> Components(std::string_view text) {
  // "7..3." gives {7, 3}. Each component is read as far as its digits go, so "3a" counts as 3 and
  // "r1" as 0.
  std::vector<int32_t> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) dot = text.size();
    if (dot > at) {
      // strtol needs a text that ends in NUL, which a piece of a string_view does not have.
      const std::string part(text.substr(at, dot - at));
      out.push_back(static_cast<int32_t>(strtol(part.c_str(), nullptr, 10)));
    }
    at = dot + 1;
  }
  return out;
}

}  // namespace

extern "C" {

uint64_t instcomm_compare_versions(const char *new_pkg_version, const char *present_version, int32_t *diff,
                                   char **err) {
  if (new_pkg_version == nullptr || present_version == nullptr) {
    RPM_LOG("", "invailid input\n");
    return 0;
  }
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(
      instcomm_status_error(INSTCOMM_E_NOMEM), instcomm_status_error(INSTCOMM_E_FAILED), [&]() -> uint64_t {
        const std::vector<int32_t> n = Components(new_pkg_version);
        const std::vector<int32_t> p = Components(present_version);
        if (n.size() < p.size()) {
          RPM_LOG("dd", "new_pkg_version length %d not matches with present_version length %d\n",
                  static_cast<int>(n.size()), static_cast<int>(p.size()));
          return instcomm_status_error(INSTCOMM_E_FAILED);
        }
        int32_t d = 0;
        for (size_t i = 0; i < p.size(); ++i) {
          if (n[i] != p[i]) {
            // Subtracted as unsigned because signed overflow is undefined; the result wraps for
            // numbers that are very far apart.
            d = static_cast<int32_t>(static_cast<uint32_t>(n[i]) - static_cast<uint32_t>(p[i]));
            break;
          }
        }
        if (diff != nullptr) *diff = d;
        return 0;
      });
  if (st == instcomm_status_error(INSTCOMM_E_NOMEM)) inst_errmsg_add_error(&text, "Failed to allocate memory\n");
  inst_errmsg_hand_over(err, text);
  return st;
}

// Accepts a path whose file part contains the platform name and whose first "-sp" is followed by
// digits alone up to the next "-".
uint8_t instcomm_is_sp(const char *path) {
  const inst::ExportedCall exported;
  if (path == nullptr) return 0;
  const std::string_view whole(path);
  const size_t slash = whole.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  const char *platform = instcomm_platform_get_name();
  if (platform == nullptr || file.find(platform) == std::string_view::npos) return 0;
  const size_t sp = whole.find("-sp");
  if (sp == std::string_view::npos) return 0;
  const size_t next = whole.find('-', sp + 1);
  if (next == std::string_view::npos) return 0;
  // With "-sp12-" at position 10, the next "-" is at 15 and the digits are the two characters from
  // 13. "-sp-" gives an empty text and is refused.
  const std::string_view digits = whole.substr(sp + 3, next - (sp + 3));
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  return 1;
}

// Another vendor's package is recognised by what is missing: the platform name occurs nowhere in
// it. This applies only while the new package format is in use; otherwise the answer is 0 for
// every name. The callers in smu_base.cc and sp_compat.cc use it to tell such packages from the
// platform's own.
uint8_t instcomm_is_tp_pkg(const char *name, uint8_t) {
  const inst::ExportedCall exported;
  if (g_inst_pkg_fmt_info.new_fmt != 1 || name == nullptr) return 0;
  const char *platform = instcomm_platform_get_name();
  // Without a platform name nothing tells the maker's packages apart: none is
  // taken for another vendor's.
  if (platform == nullptr || strstr(name, platform) != nullptr) return 0;
  RPM_LOG("s", "is_tp_pkg %s : 1\n", name);
  return 1;
}

}  // extern "C"
