#include "base/mount_points.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <new>

#include "base/regular_file.h"
#include "base/unique_fd.h"

namespace inst {
namespace {

bool Octal(char c) { return c >= '0' && c <= '7'; }

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && Octal(s[i + 1]) && Octal(s[i + 2]) && Octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The resolved form of dir; false when it does not resolve.
bool Resolved(const std::string &dir, std::string &out) {
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return false;
  out = real;
  return true;
}

// Whether what the table holds answers pred; doubt (an unreadable table, no
// memory) answers yes.
template <typename Pred>
bool AnyMountPoint(const std::string &dir, Pred pred) noexcept {
  try {
    std::string real;
    if (!Resolved(dir, real)) return false;
    std::vector<std::string> points;
    if (ReadMountPoints(points) != 0) return true;
    for (const std::string &p : points) {
      if (pred(real, p)) return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace

std::vector<std::string> ParseMountPoints(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    for (int f = 0; f < 4; ++f) {
      const size_t sp = line.find(' ');
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (line.empty()) continue;
    out.push_back(Unescape(line.substr(0, line.find(' '))));
  }
  return out;
}

int ReadMountPoints(std::vector<std::string> &out) {
  out.clear();
  std::string text;
  // The kernel's table, which the regular-file open refuses as a proc file:
  // opened by its fixed name, it never waits.
  const UniqueFd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return errno;
  if (const int e = ReadOpenedFile(fd.get(), text); e != 0) return e;
  out = ParseMountPoints(text);
  return 0;
}

bool IsMountPoint(const std::string &dir) noexcept {
  return AnyMountPoint(dir, [](const std::string &real, const std::string &p) { return p == real; });
}

bool HoldsMount(const std::string &dir) noexcept {
  return AnyMountPoint(dir, [](const std::string &real, const std::string &p) {
    if (p.compare(0, real.size(), real) != 0) return false;
    return p.size() == real.size() || p[real.size()] == '/' || real == "/";
  });
}

}  // namespace inst
