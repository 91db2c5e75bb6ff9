// What the certificate and CRL walks share.
#ifndef CS_DER_WALK_COMMON_H
#define CS_DER_WALK_COMMON_H

#include <cstdint>
#include <span>

#include "der/certificate.h"
#include "der/der_reader.h"

namespace cs::der {

// AlgorithmIdentifier: SEQUENCE { OBJECT IDENTIFIER, parameters OPTIONAL }.
bool ReadAlgorithm(Reader& r, bool display, const char* label, AlgorithmId& out);

// A Name element: validated, printed after `label` when displaying; out is its
// content.
bool ReadName(Reader& r, bool display, const char* label, std::span<const uint8_t>& out);

// A UTCTime or GeneralizedTime element.
bool ReadTime(Reader& r, bool display, const char* label, Tlv& out);

// The outer signature: the algorithm must repeat the to-be-signed one, and
// the BIT STRING must have no unused bits.
bool ReadSignature(Reader& r, bool display, const AlgorithmId& tbs_algorithm, AlgorithmId& algorithm,
                   std::span<const uint8_t>& signature);

// Measures the outer element: false, with the read-error line
// (`what` is "Certificate"/"cerificate" or "CRL"/"crl"), when it is empty or
// longer than the octets given.
bool ReadOuter(Reader& top, Tlv& outer, const char* kind, const char* kind_lower);

// Appends the failure line of a walk to "/tmp/Debug2.log": invalid data at the
// failure's position, or the difference between the outer length and what its
// elements occupy.
void LogWalkFailure(const Failure& f, size_t leftover);

bool SameOctets(std::span<const uint8_t> a, std::span<const uint8_t> b);

// What a signed object's walk prints and logs: the print-out's title, and the
// two spellings of its read-error line.
struct SignedKind {
  const char* title;
  const char* name;
  const char* name_lower;
};

// Walks a signed object, SEQUENCE { to-be-signed, algorithm, signature }, into
// `out` (a Certificate or a Crl): the title lines when displaying, the outer
// element, `read_tbs` over the fields of the to-be-signed element (which they
// must fill), then the signature (which must end the object). On failure the
// failure line is logged and `out` is left empty.
template <class Signed>
bool WalkSigned(std::span<const uint8_t> der, bool display, const SignedKind& kind, Signed& out,
                bool (*read_tbs)(Reader&, bool, Signed&));

}  // namespace cs::der

#endif
