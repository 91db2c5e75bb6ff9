// Fuzzes the DER reader: certificates and CRLs into records and print-outs,
// names, times and the key the chain would take. Must not crash, hang or leak.
#include <cstdint>
#include <cstdio>
#include <span>

#include "code_sign.h"
#include "common/cs_log.h"
#include "common/cs_out.h"
#include "der/certificate.h"
#include "der/crl.h"
#include "der/der_name.h"
#include "pki/pki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* const sink = [] {
    cs::SetLogsEnabledForTest(false);
    FILE* f = fopen("/dev/null", "w");
    cs::SetOutForTest(f);
    return f;
  }();
  (void)sink;
  if (size > INT32_MAX) return 0;
  const std::span<const uint8_t> in(data, size);
  const auto len = static_cast<int32_t>(size);

  free_certificate_data(parseAsn1object(data, len, 0));
  free_crl_data(parseCRL(data, len, 0));

  cs::der::Certificate cert;
  cs::der::WalkCertificate(in, true, cert);
  cs::der::Crl crl;
  cs::der::WalkCrl(in, true, crl);
  if (cs::der::ParseCertificate(in, cert)) {
    cs::pki::PublicKey key;
    cs::pki::GetPublicKey(cert, key);
    (void)cs::der::PrintableCommonName(cert.subject);
  }
  char cn[64];
  getCNfromSubject(data, len, cn, sizeof cn);
  cs_convert_to_time_t(data, len);
  return 0;
}
