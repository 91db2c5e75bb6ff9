/*
 * Checks one certificate by itself, first its period against the clock and then the revocation
 * list. cs_check_certificate_status takes the expired flag from cs_check_validity and makes it a
 * failure or a warning, depending on whether the clock is set. A certificate let through with a
 * warning still goes on to the revocation check.
 */
#include "chain/cert_status.h"

#include "chain/revocation.h"
#include "code_sign.h"
#include "common/cs_clock.h"
#include "common/cs_log.h"
#include "der/certificate.h"
#include "oid/cert_time.h"

namespace cs::chain {

int cs_check_validity(std::span<const uint8_t> cert, int64_t& not_before, int64_t& not_after, bool& expired) {
  expired = false;
  der::Certificate c;
  std::optional<int64_t> nb, na;
  if (der::ParseCertificate(cert, c)) {
    nb = ParseCertTime(c.not_before.content);
    na = ParseCertTime(c.not_after.content);
  }
  // A failed parse and an unreadable date both leave a time empty and end here, with the outputs
  // not_before and not_after untouched.
  if (!nb || !na) {
    LogText(Log::kVerify, "Error: cannot extract validity period from the certficate\n");
    return CS_ERR_VALIDITY_READ;
  }
  not_before = *nb;
  not_after = *na;
  const int64_t now = Now();
  if (now < not_before || now > not_after) {
    expired = true;
    return CS_ERR_CERT_EXPIRED;
  }
  return CS_OK;
}

int cs_check_certificate_status(std::span<const uint8_t> cert, const std::string& cn) {
  int64_t not_before = 0, not_after = 0;
  bool expired = false;
  // Only the read failure is taken from the result; being outside the period comes through the
  // flag, as an unset clock may still excuse it.
  if (cs_check_validity(cert, not_before, not_after, expired) == CS_ERR_VALIDITY_READ) {
    LogF(Log::kVerify, "Error: Checking validity period of the certificate \"%s\"\n", cn.c_str());
    return CS_ERR_VALIDITY_READ;
  }
  if (expired) {
    LogText(Log::kVerify, "Certificate has expired, validity from : ");
    LogF(Log::kVerify, "%s ", LocalTimeText(not_before).c_str());
    LogF(Log::kVerify, "to %s \n", LocalTimeText(not_after).c_str());
    if (ClockIsSet(Now())) {
      LogF(Log::kVerify, "Error: Certificate \"%s\" is outside its validity period\n", cn.c_str());
      return CS_ERR_CERT_EXPIRED;
    }
    // A card that booted without time still verifies.
    LogText(Log::kVerify, "Warning: System time is not set\n");
    LogText(Log::kVerify, "Warning: Continuing with Expired Certificate\n");
  }
  bool revoked = false;
  const int rc = cs_check_revocation(cert, revoked);
  // A missing list passes this test and counts as not revoked. CS_ERR_CERT_REVOKED passes too, so
  // that the revoked flag below can report it with the name.
  if (rc != CS_OK && rc != CS_ERR_CERT_REVOKED && rc != CS_ERR_CRL_NOT_FOUND) {
    LogText(Log::kVerify, "Error: Checking revocation status of the certificate\n");
    return rc;
  }
  if (revoked) {
    LogF(Log::kVerify, "Error: CA certificate \"%s\" has been revoked\n", cn.c_str());
    return CS_ERR_CERT_REVOKED;
  }
  LogF(Log::kDebug1, "certificate \"%s\" %s and %s\n", cn.c_str(), expired ? "EXPIRED" : "VALID", "Not Revoked");
  return CS_OK;
}

}  // namespace cs::chain
