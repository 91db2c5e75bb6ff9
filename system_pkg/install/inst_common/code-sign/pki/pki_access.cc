// The exported accessors: each parses the object afresh, copies the field the
// caller wants into a caller-owned blob, and keeps nothing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_file.h"
#include "common/cs_log.h"
#include "der/certificate.h"
#include "der/crl.h"
#include "der/der_name.h"
#include "oid/cert_time.h"
#include "pki/pki.h"

namespace {

constexpr size_t kPrintableNameSize = 64;

// A negative length would become a huge size_t, so it gives an empty span, as a null pointer does.
std::span<const uint8_t> Octets(const uint8_t* p, int32_t len) {
  if (p == nullptr || len <= 0) return {};
  return {p, static_cast<size_t>(len)};
}

// A malformed time does not fail the accessor: the caller gets kMalformedTime and the log gets a
// line.
int64_t TimeOrMalformed(std::span<const uint8_t> text) {
  const auto t = cs::ParseCertTime(text);
  if (!t) {
    cs::LogText(cs::Log::kVerify, "ASN1 invalid time:\n");
    return cs::kMalformedTime;
  }
  return *t;
}

}  // namespace

extern "C" {

int pki_get_nameobj_from_cert(const uint8_t* cert, int32_t len, cs_blob* out, int32_t kind) {
  return cs::Guarded(1, [&] {
    // Arguments are checked before anything is parsed, so an unknown kind leaves *out as it was.
    if (out == nullptr || (kind != PKI_NAME_ISSUER && kind != PKI_NAME_SUBJECT)) return 1;
    cs::der::Certificate c;
    if (!cs::der::ParseCertificate(Octets(cert, len), c)) return 1;
    return cs::CopyToBlob(kind == PKI_NAME_ISSUER ? c.issuer : c.subject, *out) ? 0 : 1;
  });
}

int pki_get_serial_from_cert(const uint8_t* cert, int32_t len, cs_blob* out) {
  return cs::Guarded(1, [&] {
    if (out == nullptr) return 1;
    cs::der::Certificate c;
    if (!cs::der::ParseCertificate(Octets(cert, len), c)) return 1;
    return cs::CopyToBlob(c.serial, *out) ? 0 : 1;
  });
}

int pki_get_validity_from_cert(const uint8_t* cert, int32_t len, int64_t* not_before, int64_t* not_after) {
  return cs::Guarded(1, [&] {
    // Both pointers are required and are written only once the certificate has parsed. A malformed
    // time still returns 0, with 2 as its value.
    if (not_before == nullptr || not_after == nullptr) return 1;
    cs::der::Certificate c;
    if (!cs::der::ParseCertificate(Octets(cert, len), c)) return 1;
    *not_before = TimeOrMalformed(c.not_before.content);
    *not_after = TimeOrMalformed(c.not_after.content);
    return 0;
  });
}

int pki_get_pubkey_from_cert(const cs_blob* cert, cs_blob* key) {
  return cs::Guarded(1, [&] {
    // Octets takes an int32_t, so a larger length would turn negative in the cast below.
    if (cert == nullptr || key == nullptr || cert->len > INT32_MAX) return 1;
    cs::der::Certificate c;
    cs::pki::PublicKey k;
    if (!cs::der::ParseCertificate(Octets(cert->data, static_cast<int32_t>(cert->len)), c) ||
        !cs::pki::GetPublicKey(c, k)) {
      return 1;
    }
    // Only the modulus is handed out; the exponent that GetPublicKey read is dropped.
    return cs::CopyToBlob(k.modulus, *key) ? 0 : 1;
  });
}

int pki_convert_der_to_printable(const uint8_t* name, int32_t len, char** text) {
  return cs::Guarded(1, [&] {
    if (text == nullptr) return 1;
    // The name first: a throw after the calloc would lose the buffer.
    const std::string cn = cs::der::PrintableCommonName(Octets(name, len));
    auto* out = static_cast<char*>(calloc(kPrintableNameSize, 1));
    if (out == nullptr) return 1;
    // The copy has no bound of its own: cn must stay shorter than kPrintableNameSize, and the
    // zeros from calloc then end the string.
    memcpy(out, cn.data(), cn.size());
    *text = out;
    return 0;
  });
}

int pki_display_cert_info(const uint8_t* cert, int32_t len, int32_t print) {
  // Returns 0 whatever the walk finds, so the result says nothing about whether the certificate
  // parsed.
  return cs::Guarded(0, [&] {
    cs::der::Certificate c;
    cs::der::WalkCertificate(Octets(cert, len), print != 0, c);
    return 0;
  });
}

int pki_display_crl_info(const uint8_t* crl, int32_t len) {
  return cs::Guarded(0, [&] {
    cs::der::Crl c;
    // Passes true where the certificate version passes on the caller's print flag.
    cs::der::WalkCrl(Octets(crl, len), true, c);
    return 0;
  });
}

int pki_get_info_from_crl(const uint8_t* crl, int32_t len, crl_info* out) {
  return cs::Guarded(1, [&] {
    if (out == nullptr) return 1;
    cs::der::Crl c;
    if (!cs::der::ParseCrl(Octets(crl, len), c)) return 1;
    // The copy can still fail after a good parse, so it goes into a local first and *out is not
    // left half filled on that path.
    cs_blob issuer;
    if (!cs::CopyToBlob(c.issuer, issuer)) return 1;
    out->last_update = static_cast<uint32_t>(TimeOrMalformed(c.this_update.content));
    // 0 means that the CRL has no next update, which differs from the 2 of a malformed one.
    out->next_update = c.next_update ? static_cast<uint32_t>(TimeOrMalformed(c.next_update->content)) : 0;
    out->issuer = issuer;
    return 0;
  });
}

int pki_get_revoked_list_from_crl(const uint8_t* crl, int32_t len, crl_revoked_list* out) {
  return cs::Guarded(1, [&] {
    if (out == nullptr) return 1;
    cs::der::Crl c;
    if (!cs::der::ParseCrl(Octets(crl, len), c)) return 1;
    cs_blob* entries = nullptr;
    // A CRL that revokes nothing succeeds with a count of 0 and null entries. This also avoids
    // calloc with a count of 0, which may return null and would look like a failure.
    if (!c.revoked.empty()) {
      entries = static_cast<cs_blob*>(calloc(c.revoked.size(), sizeof(cs_blob)));
      if (entries == nullptr) return 1;
      for (size_t i = 0; i < c.revoked.size(); ++i) {
        if (!cs::CopyToBlob(c.revoked[i], entries[i])) {
          // The entries before i already own their copies, so they are released before the array
          // that holds them. *out has not been touched yet.
          for (size_t j = 0; j < i; ++j) cs::ReleaseBlob(entries[j]);
          free(entries);
          return 1;
        }
      }
    }
    // Ownership passes to the caller here: each entry's data is a separate allocation, as is the
    // array.
    out->count = static_cast<uint32_t>(c.revoked.size());
    out->entries = entries;
    return 0;
  });
}

}  // extern "C"
