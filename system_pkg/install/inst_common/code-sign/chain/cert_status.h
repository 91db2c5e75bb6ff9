// The status of one certificate of the chain: its validity period and whether
// the revocation list names it.
#ifndef CS_CHAIN_CERT_STATUS_H
#define CS_CHAIN_CERT_STATUS_H

#include <cstdint>
#include <span>
#include <string>

namespace cs::chain {

// 0 inside [not before, not after] (both included), 8 outside it (expired set),
// 7 when the period cannot be read.
int cs_check_validity(std::span<const uint8_t> cert, int64_t& not_before, int64_t& not_after, bool& expired);

// 0 when the certificate passes. With the clock set (see ClockIsSet) a
// certificate outside its validity fails with 8; with the clock unset that is
// only warned about. A revoked certificate fails with 10; a missing revocation
// list is tolerated (no list provisioned); any other revocation failure ends
// the check with its code.
int cs_check_certificate_status(std::span<const uint8_t> cert, const std::string& cn);

}  // namespace cs::chain

#endif
