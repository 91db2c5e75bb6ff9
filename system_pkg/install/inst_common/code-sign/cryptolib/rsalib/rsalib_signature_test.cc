// RSA PKCS#1 v1.5 signatures against the openssl tool: every form it makes
// verifies, what we make it verifies, and every damaged encoding is refused.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cs_rsalib.h"
#include "testing/cs_testing.h"

namespace {

using cs::testing::Bytes;

// Separate from the library's own tables, so the encodings built here do not depend on them.
const uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// One RSA key in the forms the tests need: a file for the openssl tool, raw octets for the library
// and an EVP_PKEY for libcrypto.
struct Key {
  std::string path;
  Bytes n, d;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  size_t k() const { return n.size(); }
  rsalib_public_key Public() const {
    rsalib_public_key pub{};
    // The exponent that openssl genpkey uses by default, so it is not read back from the key.
    pub.exponent = 65537;
    pub.modulus_len = static_cast<uint32_t>(n.size());
    // The copy is limited to the size of the array, while modulus_len keeps the true length, so
    // the library still sees how large the key is.
    memcpy(pub.modulus, n.data(), std::min(n.size(), sizeof pub.modulus));
    return pub;
  }
  Bytes Private() const {
    Bytes p(4);
    const uint32_t kk = static_cast<uint32_t>(k());
    memcpy(p.data(), &kk, 4);
    p.insert(p.end(), n.begin(), n.end());
    // BnBytes drops leading zeros, but the private exponent must fill k octets. A 255-octet d in a
    // 2048-bit key gets one 00 in front; without it the exponent would be read one octet out of
    // place.
    Bytes dd(k() - d.size(), 0);
    dd.insert(dd.end(), d.begin(), d.end());
    p.insert(p.end(), dd.begin(), dd.end());
    return p;
  }
  // s = em^d mod n by libcrypto, for encodings the tools will not make.
  Bytes RawSign(const Bytes& em) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // Without padding, libcrypto takes the block as it is. The input must then be exactly k octets
    // long and, as a number, below the modulus.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    Bytes out(k());
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), out.data(), &len, em.data(), em.size()), 1);
    out.resize(len);
    return out;
  }
};

Bytes BnBytes(EVP_PKEY* pkey, const char* param) {
  // It has to start as null: OpenSSL then allocates the number, and it is freed here.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, param, &bn), 1);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Generating a key is slow, so each size is made once and shared by the tests in the process.
// References into a std::map stay valid when other entries are added, so a test can hold two keys
// at once.
const Key& KeyOf(int bits) {
  static std::map<int, Key> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  Key& key = keys[bits];
  key.path = cs::testing::ScratchDir() + "/rsa" + std::to_string(bits) + ".key";
  cs::testing::MustRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
                       key.path + " 2>/dev/null");
  FILE* f = fopen(key.path.c_str(), "r");
  key.pkey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  key.n = BnBytes(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  key.d = BnBytes(key.pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  return key;
}

Bytes Sha(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr);
  // The buffer starts at the largest digest size and is cut to the real one, since the length
  // decides which forms the library will accept.
  out.resize(len);
  return out;
}

// 00 01 FF.. 00 T, with `pad` FF octets (the rest of k left for T).
Bytes Encode(size_t k, const Bytes& t, size_t pad) {
  Bytes em = {0x00, 0x01};
  em.insert(em.end(), pad, 0xFF);
  em.push_back(0x00);
  em.insert(em.end(), t.begin(), t.end());
  // Catches a wrong padding count in a test itself, which could otherwise be refused for its
  // length and pass unnoticed.
  EXPECT_EQ(em.size(), k);
  return em;
}

// Returns the form number the library reports, 0 for refused. No digest output is requested here.
int Verify(const Key& key, const Bytes& digest, const Bytes& sig, uint32_t debug = 0) {
  const rsalib_public_key pub = key.Public();
  return rsalib_signature_verify(&pub, digest.data(), static_cast<uint32_t>(digest.size()), nullptr, sig.data(),
                                 static_cast<int32_t>(sig.size()), debug);
}

class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override { init_all_globals(); }
  // These tests take no pool slots themselves, so any slot in use was left by a sign or verify
  // call. This covers the refusals as well as the successes.
  void TearDown() override { EXPECT_EQ(RsaLibCountBigNumInUse, 0) << "slots left in the pool"; }
  const Bytes data_ = Bytes{'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a'};
};

// The expected values are form numbers: 1 for SHA-512, 2 for the bare digest, 3 for SHA-1 and 4
// for SHA-256.
TEST_F(RsaTest, EveryFormTheToolsMakeVerifies) {
  const Key& key = KeyOf(2048);
  const Bytes d512 = Sha("SHA512", data_), d256 = Sha("SHA256", data_), d1 = Sha("SHA1", data_);
  EXPECT_EQ(Verify(key, d512, cs::testing::OpensslSign(key.path, data_, "sha512")), 1);
  const Bytes s256 = cs::testing::OpensslSign(key.path, data_, "sha256");
  EXPECT_EQ(Verify(key, d256, s256), 4);
  EXPECT_EQ(Verify(key, d512, s256), 0);  // a SHA-256 signature is no SHA-512 one
  EXPECT_EQ(Verify(key, d1, cs::testing::OpensslSign(key.path, data_, "sha1")), 3);
  // pkeyutl without a digest pads the bare octets: the bare form, SHA-512 only.
  EXPECT_EQ(Verify(key, d512, cs::testing::OpensslSignRaw(key.path, d512)), 2);
  // The padding and digest are correct here. It is refused because a bare block does not name its
  // algorithm and the digest is not 64 octets long.
  EXPECT_EQ(Verify(key, d256, cs::testing::OpensslSignRaw(key.path, d256)), 0);
  EXPECT_EQ(Verify(key, d1, cs::testing::OpensslSignRaw(key.path, d1)), 0);

  Bytes out(64, 0);
  const rsalib_public_key pub = key.Public();
  const Bytes sig = cs::testing::OpensslSign(key.path, data_);
  // With an output buffer given, a successful check also returns the digest.
  ASSERT_EQ(rsalib_signature_verify(&pub, d512.data(), 64, out.data(), sig.data(), 256, 0), 1);
  EXPECT_EQ(out, d512);
}

TEST_F(RsaTest, GeneratedSignaturesVerifyWithOpenssl) {
  const Key& key = KeyOf(2048);
  const Bytes digest = Sha("SHA512", data_);
  const Bytes priv = key.Private();
  Bytes sig(300, 0xAA);
  uint32_t len = 300;  // longer than k: fine, set to k
  ASSERT_EQ(rsalib_signature_generate(priv.data(), digest.data(), 64, sig.data(), &len), 1);
  EXPECT_EQ(len, 256u);
  sig.resize(len);
  EXPECT_TRUE(cs::testing::OpensslVerify(key.path, data_, sig));
  EXPECT_EQ(Verify(key, digest, sig), 1);
  EXPECT_EQ(sig, cs::testing::OpensslSign(key.path, data_));  // PKCS#1 v1.5 is deterministic

  // One octet too small. The untouched 5A fill shows that the capacity is checked before anything
  // is written.
  Bytes short_buf(255, 0x5A);
  len = 255;
  EXPECT_EQ(rsalib_signature_generate(priv.data(), digest.data(), 64, short_buf.data(), &len), 0);
  EXPECT_EQ(short_buf, Bytes(255, 0x5A));
  len = 256;
  const Bytes d256 = Sha("SHA256", data_);
  // The buffer is large enough this time, so the refusal comes from the 32-octet digest.
  EXPECT_EQ(rsalib_signature_generate(priv.data(), d256.data(), 32, sig.data(), &len), 0);
}

TEST_F(RsaTest, EveryDamagedEncodingIsRefused) {
  const Key& key = KeyOf(2048);
  const size_t k = key.k();
  const Bytes digest = Sha("SHA512", data_);
  Bytes t(kSha512Prefix, kSha512Prefix + sizeof kSha512Prefix);
  t.insert(t.end(), digest.begin(), digest.end());
  // 256 - 3 - 83 = 170 padding octets. The undamaged block is verified first, so that the refusals
  // below can be put down to the damage alone.
  const Bytes good = Encode(k, t, k - 3 - t.size());
  ASSERT_EQ(Verify(key, digest, key.RawSign(good)), 1);
  // Flips one bit in each octet in turn: 0 and 1 are the header, 2 to 171 the padding, 172 the
  // separator, 173 to 191 the prefix and 192 to 255 the digest. The first octet is at most 01 and
  // a 2048-bit modulus starts at 80 or above, so each block stays below the modulus and can still
  // be signed.
  for (size_t i = 0; i < k; ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    EXPECT_EQ(Verify(key, digest, key.RawSign(bad)), 0) << "octet " << i;
  }
  // One more octet after the digest, with one padding octet less.
  Bytes longer = t;
  longer.push_back(0x00);
  // T is now 84 octets, which matches none of the accepted lengths.
  EXPECT_EQ(Verify(key, digest, key.RawSign(Encode(k, longer, k - 3 - longer.size()))), 0);
  // A SHA-256 DigestInfo around a 64-octet digest.
  Bytes mixed(kSha256Prefix, kSha256Prefix + sizeof kSha256Prefix);
  mixed.insert(mixed.end(), digest.begin(), digest.end());
  // T has the right total of 83 octets, but its prefix does not go with a 64-octet digest. It
  // falls back to the bare form and fails there on its length.
  EXPECT_EQ(Verify(key, digest, key.RawSign(Encode(k, mixed, k - 3 - mixed.size()))), 0);
  // Block type 2.
  Bytes type2 = good;
  type2[1] = 0x02;
  EXPECT_EQ(Verify(key, digest, key.RawSign(type2)), 0);
}

TEST_F(RsaTest, SignatureMustBeExactlyKOctetsAndBelowTheModulus) {
  const Key& key = KeyOf(2048);
  const Bytes digest = Sha("SHA512", data_);
  const Bytes sig = cs::testing::OpensslSign(key.path, data_);
  ASSERT_EQ(Verify(key, digest, sig), 1);
  // A leading 00 does not change the number, so only the length check can refuse this one.
  Bytes longer = {0x00};
  longer.insert(longer.end(), sig.begin(), sig.end());
  EXPECT_EQ(Verify(key, digest, longer), 0);  // same number, 257 octets
  EXPECT_EQ(Verify(key, digest, Bytes(sig.begin() + 1, sig.end())), 0);
  // s + n: the same residue, above the modulus.
  BIGNUM* s = BN_bin2bn(sig.data(), static_cast<int>(sig.size()), nullptr);
  BIGNUM* n = BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr);
  // Raising s + n to the exponent gives the same residue as s. Without the comparison with the
  // modulus, one signature would have a second accepted spelling.
  BN_add(s, s, n);
  // The sum may need 257 octets, and then it cannot be presented at the right length, so this case
  // depends on the key that was generated.
  if (BN_num_bytes(s) <= 256) {
    Bytes plus(256);
    BN_bn2binpad(s, plus.data(), 256);
    EXPECT_EQ(Verify(key, digest, plus), 0);
  }
  // The boundary itself: the number must be strictly below the modulus.
  EXPECT_EQ(Verify(key, digest, key.n), 0);  // s = n
  BN_free(s);
  BN_free(n);
}

TEST_F(RsaTest, AtLeastEightPaddingOctets) {
  // k = 3 + padding + 64 for the bare form: 592-bit and 600-bit keys.
  const Bytes digest = Sha("SHA512", data_);
  // 592 bits are 74 octets, which leaves 74 - 3 - 64 = 7 for padding, one too few. 600 bits leave
  // exactly 8. The bare form is used because a full SHA-512 DigestInfo with eight padding octets
  // would need 94.
  const Key& seven = KeyOf(592);
  ASSERT_EQ(seven.k(), 74u);
  EXPECT_EQ(Verify(seven, digest, seven.RawSign(Encode(74, digest, 7))), 0);
  const Key& eight = KeyOf(600);
  ASSERT_EQ(eight.k(), 75u);
  EXPECT_EQ(Verify(eight, digest, eight.RawSign(Encode(75, digest, 8))), 2);
}

// A 4096-bit modulus is 128 words, twice what the exponentiation takes, so both verifying and
// signing return 0 although OpenSSL makes a valid signature with the same key.
TEST_F(RsaTest, ModuliAbove2048BitsDoNotVerify) {
  const Key& key = KeyOf(4096);
  const Bytes digest = Sha("SHA512", data_);
  EXPECT_EQ(Verify(key, digest, cs::testing::OpensslSign(key.path, data_)), 0);
  const Bytes priv = key.Private();
  Bytes sig(512);
  uint32_t len = 512;
  EXPECT_EQ(rsalib_signature_generate(priv.data(), digest.data(), 64, sig.data(), &len), 0);
}

TEST_F(RsaTest, DebugLevelsPrintToStandardOutput) {
  const Key& key = KeyOf(2048);
  const Bytes digest = Sha("SHA512", data_);
  const Bytes sig = cs::testing::OpensslSign(key.path, data_);
  // Collects what one call prints and drops its result, since only the text matters here.
  auto printed = [&](uint32_t level) { return cs::testing::Captured([&] { Verify(key, digest, sig, level); }); };
  EXPECT_EQ(printed(1), "");
  // An exact match, so level 2 prints the verdict and nothing more. Level 3 adds the two digests,
  // level 4 the whole decrypted block.
  EXPECT_EQ(printed(2), "RSA verification passed with RSA pkcs#1v1.5 padding\n");
  const std::string three = printed(3);
  EXPECT_THAT(three, testing::HasSubstr("Embedded hash from signature:"));
  EXPECT_THAT(three, testing::HasSubstr("Computed hash :"));
  EXPECT_THAT(three, testing::Not(testing::HasSubstr("Complete Hash")));
  const std::string four = printed(4);
  // Searching backwards from position 0 can only match at the start, so this checks that the block
  // is printed before everything else and begins with its header and padding.
  EXPECT_EQ(four.rfind("Complete Hash from decrypting Signature:\n 00 01 ff ff", 0), 0u);
}

}  // namespace
