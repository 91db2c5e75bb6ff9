// A bounded DER reader: every element is read inside the element that holds
// it, lengths are definite and minimal, and the first failure is kept with its
// position and the header octets read there.
#ifndef CS_DER_DER_READER_H
#define CS_DER_DER_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace cs::der {

// A header whose first length octet lies at or past this offset of the object
// is not read: every element header of a certificate or CRL begins before it.
inline constexpr size_t kHeaderLimit = 1500;
inline constexpr size_t kMaxTagOctets = 3;  // after the first identifier octet
inline constexpr size_t kMaxLengthOctets = 4;

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kContext0 = 0xA0;
inline constexpr uint8_t kContext3 = 0xA3;

struct Tlv {
  uint8_t id = 0;     // first identifier octet
  uint32_t tag = 0;   // tag number
  size_t offset = 0;  // of the identifier octet, in the object
  size_t header_len = 0;
  size_t length = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> whole;  // header and content
  uint8_t cls() const { return id & 0xE0; }
  bool constructed() const { return (id & 0x20) != 0; }
  size_t content_offset() const { return offset + header_len; }
};

// The first failure of a walk.
struct Failure {
  bool failed = false;
  size_t position = 0;            // where the offending header begins
  std::array<uint8_t, 16> raw{};  // the header octets read there
  size_t raw_len = 0;
};

enum class HeaderStatus { kOk, kEnd, kBad, kTooLong };

class Reader {
 public:
  // Reads object[begin, end); positions are offsets in `object`.
  Reader(std::span<const uint8_t> object, size_t begin, size_t end, Failure* failure)
      : obj_(object), pos_(begin), end_(end), failure_(failure) {}

  size_t pos() const { return pos_; }
  size_t end() const { return end_; }
  size_t remaining() const { return end_ - pos_; }
  bool AtEnd() const { return pos_ >= end_; }
  std::span<const uint8_t> object() const { return obj_; }

  // Reads the header at the position without consuming anything. kTooLong
  // fills `t` (but not its content) for a length that runs past the end.
  HeaderStatus Peek(Tlv& t) const;

  // Reads the next element and consumes it; records a failure when there is
  // none or it does not fit.
  bool Next(Tlv& t);
  // Next, and its first identifier octet must be `id`.
  bool Expect(uint8_t id, Tlv& t);
  // Next when the next identifier octet is `id`; false and nothing consumed
  // otherwise.
  bool Optional(uint8_t id, Tlv& t);

  // A reader over the content of `t`, or over its content from `skip` on.
  Reader Enter(const Tlv& t, size_t skip = 0) const {
    return Reader(obj_, t.content_offset() + skip, t.content_offset() + t.length, failure_);
  }

  // Records a failure at `at` with the header octets there (if none yet).
  bool Fail(size_t at) const;
  bool Fail(const Tlv& t) const { return Fail(t.offset); }

 private:
  std::span<const uint8_t> obj_;
  size_t pos_;
  size_t end_;
  Failure* failure_;
};

}  // namespace cs::der

#endif
