/*
 * Decodes one tag-length-value header at a time inside the bounds of its Reader. Peek does the
 * decoding; Next adds the consuming and the recording of a failure, and Expect and Optional add a
 * test of the identifier. Readers made by Enter share one Failure, where the first fault stays.
 */
#include "der/der_reader.h"

#include <algorithm>

namespace cs::der {

HeaderStatus Reader::Peek(Tlv& t) const {
  t = Tlv{};
  size_t p = pos_;
  if (p >= end_) return HeaderStatus::kEnd;
  t.offset = p;
  t.id = obj_[p++];
  t.tag = t.id & 0x1F;
  if (t.tag == 0x1F) {
    t.tag = 0;
    for (size_t n = 0;; ++n) {
      // At most three octets of seven bits are taken, so the tag stays within 21 bits. For
      // example, 1F 81 01 gives (1 << 7) | 1 = 129.
      if (n == kMaxTagOctets || p >= end_) return HeaderStatus::kBad;
      const uint8_t o = obj_[p++];
      t.tag = (t.tag << 7) | (o & 0x7F);
      if ((o & 0x80) == 0) break;
    }
  }
  if (p >= kHeaderLimit || p >= end_) return HeaderStatus::kBad;
  const uint8_t first = obj_[p++];
  size_t length = first;
  if (first >= 0x80) {
    const size_t n = first & 0x7F;
    // Indefinite lengths and lengths of more than four octets are not DER here.
    if (n == 0 || n > kMaxLengthOctets || n > end_ - p) return HeaderStatus::kBad;
    if (obj_[p] == 0) return HeaderStatus::kBad;  // not minimal
    length = 0;
    // Big-endian: 82 01 0A gives 0x010A = 266.
    for (size_t i = 0; i < n; ++i) length = (length << 8) | obj_[p++];
    if (length < 0x80) return HeaderStatus::kBad;  // the short form was required
  }
  t.header_len = p - t.offset;
  t.length = length;
  // Comparing with the octets left, instead of adding to p, keeps a huge length from wrapping
  // around.
  if (length > end_ - p) return HeaderStatus::kTooLong;
  t.content = obj_.subspan(p, length);
  t.whole = obj_.subspan(t.offset, t.header_len + length);
  return HeaderStatus::kOk;
}

bool Reader::Fail(size_t at) const {
  // Later calls, as outer readers give up in turn, do not overwrite the first fault. The result is
  // false in each case, so callers can return it directly.
  if (failure_ == nullptr || failure_->failed) return false;
  failure_->failed = true;
  failure_->position = at;
  // The octets of the header there, as far as they go.
  size_t n = 0;
  if (at < obj_.size()) {
    size_t hl = 2;
    // Two octets plus the length octets that 81 to 84 announce: 82 gives 4.
    if (at + 1 < obj_.size() && obj_[at + 1] >= 0x81 && obj_[at + 1] <= 0x84) hl += obj_[at + 1] & 0x7F;
    n = std::min({hl, obj_.size() - at, failure_->raw.size()});
    std::copy_n(obj_.begin() + static_cast<std::ptrdiff_t>(at), n, failure_->raw.begin());
  }
  failure_->raw_len = n;
  return false;
}

bool Reader::Next(Tlv& t) {
  if (Peek(t) != HeaderStatus::kOk) return Fail(pos_);
  pos_ += t.header_len + t.length;
  return true;
}

bool Reader::Expect(uint8_t id, Tlv& t) {
  const size_t at = pos_;
  if (!Next(t)) return false;
  if (t.id != id) {
    // Steps back, so an element of the wrong type is not consumed.
    pos_ = at;
    return Fail(at);
  }
  return true;
}

bool Reader::Optional(uint8_t id, Tlv& t) {
  // False also comes back when the identifier matches but the element does not read; a failure is
  // then recorded.
  if (AtEnd() || obj_[pos_] != id) return false;
  return Next(t);
}

}  // namespace cs::der
