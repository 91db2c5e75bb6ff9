// Hand-made DER objects for the tests: certificates and CRLs rebuilt from
// parts, re-signed with the openssl tool where a valid signature is wanted.
#ifndef CS_TESTING_DER_BUILD_H
#define CS_TESTING_DER_BUILD_H

#include <regex>
#include <string>
#include <vector>

#include "testing/cs_testing.h"

namespace cs::testing {

inline Bytes Seq(std::initializer_list<std::span<const uint8_t>> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Int(const std::string& hex) { return Tlv(0x02, Hex(hex)); }
// Takes the encoded content octets in hex, not the dotted form.
inline Bytes Oid(const std::string& hex) { return Tlv(0x06, Hex(hex)); }
inline Bytes Utc(const std::string& text) { return Tlv(0x17, Bytes(text.begin(), text.end())); }
// The leading zero octet says that no bits of the last octet are unused.
inline Bytes BitString(std::span<const uint8_t> content) { return Tlv(0x03, Cat({Bytes{0}, content})); }
// The parameters are an explicit NULL, encoded 05 00.
inline Bytes AlgId(const std::string& oid_hex) { return Seq({Oid(oid_hex), Tlv(0x05, {})}); }
// A name of one SET holding a single attribute, its text a UTF8String.
inline Bytes NameCn(const std::string& cn) {
  return Seq({Tlv(0x31, Seq({Oid("55 04 03"), Tlv(0x0C, Bytes(cn.begin(), cn.end()))}))});
}

inline const std::string kSha512Rsa = "2A 86 48 86 F7 0D 01 01 0D";
inline const std::string kSha384Rsa = "2A 86 48 86 F7 0D 01 01 0C";

// SEQUENCE { tbs, algorithm, BIT STRING { openssl's signature of tbs } }
inline Bytes SignedObject(const Bytes& tbs, const std::string& alg_hex, const std::string& key) {
  // OpensslSign runs with its default digest, SHA-512, whatever alg_hex says. Another algorithm
  // therefore gives an object whose stated algorithm and signature do not match.
  return Seq({tbs, AlgId(alg_hex), BitString(OpensslSign(key, tbs))});
}

// One line of `openssl asn1parse`.
struct Asn1Line {
  size_t offset = 0;
  int depth = 0;
  // hl counts the identifier and length octets, len the content alone, so the element ends at
  // offset + hl + len.
  size_t hl = 0, len = 0;
  bool cons = false;
  std::string type, value;
};

inline std::vector<Asn1Line> Asn1Parse(const std::string& der_path) {
  // The value after the second colon is optional and comes out empty when absent; lines of another
  // shape are skipped.
  static const std::regex line(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(cons|prim):\s*([^:]*?)\s*(?::(.*))?$)");
  std::vector<Asn1Line> out;
  const std::string text = MustRun("openssl asn1parse -inform DER -in " + der_path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::smatch m;
    const std::string l = text.substr(start, end - start);
    if (std::regex_match(l, m, line)) {
      out.push_back(
          {std::stoul(m[1]), std::stoi(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5] == "cons", m[6], m[7]});
    }
    start = end + 1;
  }
  return out;
}

// The depth-2 elements of the first depth-1 element (the to-be-signed part).
inline std::vector<Asn1Line> TbsElements(const std::vector<Asn1Line>& all) {
  std::vector<Asn1Line> out;
  bool in_tbs = false;
  for (const Asn1Line& l : all) {
    if (l.depth == 1) {
      // The second depth-1 element ends the search. Depths 0 1 2 3 2 1 2 give the two depth-2
      // lines before it; deeper ones are passed over.
      if (in_tbs) break;
      in_tbs = true;
    } else if (in_tbs && l.depth == 2) {
      out.push_back(l);
    }
  }
  return out;
}

inline Bytes ContentAt(const Bytes& der, const Asn1Line& l) {
  // l must come from parsing these same octets, as nothing checks the range. Offset 4, hl 4 and
  // len 300 copy octets 8 to 307.
  return Bytes(der.begin() + static_cast<std::ptrdiff_t>(l.offset + l.hl),
               der.begin() + static_cast<std::ptrdiff_t>(l.offset + l.hl + l.len));
}

}  // namespace cs::testing

#endif
