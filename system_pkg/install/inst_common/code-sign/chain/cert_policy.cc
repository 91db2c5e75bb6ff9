/*
 * Judges one parsed certificate for one role and words a refusal so that it completes the log line
 * "Certificate ... ".
 */
#include "chain/cert_policy.h"

namespace cs::chain {

const char* RoleRefusal(const der::Certificate& c, Role role) {
  const der::Usage& u = c.usage;
  if (u.unknown_critical) return "carries a critical extension that is not understood";
  switch (role) {
    case Role::kRoot:
    case Role::kSubCa:
    case Role::kCrlSigner:
      if (!u.has_basic_constraints || !u.ca) return "is not a CA certificate";
      // No path length means no limit. A value of 0 leaves room for end entities only, so a root
      // with a sub-CA below it needs at least 1.
      if (role == Role::kRoot && u.path_len && *u.path_len < 1) return "allows no CA below it";
      if (role == Role::kCrlSigner) {
        if (u.has_key_usage && (u.key_usage & der::kCrlSign) == 0) return "may not sign revocation lists";
      } else if (u.has_key_usage && (u.key_usage & der::kKeyCertSign) == 0) {
        return "may not sign certificates";
      }
      return nullptr;
    case Role::kEndEntity:
      if (u.has_key_usage && (u.key_usage & der::kDigitalSignature) == 0) return "may not sign";
      if (u.has_ext_key_usage && !u.code_signing && !u.any_ext_key_usage) return "may not sign code";
      return nullptr;
  }
  // Reached only with a value outside the enum.
  return "has no role";
}

}  // namespace cs::chain
