// The chain check: end entity -> sub-CA in "/install/certs" -> root in the root
// store, each with a validity, revocation and usage check.
#ifndef CS_CHAIN_CERT_CHAIN_H
#define CS_CHAIN_CERT_CHAIN_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/cs_file.h"

namespace cs::chain {

int cs_verify_cert_chain(std::span<const uint8_t> end_entity);

// Signature of a certificate or CRL with the key of `issuer`; `cn` names the
// certificate (or the CRL's issuer) in the messages. 0 or a result code.
int cs_verify_certificate_signature(std::span<const uint8_t> cert, std::span<const uint8_t> issuer,
                                    const std::string& cn);
int cs_verify_crl_signature(std::span<const uint8_t> crl, std::span<const uint8_t> issuer, const std::string& cn);

// Among certificates that share a subject, the first whose key verifies the
// signed object (a certificate, or a CRL), else the first.
const Bytes& PickIssuer(const std::vector<Bytes>& candidates, std::span<const uint8_t> signed_object, bool is_crl);

}  // namespace cs::chain

#endif
