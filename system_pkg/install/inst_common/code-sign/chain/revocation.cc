/*
 * Decides whether one certificate is on the revocation list stored on disk. cs_check_revocation
 * reads the list through cs_read_crl, parses it, checks its dates, finds its signer in the store
 * and proves both the list's signature and the signer's path to a root. Only then does it parse
 * the certificate and compare serial numbers. That order matters: no entry is used before the
 * signature holds, and a failure on the way returns its own code with revoked still false.
 */
#include "chain/revocation.h"

#include <sys/stat.h>

#include <cerrno>

#include "chain/cert_chain.h"
#include "chain/cert_policy.h"
#include "chain/cert_store.h"
#include "code_sign.h"
#include "common/cs_clock.h"
#include "common/cs_log.h"
#include "der/certificate.h"
#include "der/crl.h"
#include "der/der_name.h"
#include "der/walk_common.h"
#include "oid/cert_time.h"
#include "pki/pki.h"

namespace cs::chain {
namespace {

// The CRL's signer must itself lead to a root of the store: a certificate
// dropped into "/install/certs" is trusted only when a root signed it.
bool SignerChainsToRoot(std::span<const uint8_t> signer_der) {
  der::Certificate signer;
  if (!der::ParseCertificate(signer_der, signer)) return false;
  // A non-null result is the reason for refusal, worded to follow the signer's name in the log
  // line.
  if (const char* why = RoleRefusal(signer, Role::kCrlSigner)) {
    LogF(Log::kVerify, "Error: CRL signer \"%s\" %s\n", der::PrintableCommonName(signer.subject).c_str(), why);
    return false;
  }
  const int64_t now = Now();
  const auto nb = ParseCertTime(signer.not_before.content);
  const auto na = ParseCertTime(signer.not_after.content);
  // Dates that cannot be parsed refuse the signer whatever the clock says, while the period itself
  // counts only once the clock is set. Both ends are inclusive: a now equal to *na still passes.
  if (!nb || !na || (ClockIsSet(now) && (now < *nb || now > *na))) {
    LogText(Log::kVerify, "Error: CRL signer certificate is outside its validity period\n");
    return false;
  }
  std::vector<Bytes> roots;
  if (cs_find_root_certificate(signer.issuer, roots) != CS_OK) {
    LogText(Log::kVerify, "Error: CRL signer does not chain to a root certificate\n");
    return false;
  }
  const Bytes& root_der = PickIssuer(roots, signer_der, false);
  der::Certificate root;
  pki::PublicKey root_key;
  // Finding a root by name proves nothing yet. The root must be fit for its role and verify under
  // its own key, and that same key must then verify the signer.
  if (!der::ParseCertificate(root_der, root) || !pki::GetPublicKey(root, root_key) ||
      RoleRefusal(root, Role::kRoot) != nullptr ||
      !pki::SignatureVerifies(root.tbs, root.tbs_algorithm.oid, root.signature, root_key) ||
      !pki::SignatureVerifies(signer.tbs, signer.tbs_algorithm.oid, signer.signature, root_key)) {
    LogText(Log::kVerify, "Error: CRL signer does not chain to a root certificate\n");
    return false;
  }
  return true;
}

}  // namespace

int cs_read_crl(Bytes& out) {
  LogF(Log::kDebug2, "\nReading CRL from : %s\n", kCrlPath);
  struct stat st;
  // lstat does not follow links, so a dangling link at the path counts as an existing list and
  // ends in the read's code, not in CS_ERR_CRL_NOT_FOUND. Errors other than ENOENT also go on to
  // the read.
  if (lstat(kCrlPath, &st) != 0 && errno == ENOENT) {
    LogF(Log::kDebug2, "Could not read CRL %s \n", kCrlPath);
    return CS_ERR_CRL_NOT_FOUND;
  }
  // A list that exists but cannot be read is not the same as no list.
  const int rc = cs_read_file(kCrlPath, out);
  if (rc != CS_OK) LogF(Log::kDebug2, "Could not read CRL %s \n", kCrlPath);
  return rc;
}

int cs_check_revocation(std::span<const uint8_t> cert, bool& revoked) {
  // Set before anything can fail, so false alone does not mean "not revoked"; the caller must look
  // at the result code too.
  revoked = false;
  Bytes crl_der;
  if (int rc = cs_read_crl(crl_der); rc != CS_OK) {
    LogText(Log::kDebug2, "No CRL\n");
    if (rc != CS_ERR_CRL_NOT_FOUND) LogF(Log::kVerify, "Error: CRL %s cannot be read\n", kCrlPath);
    return rc;
  }
  der::Crl crl;
  std::optional<int64_t> last, next;
  if (der::ParseCrl(crl_der, crl)) {
    last = ParseCertTime(crl.this_update.content);
    if (crl.next_update) next = ParseCertTime(crl.next_update->content);
  }
  // last is still empty when ParseCrl failed, so this one test covers a malformed list as well as
  // a bad date. A missing next update is accepted, and such a list never expires here; one that is
  // present but unreadable is refused.
  if (!last || (crl.next_update && !next) || crl.unknown_critical) {
    LogText(Log::kVerify, "CRL parse error\n");
    return CS_ERR_GENERAL;
  }
  if (cs_debug > 2) {
    LogText(Log::kDebug1, "CRL last update: ");
    LogF(Log::kDebug1, "%s ", LocalTimeText(*last).c_str());
    LogText(Log::kDebug1, "\n");
  }
  const int64_t now = Now();
  // The comparison is strict, so a list whose next update is exactly now is still accepted.
  if (next && *next < now && ClockIsSet(now)) {
    LogF(Log::kVerify, "Error: CRL is past its next update, %s\n", LocalTimeText(*next).c_str());
    return CS_ERR_CRL_VALIDITY;
  }

  const std::string crl_cn = der::PrintableCommonName(crl.issuer);
  std::vector<Bytes> signers;
  if (int rc = cs_find_certificate("subca", crl.issuer, signers); rc != CS_OK) {
    LogText(Log::kVerify, "CRL Issuer certificate not found\n");
    return rc;
  }
  const Bytes& signer = PickIssuer(signers, crl_der, true);
  // The list's signature is checked first; the signer's own path to a root is followed only when
  // that holds.
  if (cs_verify_crl_signature(crl_der, signer, crl_cn) != CS_OK || !SignerChainsToRoot(signer)) {
    LogText(Log::kVerify, "CRL Verification Failed\n");
    return CS_ERR_CRL_VERIFY;
  }

  // Parsed after the list has been verified, so trouble with the list is reported ahead of a bad
  // certificate.
  der::Certificate c;
  if (!der::ParseCertificate(cert, c)) {
    LogText(Log::kVerify, "Error getting serial number\n");
    return CS_ERR_SERIAL;
  }
  LogText(Log::kDebug2, "Cert Serial number : ");
  LogHexDump(c.serial);
  LogF(Log::kDebug2, "Numer of entries in CRL %zu\n", crl.revoked.size());
  for (const auto& serial : crl.revoked) {
    LogText(Log::kDebug2, "Serial No: ");
    LogHexDump(serial);
  }
  // Serial numbers are unique per issuer only: the list speaks for the
  // certificates of its own issuer.
  if (!der::SameOctets(c.issuer, crl.issuer)) {
    LogText(Log::kDebug2, "CRL issuer is not the certificate's issuer\n");
    return CS_OK;
  }
  for (const auto& serial : crl.revoked) {
    if (der::SameOctets(serial, c.serial)) {
      revoked = true;
      return CS_ERR_CERT_REVOKED;
    }
  }
  return CS_OK;
}

}  // namespace cs::chain
