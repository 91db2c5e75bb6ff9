// The GROUP text of an installed package as the package predicates take it,
// from what rpm printed for it: one place, for the one-package lookup and the
// load path's lookup of many packages in one query.
#ifndef INST_RPMCMD_GROUP_TEXT_H
#define INST_RPMCMD_GROUP_TEXT_H

#include <string.h>
#include <strings.h>

#include <string>

namespace inst::rpm {

// At most 511 bytes, to the first NUL; a text naming "Suppcards" or
// "YKVVersion" (either case) ends at its first ','.
inline void TrimGroupText(std::string *text) {
  constexpr size_t kGroupOutMax = 512;
  if (text->size() > kGroupOutMax - 1) text->resize(kGroupOutMax - 1);
  if (const size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  if (strcasestr(text->c_str(), "Suppcards") != nullptr || strcasestr(text->c_str(), "YKVVersion") != nullptr) {
    if (const size_t comma = text->find(','); comma != std::string::npos) text->resize(comma);
  }
}

}  // namespace inst::rpm

#endif
