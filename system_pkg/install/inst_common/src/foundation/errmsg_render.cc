// Renders an error-message text as a numbered error stack with troubleshooting
// tips.
#include <stdint.h>
#include <string.h>

#include "bounded_text.h"
#include "inst_errmsg.h"
#include "instcomm_util.h"
#include "platform/strcopy.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

namespace {

constexpr const char kDashes[] = "--------------------------------------------------------------------------------";
constexpr const char kAdvice[] =
    "Please collect 'show tech-support install one-showtech' from YKV and 'show tech-support krono' "
    "from Admin and pass this information to your ORV representative for support.\n";

// The kind of the last marked entry. It decides how an unmarked entry is indented and whether tip
// numbering goes on or restarts.
enum class Marker { kNone, kError, kResolution };

}  // namespace

// The result points into s, so it is valid only as long as s is.
extern "C" const char* inst_strrstr(const char* s, const char* pattern) {
  const inst::CancelHold exported;
  if (s == nullptr || pattern == nullptr) {
    INST_TRACE("", "INFO: Invalid input, returning NULL\n");
    return nullptr;
  }
  const size_t plen = strlen(pattern);
  // strstr() finds an empty pattern at once and the loop would advance by 0, so it would never
  // end.
  if (plen == 0) return nullptr;  // no occurrence to speak of
  const char* last = nullptr;
  for (const char* at = strstr(s, pattern); at != nullptr; at = strstr(at + plen, pattern)) last = at;
  return last;
}

// Cuts err apart in place, so the caller needs a writable text and cannot render it twice.
// is_new_format may be null.
extern "C" void inst_parse_n_dump_err_str(char* err, const char* location, char* out, uint32_t size,
                                          uint8_t* is_new_format) {
  const inst::ExportedCall exported;
  if (err == nullptr || location == nullptr || out == nullptr) return;
  if (strlen(err) < 3) {
    INST_TRACE("", "Error: Too small error string\n");
    return;
  }
  // Only the first two characters decide: "R:x;" counts as old format and is copied as it stands.
  if (strncmp(err, "E:", 2) != 0) {
    if (is_new_format != nullptr) *is_new_format = 0;
    INST_TRACE("", "INFO: Error in old format\n");
    if (size == 0 || strncpy_s(out, size, err, size) != 0) {
      INST_TRACE("", "ERROR: Failed to copy error message to final_buff\n");
    }
    return;
  }

  if (is_new_format != nullptr) *is_new_format = 1;
  INST_TRACE("", "INFO: Error in new format\n");
  if (size != 0) out[0] = '\0';
  instcomm::BoundedText text(out, size);
  text.Append("\n%s\nError stack for location %s\n\n", kDashes, location);

  Marker type = Marker::kNone;
  int errors = 0;
  int resolutions = 0;
  bool resolution_seen = false;
  char* pos = err;
  while (*pos != '\0') {
    char* end = strchr(pos, ';');
    if (end == nullptr) break;  // text after the last ';' is not an entry
    *end = '\0';
    // The entry is now a string of its own inside err. pos moves on before the entry is examined,
    // so the continue below cannot meet the same entry again.
    char* entry = pos;
    pos = end + 1;

    // "E:" is looked for first, so "R:x E:y" is an error with the text "y".
    if (const char* e = inst_strrstr(entry, "E:")) {
      ++errors;
      type = Marker::kError;
      text.Append("\t%d# %s\n", errors, e + 2);
    } else if (const char* r = inst_strrstr(entry, "R:")) {
      // "E:a;R:c;R:d;E:b;R:e;" numbers its tips 1, 2 and then 1 again, as the error in between
      // changed type. An unmarked entry leaves type alone, so it does not restart the count.
      resolutions = type == Marker::kResolution ? resolutions + 1 : 1;
      type = Marker::kResolution;
      resolution_seen = true;
      if (resolutions == 1) text.Append("\t    Troubleshooting tips:\n");
      text.Append("\t\t%d>%s\n", resolutions, r + 2);
    } else {
      INST_TRACE("", "DEBUG: error/resolution marker not found\n");
      if (*entry == '\0') {
        INST_TRACE("", "DEBUG: Nothing to log, continuing\n");
        continue;
      }
      INST_TRACE("", "DEBUG: Continuing with previous marker type\n");
      // type is never kNone here: the text starts with "E:", so its first entry has set it.
      text.Append(type == Marker::kResolution ? "\t\t  %s\n" : "\t   %s\n", entry);
    }
  }
  // Needs its own flag, because an error after the last tip overwrites type.
  if (!resolution_seen) text.Append("\n\t%s\n", kAdvice);
  text.Append("%s\n", kDashes);
}
