/*
 * Encodes the identifier texts of oidtestlist into DER once, and finds a name by comparing content
 * octets with that list. ReadArc takes one decimal arc at a time from the text, and
 * oid_text_to_der packs the arcs and fills in the length last. The C entry point copies the name
 * found into the caller's buffer.
 */
#include "oid/oid_list.h"

#include <algorithm>
#include <cstring>

#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_log.h"

extern "C" const char oidtestlist[20][2][128] = {
    {"1 2 840 113549 1 1 13", "sha512WithRSAEncryption"},
    {"1 2 840 113549 1 1 5", "sha1WithRSAEncryption"},
    {"1 2 840 113549 1 1 11", "sha256WithRSAEncryption"},
    {"1 2 840 113549 1 1 4", "md5withRSAEncryption"},
    {"1 2 840 113549 1 1 1", "rsaEncryption"},
    {"2 5 29 19", "basicConstraints"},
    {"2 5 29 14", "subjectKeyIdentifier"},
    {"2 5 29 15", "keyUsage"},
    {"2 5 29 35", "authorityKeyIdentifier"},
    {"2 5 29 31", "cRLDistributionPoints"},
    {"2 5 29 20", "cRLNumber"},
    {"2 5 29 21", "cRLReason"},
    {"1 3 6 1 4 1 311 21 1", "cAKeyCertIndexPair"},
    {"2 5 4 6", "C"},
    {"2 5 4 7", "L"},
    {"2 5 4 8", "ST"},
    {"2 5 4 10", "O"},
    {"2 5 4 11", "OU"},
    {"2 5 4 3", "CN"},
    {"1 2 840 113549 1 9 1", "emailAddress"},
};

namespace cs {
namespace {

// An arc takes at most four octets, so one that starts at 27 ends at 30, inside the 32 of
// OidNode::der.
constexpr size_t kLastArcStart = 27;          // an arc may begin at octet 27 at the latest
constexpr uint64_t kMaxArc = (1u << 28) - 1;  // four base-128 groups

enum class ArcRead { kOk, kEnd, kBadString, kBadValue };

// One decimal arc at *p; leaves *p after it and its separating space.
ArcRead ReadArc(const char*& p, uint64_t& arc) {
  if (*p == '\0') return ArcRead::kEnd;
  if (*p == '-') return ArcRead::kBadValue;
  if (*p < '0' || *p > '9') return ArcRead::kBadString;
  arc = 0;
  while (*p >= '0' && *p <= '9') {
    arc = arc * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so a long run of digits stops here before the 64-bit value could
    // wrap.
    if (arc > kMaxArc) return ArcRead::kBadValue;
    ++p;
  }
  if (*p == ' ') {
    ++p;
    // A trailing space has to fail here, because the next call would see only the end of the text
    // and report kEnd.
    if (*p == '\0' || *p == ' ') return ArcRead::kBadString;
  } else if (*p != '\0') {
    return ArcRead::kBadString;
  }
  return ArcRead::kOk;
}

bool Fail(const char* why) {
  LogText(Log::kVerify, why);
  return false;
}

}  // namespace

bool oid_text_to_der(const char* text, OidNode& node) {
  // len stays 0 until the encoding is complete. content() subtracts 2 from it, so use a node only
  // after this function returned true.
  node.der.fill(0);
  node.len = 0;
  if (text == nullptr) return Fail("Invalid OID string.\n");
  const char* p = text;
  uint64_t first = 0, second = 0;
  for (uint64_t* arc : {&first, &second}) {
    switch (ReadArc(p, *arc)) {
      case ArcRead::kOk:
        break;
      case ArcRead::kBadValue:
        return Fail("Invalid value in OID.\n");
      // kEnd lands here too: a text needs at least two arcs.
      default:
        return Fail("Invalid OID string.\n");
    }
    if (*arc == 0) return Fail("Invalid value in OID.\n");
  }
  if (first > 2 || (first < 2 && second > 39) || (first == 2 && second > 175)) {
    return Fail("Invalid value in OID.\n");
  }
  node.der[0] = 0x06;
  size_t at = 2;
  // The first two arcs share one octet: "1 2" gives 40 * 1 + 2 = 42, or 2A.
  node.der[at++] = static_cast<uint8_t>(40 * first + second);
  for (;;) {
    uint64_t arc = 0;
    const ArcRead r = ReadArc(p, arc);
    if (r == ArcRead::kEnd) break;
    if (r == ArcRead::kBadString) return Fail("Invalid OID string.\n");
    if (r == ArcRead::kBadValue || arc == 0) return Fail("Invalid value in OID.\n");
    if (at > kLastArcStart) return Fail("Excessively long OID.\n");
    uint8_t groups[4];
    int n = 0;
    // Groups come out lowest first and are written back in reverse, with the top bit set on all
    // but the last. 840 is 6 * 128 + 72, so it splits into 48 and 06 and is stored as 86 48.
    do {
      groups[n++] = static_cast<uint8_t>(arc & 0x7F);
      arc >>= 7;
    } while (arc != 0);
    while (n > 0) {
      --n;
      node.der[at++] = static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0));
    }
  }
  // The content is at most 29 octets, so the one-octet length form is enough.
  node.der[1] = static_cast<uint8_t>(at - 2);
  node.len = at;
  return true;
}

const std::vector<OidNode>& KnownOids() {
  static const std::vector<OidNode> list = [] {
    std::vector<OidNode> out;
    for (const auto& row : oidtestlist) {
      OidNode node;
      if (!oid_text_to_der(row[0], node)) continue;
      node.name = row[1];
      out.push_back(std::move(node));
    }
    return out;
  }();
  return list;
}

const char* OidName(std::span<const uint8_t> content) {
  if (content.size() > kMaxOidOctets) return nullptr;
  for (const OidNode& node : KnownOids()) {
    const auto c = node.content();
    // The sizes are compared first, so a prefix does not match and std::equal stays inside
    // content.
    if (c.size() == content.size() && std::equal(c.begin(), c.end(), content.begin())) {
      // The pointer stays valid because the static list is not changed after it is built.
      return node.name.c_str();
    }
  }
  return nullptr;
}

}  // namespace cs

extern "C" int get_signature_alg_str_from_oid(const uint8_t* oid, int32_t len, char* out, int32_t size) {
  return cs::Guarded(1, [&] {
    if (oid == nullptr || len <= 0) return 1;
    const char* name = cs::OidName({oid, static_cast<size_t>(len)});
    if (name == nullptr) return 1;
    if (out != nullptr && size > 0) {
      // Cuts a long name to fit with its terminator. A null out or a size of 0 or less only asks
      // whether the identifier is known.
      const size_t n = std::min(strlen(name), static_cast<size_t>(size) - 1);
      memcpy(out, name, n);
      out[n] = '\0';
    }
    return 0;
  });
}
