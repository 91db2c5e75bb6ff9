// Software-profile entries: "name-version-release", the name free to hold "-".
#include <stdlib.h>
#include <string.h>

#include <string>

#include "c_boundary.h"
#include "inst_errmsg.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"

extern "C" uint64_t instcomm_split_swp_pkg_entry(const char *entry, char **name, char **version, char **rel,
                                                 char **err) {
  if (entry == nullptr) {
    RPM_UTIL_LOG("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", "instcomm_split_swp_pkg_entry",
                 __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM),
                                        instcomm_status_error(INSTCOMM_E_INVALID), [&]() -> uint64_t {
    std::string work = entry;
    uint64_t status = 0;
    // Each part is handed out as it is reached; after a failed copy the later
    // ones are left unwritten.
    auto give = [&](char **out, const std::string &part) {
      if (out == nullptr || status != 0) return;
      *out = strdup(part.c_str());
      if (*out == nullptr) status = instcomm_status_error(INSTCOMM_E_NOMEM);
    };
    size_t h = work.rfind('-');
    if (h == std::string::npos) {
      RPM_UTIL_LOG("", "ERROR: mswp_pkg didn't have first -\n");
      inst_errmsg_add_error(&text, "Failed to parse package name %s in software profile\n", entry);
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    give(rel, work.substr(h + 1));
    work.resize(h);
    h = work.rfind('-');
    if (h == std::string::npos) {
      RPM_UTIL_LOG("", "ERROR: mswp_pkg didn't have second -\n");
      inst_errmsg_add_error(&text, "Failed to parse package name %s in software profile\n", entry);
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    give(version, work.substr(h + 1));
    work.resize(h);
    give(name, work);
    return status;
  });
  inst_errmsg_hand_over(err, text);
  return st;
}
