// Readers of the image metadata texts: "iso_info.txt" and the netboot metadata
// of the same shape, the component image names file, and the golden-ISO label
// in the image-metadata tool's output. Each takes the whole text (the caller
// measured it before reading) and keeps the first error it meets.
#ifndef INST_IMAGE_IMAGE_TEXT_H
#define INST_IMAGE_IMAGE_TEXT_H

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inst::image {

// Largest metadata file read; anything bigger is not an image's metadata.
inline constexpr size_t kMaxMetadataBytes = 4u << 20;

// Lines of a text in memory as fgets into a 1024-byte buffer reads them: at
// most 1023 characters, the line end included; the rest of a longer line
// comes as lines of its own.
class FgetsLines {
 public:
  explicit FgetsLines(std::string_view text) : rest_(text) {}
  bool Next(std::string_view &line);

 private:
  std::string_view rest_;
};

// The word after key when line begins with key (blanks between them
// optional); nullopt when the line does not begin with key or no word follows.
std::optional<std::string> KeyWord(std::string_view line, std::string_view key);

enum class InfoShape { kIso, kNetboot };

struct InfoText {
  enum Error { kNone, kHeader, kType };
  Error error = kNone;
  std::string bad_line;  // the header line that failed
  int converted = 0;     // header fields converted before the failure
  std::optional<std::string> pkg_format_ver;
  std::string name, version;
  long type = 0;
  std::vector<std::string> packages;
  bool has_initrd = false;  // some line names the initrd checksum
  bool list_cut = false;    // the list ended at a line that is no package line
};

// kIso accepts types 1 to 6 and passes over "Initrd" lines inside the list;
// kNetboot accepts any type and ends the list at them.
InfoText ParseInfoText(std::string_view text, InfoShape shape);

struct NamesText {
  std::string host_iso, admin_iso, sdr_iso, common_iso, admin_nbi, admin_nbi_initrd;
};
NamesText ParseNamesText(std::string_view text);

// The label after "GISO Label: ": letters, digits and '_', at most 127;
// "" when the run is empty, nullopt when the key is absent.
std::optional<std::string> GisoLabel(std::string_view output);

}  // namespace inst::image

#endif
