/*
 * Walks a cpio archive header by header without extracting it and stops at the first member that
 * could be written outside the target directory. One loop, Scan, serves both a stream and bytes in
 * memory through the Source interface. MemberGuard remembers the links seen so far, so members
 * must reach it in archive order. Only an archive read up to its trailer is kSafe; malformed or
 * truncated input is kNotCpio.
 */
#include "image/cpio_scan.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

namespace inst::image {
namespace {

// Six magic characters and 13 fields of 8 hex digits: 6 + 13 * 8 = 110.
constexpr size_t kHeader = 110;
// Bounds the buffer allocated from a length that the archive itself supplies.
constexpr uint32_t kMaxName = 4096;

// Both calls are all or nothing: false means fewer than n bytes were left, which Scan treats as a
// broken archive.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Read(char *buf, size_t n) = 0;
  virtual bool Skip(uint64_t n) = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(FILE *f) : f_(f) {}
  bool Read(char *buf, size_t n) override { return fread(buf, 1, n, f_) == n; }
  // Reads the bytes instead of seeking, so it works on a pipe and notices a file that ends early;
  // a seek past the end would succeed.
  bool Skip(uint64_t n) override {
    char tmp[65536];
    while (n > 0) {
      const size_t k = n < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp;
      if (fread(tmp, 1, k, f_) != k) return false;
      n -= k;
    }
    return true;
  }

 private:
  FILE *f_;
};

class MemSource : public Source {
 public:
  // Only a view is kept, so the bytes must outlive the source.
  explicit MemSource(std::string_view b) : b_(b) {}
  bool Read(char *buf, size_t n) override {
    if (n > b_.size()) return false;
    b_.copy(buf, n);
    b_.remove_prefix(n);
    return true;
  }
  bool Skip(uint64_t n) override {
    // Compared at 64 bits before the cast below narrows n.
    if (n > b_.size()) return false;
    b_.remove_prefix(static_cast<size_t>(n));
    return true;
  }

 private:
  std::string_view b_;
};

// Takes exactly eight hex digits of either case. Blanks, signs and prefixes, which strtoul would
// accept, make it fail.
bool Hex8(const char *p, uint32_t &v) {
  v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = p[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  return true;
}

// Bytes needed to reach the next multiple of 4, from 0 to 3: 121 gives 3 and 124 gives 0.
uint64_t Pad4(uint64_t n) { return (4 - n % 4) % 4; }

// The name without "./" steps and doubled slashes, as the member's path.
std::string Normal(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    // "./a//b/" becomes "a/b", so different spellings of one path compare equal. A ".." would be
    // kept, which is why Admit rejects such names first.
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

CpioScan Scan(Source &src) {
  CpioScan r;
  MemberGuard guard;
  for (;;) {
    char h[kHeader];
    if (!src.Read(h, kHeader)) {
      r.result = CpioScan::kNotCpio;
      return r;
    }
    const std::string_view magic(h, 6);
    // The second magic is the variant with checksums. Its layout is the same, and the checksum is
    // not compared here.
    if (magic != "070701" && magic != "070702") {
      r.result = CpioScan::kNotCpio;
      return r;
    }
    uint32_t f[13];
    for (int i = 0; i < 13; ++i) {
      if (!Hex8(h + 6 + 8 * i, f[i])) {
        r.result = CpioScan::kNotCpio;
        return r;
      }
    }
    const uint32_t mode = f[1], size = f[6], namesize = f[11];
    // Zero has to be refused before namesize - 1 is used below, where it would wrap around.
    if (namesize == 0 || namesize > kMaxName) {
      r.result = CpioScan::kNotCpio;
      return r;
    }
    // Header and name are padded as one unit: an 11-byte name field gives 110 + 11 = 121, so 3
    // padding bytes are read with it.
    std::vector<char> name(namesize + Pad4(kHeader + namesize));
    if (!src.Read(name.data(), name.size())) {
      r.result = CpioScan::kNotCpio;
      return r;
    }
    const std::string_view nm = WrittenName(std::string_view(name.data(), namesize - 1));
    // Tested before counting and admitting, so the trailer is not a member. Whatever follows it is
    // not read.
    if (nm == "TRAILER!!!") break;
    ++r.members;
    if (!guard.Admit(nm, S_ISLNK(mode))) {
      r.result = CpioScan::kUnsafe;
      r.member = std::string(nm);
      return r;
    }
    // Widened to 64 bits first, because a size close to 4 GiB plus its padding would wrap in 32
    // bits.
    if (!src.Skip(static_cast<uint64_t>(size) + Pad4(size))) {
      r.result = CpioScan::kNotCpio;
      return r;
    }
  }
  r.result = CpioScan::kSafe;
  return r;
}

}  // namespace

bool SafeMemberName(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string_view WrittenName(std::string_view field) { return field.substr(0, field.find('\0')); }

// Names are compared in normalised form, so a link stored as "a" also stops "./a//b". For "a/b/c"
// the prefixes "a" and "a/b" are looked up.
bool MemberGuard::Admit(std::string_view name, bool is_link) {
  if (!SafeMemberName(name)) return false;
  const std::string path = Normal(name);
  // A member below a link of the same archive would be written through it.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (links_.count(path.substr(0, slash)) != 0) return false;
  }
  if (is_link) links_.insert(path);
  return true;
}

CpioScan ScanCpio(FILE *in) {
  FileSource s(in);
  return Scan(s);
}

CpioScan ScanCpio(std::string_view bytes) {
  MemSource s(bytes);
  return Scan(s);
}

}  // namespace inst::image
