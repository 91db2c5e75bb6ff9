// The revocation check of one certificate against "/boot/certs/crl.der".
#ifndef CS_CHAIN_REVOCATION_H
#define CS_CHAIN_REVOCATION_H

#include <cstdint>
#include <span>

#include "common/cs_file.h"

namespace cs::chain {

// Reads the CRL: 0, 16 when there is no such file, else the read's code.
int cs_read_crl(Bytes& out);

// 0 (not revoked, or the CRL is not the one of the certificate's issuer), 10
// (revoked), 16 (no CRL), or why the CRL cannot be used: 1 (unreadable as a
// CRL), 18 (past its next update while the clock is set), 6 or 4 (its signer is
// not in "/install/certs"), 19 (its signature does not verify, or its signer
// does not chain to a root of the store), 11 (no serial number).
int cs_check_revocation(std::span<const uint8_t> cert, bool& revoked);

}  // namespace cs::chain

#endif
