// Software-profile entries: "name-version-release", the name free to hold "-".
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"

// Cuts at the last two "-", so only the name may contain one: "selmo-rovozaza-hostos-6.1.1-r1"
// gives "selmo-rovozaza-hostos", "6.1.1" and "r1". Any of name, version and rel may be null if
// that part is not wanted; the others receive heap copies that the caller frees. Empty parts are
// accepted, so "--" splits into three empty texts.
extern "C" uint64_t instcomm_split_swp_pkg_entry(const char *entry, char **name, char **version, char **rel,
                                                 char **err) {
  if (entry == nullptr) {
    RPM_UTIL_LOG("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", "instcomm_split_swp_pkg_entry",
                 __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  // Declared outside the guarded call so that a message added in there is still at hand when it is
  // passed on at the end.
  char *text = nullptr;
  const uint64_t st = inst::CallGuarded(
      instcomm_status_error(INSTCOMM_E_NOMEM), instcomm_status_error(INSTCOMM_E_INVALID), [&]() -> uint64_t {
        std::string work = entry;
        size_t h = work.rfind('-');
        if (h == std::string::npos) {
          RPM_UTIL_LOG("", "ERROR: mswp_pkg didn't have first -\n");
          inst_errmsg_add_error(&text, "Failed to parse package name %s in software profile\n", entry);
          return instcomm_status_error(INSTCOMM_E_FAILED);
        }
        // Taken before work is shortened, so that the next rfind sees only name and version.
        const std::string release = work.substr(h + 1);
        work.resize(h);
        h = work.rfind('-');
        if (h == std::string::npos) {
          RPM_UTIL_LOG("", "ERROR: mswp_pkg didn't have second -\n");
          inst_errmsg_add_error(&text, "Failed to parse package name %s in software profile\n", entry);
          return instcomm_status_error(INSTCOMM_E_FAILED);
        }
        const std::string ver = work.substr(h + 1);
        work.resize(h);
        // The parts are handed out only when all of them are there: a caller that
        // sees a failure owns nothing.
        struct Part {
          char **out;
          // A reference to release, ver or work, so none of the three may change from here on.
          const std::string &text;
          char *copy;
        } parts[] = {{rel, release, nullptr}, {version, ver, nullptr}, {name, work, nullptr}};
        for (Part &p : parts) {
          if (p.out == nullptr) continue;
          p.copy = strdup(p.text.c_str());
          if (p.copy != nullptr) continue;
          // Copies not made yet are still null, which free ignores, so the whole table can be
          // released.
          for (Part &q : parts) free(q.copy);
          return instcomm_status_error(INSTCOMM_E_NOMEM);
        }
        // A second pass, reached only when every requested copy exists; writing in the first would
        // leave a caller with pointers already freed.
        for (const Part &p : parts) {
          if (p.out != nullptr) *p.out = p.copy;
        }
        return 0;
      });
  inst_errmsg_hand_over(err, text);
  return st;
}
