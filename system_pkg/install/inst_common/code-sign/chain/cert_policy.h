// What each certificate of the chain may be used for, from its extensions.
#ifndef CS_CHAIN_CERT_POLICY_H
#define CS_CHAIN_CERT_POLICY_H

#include "der/certificate.h"

namespace cs::chain {

enum class Role {
  kRoot,       // signs the sub-CA: a CA with room for one CA below it
  kSubCa,      // signs the end entity
  kCrlSigner,  // signs the revocation list
  kEndEntity,  // signs images
};

// Why a certificate may not act in a role, or nullptr when it may: a CA needs
// basicConstraints cA and, when it lists key usages, keyCertSign (cRLSign for a
// CRL signer); an end entity needs digitalSignature and codeSigning when it
// lists usages; no certificate may carry a critical extension that is not
// understood.
const char* RoleRefusal(const der::Certificate& c, Role role);

}  // namespace cs::chain

#endif
