// Signed 32-bit ELF images: the signature and the certificate sit in the first
// note section that has room for them; everything before it is signed.
#include <cstdlib>
#include <cstring>

#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_log.h"
#include "image/image_verify.h"

namespace cs::image {
namespace {

// One ELF header and one program header, 52 + 32 octets. A buffer this long holds the fixed header
// fields read below, the last of which ends at octet 49.
constexpr uint32_t kMinElfSize = 84;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kProgramHeaderSize = 32;
constexpr uint32_t kElfHeaderSize = 52;
constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kShtNobits = 8;

// Borrows the image and checks no range: callers must prove that a field lies inside before they
// read it. Offsets are 64-bit so that sums of 32-bit header values stay exact.
class Elf32 {
 public:
  Elf32(const uint8_t* p, uint32_t size) : p_(p), size_(size), big_(p[5] == 2) {}
  // The octets 12 34 give 0x1234 in a big-endian image and 0x3412 in a little-endian one.
  uint32_t U16(uint64_t at) const {
    return big_ ? (uint32_t{p_[at]} << 8) | p_[at + 1] : (uint32_t{p_[at + 1]} << 8) | p_[at];
  }
  uint32_t U32(uint64_t at) const {
    return big_ ? (uint32_t{p_[at]} << 24) | (uint32_t{p_[at + 1]} << 16) | (uint32_t{p_[at + 2]} << 8) | p_[at + 3]
                : (uint32_t{p_[at + 3]} << 24) | (uint32_t{p_[at + 2]} << 16) | (uint32_t{p_[at + 1]} << 8) | p_[at];
  }
  uint32_t size() const { return size_; }

 private:
  const uint8_t* p_;
  uint32_t size_;
  bool big_;
};

// Malformed input shares one return code, so the logged line is what tells the refusals apart.
int InputError(const char* line) {
  LogText(Log::kVerify, line);
  return CS_ERR_INVALID_INPUT;
}

// Only [0, note) is signed: every header, section and segment the loader may
// use must lie there.
bool EverythingBefore(const Elf32& elf, uint64_t note, uint32_t note_index) {
  const uint64_t shoff = elf.U32(32), shnum = elf.U16(48);
  // A note that starts inside the first 52 octets would leave part of the ELF header unsigned.
  if (note < kElfHeaderSize || shoff + kSectionHeaderSize * shnum > note) return false;
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + uint64_t{kSectionHeaderSize} * i;
    const uint32_t type = elf.U32(h + 4);
    // The note itself starts at the boundary, and null and no-bits sections occupy no octets in
    // the file, so none of them can fail this test.
    if (i == note_index || type == kShtNull || type == kShtNobits) continue;
    if (uint64_t{elf.U32(h + 16)} + elf.U32(h + 20) > note) return false;
  }
  const uint64_t phoff = elf.U32(28), phentsize = elf.U16(42), phnum = elf.U16(44);
  if (phnum == 0) return true;
  // The loop steps by 32 octets, so any other entry size would make it read the wrong fields.
  if (phentsize != kProgramHeaderSize || phoff + kProgramHeaderSize * phnum > note) return false;
  for (uint32_t i = 0; i < phnum; ++i) {
    const uint64_t h = phoff + uint64_t{kProgramHeaderSize} * i;
    // File offset plus file size: the segment's octets in the file must end at or before the note.
    if (uint64_t{elf.U32(h + 4)} + elf.U32(h + 16) > note) return false;
  }
  return true;
}

int VerifyElfImage(const uint8_t* image, uint32_t size, uint8_t** cert, uint32_t* cert_len, uint8_t** signature,
                   uint32_t* signature_len, int32_t debug) {
  if (image == nullptr || size == 0 || cert == nullptr || signature == nullptr || cert_len == nullptr ||
      signature_len == nullptr) {
    return InputError("Error: Input\n");
  }
  if (size < kMinElfSize) return InputError("Error: Input Size\n");
  if (image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F') {
    return InputError("Error: Input Not ELF image\n");
  }
  if (image[4] != 1) return InputError("Error: Input not supported ELF file\n");
  // The constructor reads octet 5 for the byte order, so the size check has to come first.
  const Elf32 elf(image, size);
  const uint64_t shoff = elf.U32(32), shentsize = elf.U16(46), shnum = elf.U16(48);
  // In 64 bits: a section table offset near 2^32 must not wrap into range.
  if (shoff + kSectionHeaderSize * shnum > size || (shnum > 0 && shentsize != kSectionHeaderSize)) {
    return InputError("Error: Input Size\n");
  }

  // Stays the whole buffer when no note is usable; with null outputs VerifyImageBuffer then looks
  // for a trailer instead.
  uint32_t signed_size = size;
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint64_t h = shoff + uint64_t{kSectionHeaderSize} * i;
    const uint64_t off = elf.U32(h + 16), len = elf.U32(h + 20);
    // An offset past the end already fails off + len > size, so size - off cannot wrap. Such a
    // note is passed over, and the next section gets its turn.
    if (elf.U32(h + 4) != kShtNote || off + len > size || size - off < kTrailerOverhead) continue;
    // The certificate runs up to the last four octets of the buffer. With size 5464 and off 3204
    // it has 5464 - 3204 - 260 = 2000 octets.
    const uint64_t cert_size = size - off - kTrailerOverhead;
    // The first note with room decides: a failed check from here on ends the call rather than
    // moving to a later note.
    if (!EverythingBefore(elf, off, i)) return InputError("Error: Input ELF data outside the signed part\n");
    if (!FillsExactly(image + off + kSignatureOctets, cert_size)) {
      return InputError("Error: Input certificate does not fill its part of the image\n");
    }
    auto* sig = static_cast<uint8_t*>(malloc(kSignatureOctets));
    auto* crt = static_cast<uint8_t*>(malloc(cert_size));
    if (sig == nullptr || crt == nullptr) {
      // One of the two may have succeeded, and free accepts null for the other.
      free(sig);
      free(crt);
      LogText(Log::kVerify, "memory allocation failed\n");
      return CS_ERR_GENERAL;
    }
    // Once both copies and their lengths are in the outputs, VerifyImageBuffer takes its supplied
    // form and leaves them there for the caller to free.
    memcpy(sig, image + off, kSignatureOctets);
    memcpy(crt, image + off + kSignatureOctets, cert_size);
    *signature = sig;
    *signature_len = static_cast<uint32_t>(kSignatureOctets);
    *cert = crt;
    *cert_len = static_cast<uint32_t>(cert_size);
    signed_size = static_cast<uint32_t>(off);
    break;
  }
  const int rc = VerifyImageBuffer(image, signed_size, cert, cert_len, signature, signature_len, debug);
  // A failed check hands nothing back: pointers end null and lengths zero. Without a usable note,
  // null outputs are still null here and the frees do nothing.
  if (rc != CS_OK) {
    free(*signature);
    free(*cert);
    *signature = nullptr;
    *cert = nullptr;
    *signature_len = 0;
    *cert_len = 0;
  }
  return rc;
}

}  // namespace
}  // namespace cs::image

extern "C" int cs_verify_elf_image_buffer(const uint8_t* image, uint32_t size, uint8_t** cert, uint32_t* cert_len,
                                          uint8_t** signature, uint32_t* signature_len, int32_t debug) {
  return cs::Guarded(CS_ERR_GENERAL, [&] {
    return cs::image::VerifyElfImage(image, size, cert, cert_len, signature, signature_len, debug);
  });
}
