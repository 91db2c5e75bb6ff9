/*
 * Decides whether an end-entity certificate chains through one sub-CA to a root of the store.
 * verify_cert reads the file and hands its bytes to cs_verify_cert_chain, which looks up issuers
 * by name, settles between certificates of the same name by trying their keys, and then checks
 * signatures, roles and status in that order. Certificates travel between the steps as DER bytes,
 * and each step parses them anew. The signature checks for certificates and CRLs share one helper.
 */
#include "chain/cert_chain.h"

#include "chain/cert_policy.h"
#include "chain/cert_status.h"
#include "chain/cert_store.h"
#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_log.h"
#include "der/certificate.h"
#include "der/crl.h"
#include "der/der_name.h"
#include "pki/pki.h"

namespace cs::chain {
namespace {

int VerifyWithIssuerKey(std::span<const uint8_t> object, std::span<const uint8_t> issuer, const std::string& cn,
                        bool is_crl) {
  der::Certificate ic;
  pki::PublicKey key;
  if (!der::ParseCertificate(issuer, ic) || !pki::GetPublicKey(ic, key)) {
    // An issuer without a usable key gives the CRL caller CS_ERR_PUBLIC_KEY and the certificate
    // caller CS_ERR_GENERAL.
    const int rc = is_crl ? CS_ERR_PUBLIC_KEY : CS_ERR_GENERAL;
    LogF(Log::kVerify, "Error: Could not get public key from issuer cert, Error = %d\n", CS_ERR_GENERAL);
    return rc;
  }
  LogF(Log::kDebug2, "Public key from \"%s\" Certificate:\n", cn.c_str());
  LogHexDump(key.modulus);
  const int rc = is_crl ? pki::VerifyCrl(object, key.modulus, key.exponent)
                        : pki::VerifyCertificate(object, key.modulus, key.exponent);
  if (rc != 0) {
    LogF(Log::kVerify,
         is_crl ? "Verification of CRL failed, Error = %d\n" : "Verification of certificate failed, Error = %d\n", rc);
    return rc;
  }
  if (is_crl) {
    LogF(Log::kDebug1, "Signature of CRL Successfully Verified using \"%s\" Certificate\n\n", cn.c_str());
  } else {
    LogF(Log::kDebug1, "Signature of \"%s\" Certificate Successfully Verified\n\n", cn.c_str());
  }
  return CS_OK;
}

// The chain's certificates, parsed once more for the usage checks.
bool RolesAllow(std::span<const uint8_t> der, Role role) {
  der::Certificate c;
  // A certificate that cannot be parsed counts as refused.
  if (!der::ParseCertificate(der, c)) return false;
  if (const char* why = RoleRefusal(c, role)) {
    LogF(Log::kVerify, "Error: Certificate \"%s\" %s\n", der::PrintableCommonName(c.subject).c_str(), why);
    return false;
  }
  return true;
}

// Each return of cs_verify_cert_chain passes through here, so the log carries the final code on
// success and failure alike; the chain tests look for this line.
int Finish(int rc) {
  LogF(Log::kVerify, "return value from cert chain %d\n", rc);
  return rc;
}

}  // namespace

int cs_verify_certificate_signature(std::span<const uint8_t> cert, std::span<const uint8_t> issuer,
                                    const std::string& cn) {
  return VerifyWithIssuerKey(cert, issuer, cn, false);
}

int cs_verify_crl_signature(std::span<const uint8_t> crl, std::span<const uint8_t> issuer, const std::string& cn) {
  return VerifyWithIssuerKey(crl, issuer, cn, true);
}

// The result refers into candidates, so the vector must outlive it and must not be empty. The
// calls in this file come after cs_find_certificate returned CS_OK, which means at least one
// match.
const Bytes& PickIssuer(const std::vector<Bytes>& candidates, std::span<const uint8_t> signed_object, bool is_crl) {
  // A lone candidate is returned untried: the chain check verifies its signature afterwards
  // anyway.
  if (candidates.size() > 1) {
    std::span<const uint8_t> tbs, alg, sig;
    der::Certificate c;
    der::Crl crl;
    if (is_crl ? der::ParseCrl(signed_object, crl) : der::ParseCertificate(signed_object, c)) {
      tbs = is_crl ? crl.tbs : c.tbs;
      alg = is_crl ? crl.tbs_algorithm.oid : c.tbs_algorithm.oid;
      sig = is_crl ? crl.signature : c.signature;
      for (const Bytes& candidate : candidates) {
        der::Certificate ic;
        pki::PublicKey key;
        if (der::ParseCertificate(candidate, ic) && pki::GetPublicKey(ic, key) &&
            pki::SignatureVerifies(tbs, alg, sig, key)) {
          return candidate;
        }
      }
    }
  }
  // When no key fits, or the signed object does not parse, the first candidate goes on and the
  // signature check that follows reports the failure.
  return candidates.front();
}

// The path comes first: the sub-CA and the root are found and every signature
// and usage of the path is checked before the status (validity and
// revocation) of each certificate, so each fault reports its own code and the
// revocation list is only ever checked against a path already trusted.
int cs_verify_cert_chain(std::span<const uint8_t> ee) {
  der::Certificate ee_cert;
  if (!der::ParseCertificate(ee, ee_cert)) {
    LogText(Log::kVerify, "Certificate parsing error\n");
    return Finish(CS_ERR_GENERAL);
  }
  const std::string ee_cn = der::PrintableCommonName(ee_cert.subject);

  std::vector<Bytes> subcas;
  if (int rc = cs_find_certificate("subca", ee_cert.issuer, subcas); rc != CS_OK) {
    LogText(Log::kVerify, "Issuer certificate not found\n");
    return Finish(rc);
  }
  // subca refers into subcas, so that vector has to live as long as subca is used; the same holds
  // for root and roots.
  const Bytes& subca = PickIssuer(subcas, ee, false);
  // The sub-CA was found by this very name, so the issuer field of the end entity also names the
  // sub-CA in messages.
  const std::string subca_cn = der::PrintableCommonName(ee_cert.issuer);
  der::Certificate subca_cert;
  if (!der::ParseCertificate(subca, subca_cert)) {
    LogText(Log::kVerify, "Error getting issuer name\n");
    return Finish(CS_ERR_GENERAL);
  }
  std::vector<Bytes> roots;
  if (int rc = cs_find_certificate("Root", subca_cert.issuer, roots); rc != CS_OK) {
    LogText(Log::kVerify, "Root certificate not found\n");
    return Finish(rc);
  }
  const Bytes& root = PickIssuer(roots, subca, false);
  const std::string root_cn = der::PrintableCommonName(subca_cert.issuer);

  // Works from the root down and stops at the first failure: the root against its own key, the
  // sub-CA against the root, the end entity against the sub-CA, and then the roles. The caller
  // gets CS_ERR_CERT_VERIFY whichever failed; the log tells them apart.
  if (cs_verify_certificate_signature(root, root, root_cn) != CS_OK ||
      cs_verify_certificate_signature(subca, root, subca_cn) != CS_OK ||
      cs_verify_certificate_signature(ee, subca, ee_cn) != CS_OK || !RolesAllow(root, Role::kRoot) ||
      !RolesAllow(subca, Role::kSubCa) || !RolesAllow(ee, Role::kEndEntity)) {
    LogText(Log::kVerify, "Certificate Verification Failed\n");
    return Finish(CS_ERR_CERT_VERIFY);
  }

  LogText(Log::kDebug1, "\nValidating End Entity Certificate...\n");
  // Status goes from the end entity up, so when several certificates are out of date the code and
  // message are those of the lowest one.
  if (int rc = cs_check_certificate_status(ee, ee_cn); rc != CS_OK) {
    LogF(Log::kVerify, "Validity of certificate cannot be verified, CN=%s\n", ee_cn.c_str());
    return Finish(rc);
  }
  LogText(Log::kDebug1, "\nValidating SubCA Certificate...\n");
  if (int rc = cs_check_certificate_status(subca, subca_cn); rc != CS_OK) {
    LogF(Log::kVerify, "Validity of Issuer certificate cannot be verified, CN=%s\n", subca_cn.c_str());
    return Finish(rc);
  }
  LogText(Log::kDebug1, "\nValidating Root Certificate...\n");
  if (int rc = cs_check_certificate_status(root, root_cn); rc != CS_OK) {
    LogF(Log::kVerify, "Validity of Root certificate cannot be verified, CN=%s\n", root_cn.c_str());
    return Finish(rc);
  }
  return Finish(CS_OK);
}

}  // namespace cs::chain

extern "C" int verify_cert(const char* path, int32_t debug) {
  return cs::Guarded(CS_ERR_GENERAL, [&] {
    // The level outlives the call, and it is set before the file is read, so a failed read changes
    // it too.
    cs_debug = debug;
    cs::Bytes cert;
    if (int rc = cs::cs_read_file(path, cert); rc != CS_OK) {
      cs::LogF(cs::Log::kVerify, "Certificate %s read Failed \n", path != nullptr ? path : "(null)");
      return rc;
    }
    return cs::chain::cs_verify_cert_chain(cert);
  });
}
