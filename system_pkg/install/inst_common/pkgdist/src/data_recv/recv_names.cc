#include "recv_names.h"

namespace pkgdist::recv {

NameFault CheckRelativeName(std::string_view name) {
  if (name.empty()) return NameFault::kEmpty;
  if (name.front() == '/') return NameFault::kAbsolute;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return NameFault::kControlChar;
  }
  size_t at = 0;
  for (;;) {
    const size_t end = name.find('/', at);
    const std::string_view part = name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty()) return NameFault::kEmptyComponent;
    if (part == "." || part == "..") return NameFault::kDotComponent;
    if (end == std::string_view::npos) return NameFault::kNone;
    at = end + 1;
  }
}

NameFault CheckLocationName(std::string_view prefix, std::string_view name, bool in_memory) {
  if (prefix.empty()) return NameFault::kEmpty;
  if (const NameFault f = CheckRelativeName(name); f != NameFault::kNone) return f;
  if (in_memory) {
    if (name.find('/') != std::string_view::npos) return NameFault::kSlashInMemory;
    if (prefix.size() + name.size() > kMaxPathChars) return NameFault::kTooLong;
  } else if (prefix.size() + name.size() + kTempSuffix.size() > kMaxPathChars) {
    return NameFault::kTooLong;
  }
  return NameFault::kNone;
}

NameFault CheckLinkTarget(std::string_view target) {
  if (const NameFault f = CheckRelativeName(target); f != NameFault::kNone) return f;
  return target.size() > kMaxPathChars ? NameFault::kTooLong : NameFault::kNone;
}

const char *NameFaultText(NameFault fault) {
  switch (fault) {
    case NameFault::kNone: return "valid";
    case NameFault::kEmpty: return "empty name or no storage prefix";
    case NameFault::kAbsolute: return "absolute name";
    case NameFault::kEmptyComponent: return "empty path component";
    case NameFault::kDotComponent: return "'.' or '..' path component";
    case NameFault::kControlChar: return "control character";
    case NameFault::kSlashInMemory: return "'/' in a shared-memory name";
    case NameFault::kTooLong: return "path too long";
  }
  return "?";
}

}  // namespace pkgdist::recv
