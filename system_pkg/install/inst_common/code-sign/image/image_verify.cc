/*
 * Checks that an image was signed by the holder of a certificate that passes the chain check. The
 * file form and the buffer form go the same way: hash the signed octets, verify the chain, load
 * the certificate's key, then check the signature against the digest. The key passes through the
 * shared array_for_rsa and the log level through cs_debug, so a call overwrites what an earlier
 * one left there. The C entry points run their work inside cs::Guarded, and print_cert only prints
 * and verifies nothing.
 */
#include "image/image_verify.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "chain/cert_chain.h"
#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_file.h"
#include "common/cs_log.h"
#include "cryptolib/rsalib/rsalib_signature.h"
#include "der/certificate.h"
#include "der/crl.h"
#include "der/der_reader.h"
#include "image/image_hash.h"
#include "pki/pki.h"

namespace cs::image {
namespace {

// Memory comes from malloc because released buffers go to C callers, who free them.
struct FreeDeleter {
  void operator()(uint8_t* p) const { free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Allocates one octet for an empty input, so that null means a failed allocation and nothing else.
// An empty certificate thus still reaches the chain check, which refuses it.
HeapBytes HeapCopy(const uint8_t* p, uint64_t len) {
  HeapBytes out(static_cast<uint8_t*>(malloc(len == 0 ? 1 : len)));
  if (out && len > 0) memcpy(out.get(), p, len);
  return out;
}

// The end entity's key into array_for_rsa, with its own exponent.
bool LoadImageKey(std::span<const uint8_t> cert, pki::PublicKey& key) {
  der::Certificate c;
  // The size test protects the copy into the fixed modulus array. All tests come before the first
  // write, so a failed load leaves array_for_rsa as it was.
  if (!der::ParseCertificate(cert, c) || !pki::GetPublicKey(c, key) || key.modulus.size() > RSALIB_MAX_MODULUS_OCTETS) {
    return false;
  }
  array_for_rsa.exponent = key.exponent;
  array_for_rsa.modulus_len = static_cast<uint32_t>(key.modulus.size());
  memcpy(array_for_rsa.modulus, key.modulus.data(), key.modulus.size());
  return true;
}

void DumpVerification(std::span<const uint8_t> signature, std::span<const uint8_t> modulus,
                      const uint8_t digest[kDigestOctets]) {
  LogText(Log::kDebug2, "\nImage Signature :\n");
  LogHexDump(signature);
  LogText(Log::kDebug2, "\nEnd Entity Public Key :\n");
  LogHexDump(modulus);
  LogText(Log::kDebug2, "\nComputed Hash from Image :\n");
  LogHexDump({digest, kDigestOctets});
}

int VerifyImageFile(const char* image, const char* cert_path, const char* sig_path) {
  // Set before the arguments are checked, so even a refused call leaves the level at 10. That
  // level also turns the progress line on.
  cs_debug = 10;
  if (image == nullptr || cert_path == nullptr || sig_path == nullptr) {
    LogText(Log::kVerify, "Error: Input\n");
    return CS_ERR_INVALID_INPUT;
  }
  uint8_t digest[kDigestOctets];
  // The image is read first, so when several files are missing the caller learns about the image.
  if (int rc = cs_get_image_hash(image, digest, cs_debug); rc != CS_OK) {
    LogText(Log::kVerify, "Error: Obtaining the hash of the image\n");
    return rc;
  }
  Bytes cert;
  if (int rc = cs_read_file(cert_path, cert); rc != CS_OK) {
    LogF(Log::kVerify, "Certificate %s read Failed \n", cert_path);
    return rc;
  }
  // The key is taken from the certificate only after its chain has passed.
  if (int rc = chain::cs_verify_cert_chain(cert); rc != CS_OK) {
    LogF(Log::kVerify, "Certificate %s Verification Failed \n", cert_path);
    return rc;
  }
  pki::PublicKey key;
  if (!LoadImageKey(cert, key)) {
    LogText(Log::kVerify, "Could not get public key from issuer cert\n");
    return CS_ERR_PUBLIC_KEY;
  }
  Bytes sig;
  if (int rc = cs_read_file(sig_path, sig); rc != CS_OK) {
    LogF(Log::kVerify, "Signature file %s read Failed \n", sig_path);
    return rc;
  }
  LogF(Log::kDebug1, "Verifying Image %s\n", image);
  DumpVerification(sig, key.modulus, digest);
  // The verifier takes a signed 32-bit length, so a longer signature is refused before the cast.
  if (sig.size() > INT32_MAX || rsa::Verify(&array_for_rsa, digest, kDigestOctets, nullptr, sig.data(),
                                            static_cast<int32_t>(sig.size()), 10) == rsa::kNotVerified) {
    LogF(Log::kVerify, "Image %s Verification failed\n", image);
    return CS_ERR_SIGNATURE_VERIFY;
  }
  return CS_OK;
}

}  // namespace

// True when the outermost DER element, header and contents, ends exactly at the end of the region.
// The header 30 82 05 FC has 4 octets and announces 1532, so only a region of 1536 passes. What
// lies inside the element is not checked here, and an empty region fails.
bool FillsExactly(const uint8_t* region, uint64_t len) {
  if (len == 0) return false;
  const std::span<const uint8_t> r(region, len);
  der::Reader reader(r, 0, r.size(), nullptr);
  der::Tlv t;
  return reader.Peek(t) == der::HeaderStatus::kOk && t.header_len + t.length == len;
}

// Takes the certificate and signature from the buffer's end or from the caller. In the first case
// the outputs are set only on success.
int VerifyImageBuffer(const uint8_t* image, uint32_t size, uint8_t** cert, uint32_t* cert_len, uint8_t** signature,
                      uint32_t* signature_len, int32_t debug) {
  cs_debug = debug;
  LogText(Log::kVerify, "in cs verify image buffer\n");
  if (image == nullptr || size == 0 || cert == nullptr || signature == nullptr || cert_len == nullptr ||
      signature_len == nullptr) {
    LogText(Log::kVerify, "Error: Input\n");
    return CS_ERR_INVALID_INPUT;
  }
  // The pointers alone select the trailer form, and their lengths are then ignored. One pointer
  // without the other, or a supplied length of zero, fits neither form.
  const bool trailer = *cert == nullptr && *signature == nullptr;
  const bool supplied = *cert != nullptr && *signature != nullptr && *cert_len != 0 && *signature_len != 0;
  if (!trailer && !supplied) {
    LogText(Log::kVerify, "Error: Input\n");
    return CS_ERR_INVALID_INPUT;
  }

  uint64_t signed_len = size;
  if (trailer) {
    uint64_t s = 0;
    // A buffer shorter than the word itself leaves s at 0, which the next test refuses.
    if (size >= kSizeWordOctets) {
      const uint8_t* w = image + size - kSizeWordOctets;
      s = (uint64_t{w[0]} << 24) | (uint64_t{w[1]} << 16) | (uint64_t{w[2]} << 8) | w[3];
    }
    // In 64 bits, so that a size word near 2^32 cannot wrap past the check.
    if (s == 0 || size < kTrailerOverhead || s > uint64_t{size} - kTrailerOverhead) {
      LogF(Log::kVerify, "Error: Obtaining the signature. Image Size : %u sig_offset : %llu\n", size,
           static_cast<unsigned long long>(s));
      return CS_ERR_SIGNATURE_OFFSET;
    }
    // S counts the octets before the signature, so it is the length to hash and also where the
    // signature begins.
    signed_len = s;
  }

  uint8_t digest[kDigestOctets];
  if (int rc = cs_get_buffer_hash(image, signed_len, digest, debug); rc != CS_OK) {
    LogText(Log::kVerify, "Error: Obtaining the hash of the image\n");
    return rc;
  }

  const uint8_t* cert_src = *cert;
  uint64_t cert_size = *cert_len;
  if (trailer) {
    // For 6260 octets with S = 5000 the certificate has 6260 - 5000 - 260 = 1000 octets and starts
    // at 5256. The check on S keeps this from going below zero.
    cert_size = uint64_t{size} - signed_len - kTrailerOverhead;
    cert_src = image + signed_len + kSignatureOctets;
    LogF(Log::kVerify, "certificate length is %llu\n", static_cast<unsigned long long>(cert_size));
    // Only [0, S) is signed: a certificate that does not fill its part would
    // leave unsigned octets after it.
    if (cert_size > 0 && !FillsExactly(cert_src, cert_size)) {
      LogText(Log::kVerify, "Error: Certificate does not fill its part of the image\n");
      return CS_ERR_SIGNATURE_OFFSET;
    }
  }
  // Chain check and key loading both read this one copy. An early return frees it, so failures
  // need no clean-up.
  HeapBytes cert_copy = HeapCopy(cert_src, cert_size);
  if (!cert_copy) {
    LogText(Log::kVerify, "memory allocation failed\n");
    return CS_ERR_GENERAL;
  }
  const std::span<const uint8_t> cert_bytes(cert_copy.get(), cert_size);
  LogF(Log::kVerify, "cert.len is %llu\n", static_cast<unsigned long long>(cert_size));
  LogF(Log::kVerify, "starting value is %llu\n", static_cast<unsigned long long>(signed_len + kSignatureOctets));
  LogText(Log::kVerify, "calling verify cert chain\n");
  const int chain_rc = chain::cs_verify_cert_chain(cert_bytes);
  LogF(Log::kVerify, "return value from cert chain is %d\n", chain_rc);
  if (chain_rc != CS_OK) {
    LogText(Log::kVerify, "Certificate Verification Failed \n");
    return chain_rc;
  }
  pki::PublicKey key;
  if (!LoadImageKey(cert_bytes, key)) {
    LogText(Log::kVerify, "Could not get public key from issuer cert\n");
    return CS_ERR_PUBLIC_KEY;
  }

  // A trailer has no length field for the signature, so its size is fixed; a supplied one keeps
  // the caller's length.
  const uint64_t sig_size = trailer ? kSignatureOctets : *signature_len;
  HeapBytes sig_copy = HeapCopy(trailer ? image + signed_len : *signature, sig_size);
  if (!sig_copy) {
    LogText(Log::kVerify, "memory allocation failed\n");
    return CS_ERR_GENERAL;
  }
  LogText(Log::kDebug1, "Verifying Image \n");
  DumpVerification({sig_copy.get(), sig_size}, key.modulus, digest);
  if (sig_size > INT32_MAX ||
      rsa::Verify(&array_for_rsa, digest, kDigestOctets, nullptr, sig_copy.get(), static_cast<int32_t>(sig_size),
                  static_cast<uint32_t>(debug)) == rsa::kNotVerified) {
    LogText(Log::kVerify, "Image Verification failed\n");
    return CS_ERR_SIGNATURE_VERIFY;
  }
  // Ownership passes to the caller only after the signature has verified. In the supplied form the
  // outputs keep the caller's own buffers and the copies are freed on return.
  if (trailer) {
    *cert = cert_copy.release();
    *cert_len = static_cast<uint32_t>(cert_size);
    *signature = sig_copy.release();
    *signature_len = static_cast<uint32_t>(sig_size);
  }
  return CS_OK;
}

}  // namespace cs::image

extern "C" {

// The last argument has no effect: this form always runs at level 10.
int cs_verify_image_file(const char* image, const char* cert, const char* signature, int32_t /*unused*/) {
  return cs::Guarded(CS_ERR_GENERAL, [&] { return cs::image::VerifyImageFile(image, cert, signature); });
}

int cs_verify_image_buffer(const uint8_t* image, uint32_t size, uint8_t** cert, uint32_t* cert_len, uint8_t** signature,
                           uint32_t* signature_len, int32_t debug) {
  return cs::Guarded(CS_ERR_GENERAL, [&] {
    return cs::image::VerifyImageBuffer(image, size, cert, cert_len, signature, signature_len, debug);
  });
}

// The return code tells whether the file could be read; what the walk finds in it shows only in
// the output.
int print_cert(const char* path, int32_t kind) {
  return cs::Guarded(CS_ERR_GENERAL, [&] {
    cs::Bytes bytes;
    if (int rc = cs::cs_read_file(path, bytes); rc != CS_OK) {
      // The path is replaced when null, as %s must not be given a null pointer.
      cs::LogF(cs::Log::kVerify, "Certificate %s read Failed \n", path != nullptr ? path : "(null)");
      return rc;
    }
    cs_debug = 10;
    // Every kind other than 2 is printed as a certificate.
    if (kind == 2) {
      cs::der::Crl c;
      cs::der::WalkCrl(bytes, true, c);
    } else {
      cs::der::Certificate c;
      cs::der::WalkCertificate(bytes, true, c);
    }
    return CS_OK;
  });
}

}  // extern "C"
