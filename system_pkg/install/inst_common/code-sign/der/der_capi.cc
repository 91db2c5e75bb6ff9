// The exported DER reader: parseAsn1object, parseCRL, their release, and
// getCNfromSubject. The records hold heap copies of the fields.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_file.h"
#include "common/cs_log.h"
#include "common/cs_out.h"
#include "der/certificate.h"
#include "der/crl.h"
#include "der/der_name.h"
#include "oid/cert_time.h"
#include "base/cancel_points.h"

namespace cs::der {
namespace {

// Null, zero and negative lengths become an empty span; without the test a negative length would
// turn into a huge size_t.
std::span<const uint8_t> Octets(const uint8_t* p, int32_t len) {
  if (p == nullptr || len <= 0) return {};
  return {p, static_cast<size_t>(len)};
}

// The record comes zeroed from calloc, so blobs not yet copied are empty and counts are 0. The
// release functions below rely on that when they are given a half-filled record.
template <class T>
T* NewRecord() {
  auto* r = static_cast<T*>(calloc(1, sizeof(T)));
  if (r == nullptr) LogF(Log::kVerify, "Error: allocating %zu memory", sizeof(T));
  return r;
}

// The list has to name each blob that ParseCertificateRecord fills; one left out would leak its
// copy.
void FreeCertificate(certificate_data* c) {
  for (cs_blob* b : {&c->serial, &c->signature_algorithm, &c->issuer, &c->not_before, &c->not_after, &c->subject,
                     &c->public_key_algorithm, &c->modulus, &c->exponent, &c->signature}) {
    ReleaseBlob(*b);
  }
  free(c);
}

// Entries are released before the array that holds them. Only the first `count` are visited, so
// `count` must cover each entry that may own a copy.
void FreeCrl(crl_data* c) {
  ReleaseBlob(c->issuer);
  ReleaseBlob(c->signature_algorithm);
  ReleaseBlob(c->signature);
  for (uint32_t i = 0; i < c->revoked.count && c->revoked.entries != nullptr; ++i) {
    ReleaseBlob(c->revoked.entries[i]);
  }
  free(c->revoked.entries);
  free(c);
}

// The CRL record's times: seconds truncated to 32 bits; a malformed time is 2.
uint32_t RecordTime(std::span<const uint8_t> text) {
  const auto t = ParseCertTime(text);
  if (!t) {
    LogText(Log::kVerify, "ASN1 invalid time:\n");
    return static_cast<uint32_t>(kMalformedTime);
  }
  return static_cast<uint32_t>(*t);
}

// Printing yields no record, so with display set the result is null even when the walk succeeds.
// Otherwise null means that the walk, the allocation or a copy failed, and the caller owns a
// record that is returned.
certificate_data* ParseCertificateRecord(std::span<const uint8_t> der, bool display) {
  Certificate c;
  if (display) {
    WalkCertificate(der, true, c);
    return nullptr;
  }
  if (!ParseCertificate(der, c)) return nullptr;
  auto* r = NewRecord<certificate_data>();
  if (r == nullptr) return nullptr;
  r->version = c.version;
  // The chain stops at the first copy that fails, leaving the later blobs zeroed for
  // FreeCertificate. The copies make the record independent of the caller's octets.
  const bool ok = CopyToBlob(c.serial, r->serial) && CopyToBlob(c.tbs_algorithm.oid, r->signature_algorithm) &&
                  CopyToBlob(c.issuer, r->issuer) && CopyToBlob(c.not_before.content, r->not_before) &&
                  CopyToBlob(c.not_after.content, r->not_after) && CopyToBlob(c.subject, r->subject) &&
                  CopyToBlob(c.key_algorithm.oid, r->public_key_algorithm) && CopyToBlob(c.modulus, r->modulus) &&
                  CopyToBlob(c.exponent, r->exponent) && CopyToBlob(c.signature, r->signature);
  if (!ok) {
    FreeCertificate(r);
    return nullptr;
  }
  return r;
}

// Follows ParseCertificateRecord: null after printing or on failure, otherwise a record of heap
// copies owned by the caller.
crl_data* ParseCrlRecord(std::span<const uint8_t> der, bool display) {
  Crl c;
  if (display) {
    WalkCrl(der, true, c);
    return nullptr;
  }
  if (!ParseCrl(der, c)) return nullptr;
  auto* r = NewRecord<crl_data>();
  if (r == nullptr) return nullptr;
  r->last_update = RecordTime(c.this_update.content);
  // 0 marks a CRL that has no nextUpdate.
  r->next_update = c.next_update ? RecordTime(c.next_update->content) : 0;
  bool ok = CopyToBlob(c.issuer, r->issuer) && CopyToBlob(c.tbs_algorithm.oid, r->signature_algorithm) &&
            CopyToBlob(c.signature, r->signature);
  // With nothing revoked, entries stays null and count stays 0.
  if (ok && !c.revoked.empty()) {
    r->revoked.entries = static_cast<cs_blob*>(calloc(c.revoked.size(), sizeof(cs_blob)));
    ok = r->revoked.entries != nullptr;
    for (size_t i = 0; ok && i < c.revoked.size(); ++i) {
      ok = CopyToBlob(c.revoked[i], r->revoked.entries[i]);
      // The count moves on even when the copy has just failed, so FreeCrl also visits that entry:
      // a failure at i = 2 leaves a count of 3.
      r->revoked.count = static_cast<uint32_t>(i + 1);
    }
  }
  if (!ok) {
    FreeCrl(r);
    return nullptr;
  }
  return r;
}

}  // namespace
}  // namespace cs::der

extern "C" {

// A returned record is to be given back through free_certificate_data, which knows the blobs
// inside it.
certificate_data* parseAsn1object(const uint8_t* der, int32_t len, int32_t display) {
  return cs::Guarded<certificate_data*>(
      nullptr, [&] { return cs::der::ParseCertificateRecord(cs::der::Octets(der, len), display != 0); });
}

crl_data* parseCRL(const uint8_t* der, int32_t len, int32_t display) {
  return cs::Guarded<crl_data*>(nullptr,
                                [&] { return cs::der::ParseCrlRecord(cs::der::Octets(der, len), display != 0); });
}

// Accepts null. `releasing` lives until the function returns, so it spans the whole release.
int free_certificate_data(certificate_data* cert) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  return cs::Guarded(0, [&] {
    if (cert != nullptr) cs::der::FreeCertificate(cert);
    return 0;
  });
}

int free_crl_data(crl_data* crl) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  return cs::Guarded(0, [&] {
    if (crl != nullptr) cs::der::FreeCrl(crl);
    return 0;
  });
}

// Returns 0 when a common name is found and 1 when there is none. A null `out` prints the name; a
// non-null `out` with a size of 0 or less is left untouched and still gives 0.
int getCNfromSubject(const uint8_t* name, int32_t len, char* out, int32_t size) {
  return cs::Guarded(1, [&] {
    std::span<const uint8_t> cn;
    if (!cs::der::FindCommonName(cs::der::Octets(name, len), cn)) return 1;
    if (out == nullptr) {
      cs::PrintChars(cn.data(), cn.size());
      cs::Print("\n");
      return 0;
    }
    if (size > 0) {
      // One octet is kept for the terminating NUL: a 70-octet name and a size of 64 give n = 63.
      // An empty name skips memcpy and yields an empty string.
      const size_t n = std::min(cn.size(), static_cast<size_t>(size) - 1);
      if (n > 0) memcpy(out, cn.data(), n);
      out[n] = '\0';
    }
    return 0;
  });
}

}  // extern "C"
