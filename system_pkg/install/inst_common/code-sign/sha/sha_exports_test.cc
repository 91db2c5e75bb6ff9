// The SHA entry points morvane exports under OpenSSL's names, in a process that
// loads morvane ahead of libcrypto: morvane's definitions then interpose
// libcrypto's for everyone, libcrypto's own digest code included, and must
// still reach libcrypto's implementation without calling themselves.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "code_sign.h"

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  // Two digits and the terminating NUL that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Path of the loaded object that contains addr, or an empty string when dladdr finds none.
std::string Library(const void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// An array without a terminating NUL, so its size is the message's three octets.
const unsigned char kAbc[] = {'a', 'b', 'c'};

// FIPS 180 values of "abc".
const char* const kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
const char* const kSha224Abc = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";
const char* const kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const kSha384Abc =
    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
const char* const kSha512Abc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
    "454d4423643ce80e2a9ac94fa54ca49f";

TEST(ShaExports, MorvaneDefinitionsInterposeLibcrypto) {
  for (const char* name : {"SHA1", "SHA256_Init", "SHA512_Update", "SHA512_Final", "SHA384"}) {
    // RTLD_DEFAULT takes the first definition in the global search order, so the answer depends on
    // morvane being loaded ahead of libcrypto.
    void* fn = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_THAT(Library(fn), testing::HasSubstr("libmorvane")) << name << " resolves to " << Library(fn);
  }
}

TEST(ShaExports, OneShotDigestsAreRight) {
  unsigned char md[64];
  // The one-shot functions return md itself, so Hex reads the buffer just filled. The 64 octets
  // fit the longest digest, and each shorter one uses only its own prefix.
  EXPECT_EQ(Hex(SHA1(kAbc, 3, md), 20), kSha1Abc);
  EXPECT_EQ(Hex(SHA224(kAbc, 3, md), 28), kSha224Abc);
  EXPECT_EQ(Hex(SHA256(kAbc, 3, md), 32), kSha256Abc);
  EXPECT_EQ(Hex(SHA384(kAbc, 3, md), 48), kSha384Abc);
  EXPECT_EQ(Hex(SHA512(kAbc, 3, md), 64), kSha512Abc);
}

TEST(ShaExports, StreamingDigestsAreRight) {
  unsigned char md[64];
  SHA_CTX c1;
  ASSERT_EQ(SHA1_Init(&c1), 1);
  // Splitting the message makes the second update depend on state that the first left in the
  // context.
  ASSERT_EQ(SHA1_Update(&c1, "a", 1), 1);
  ASSERT_EQ(SHA1_Update(&c1, "bc", 2), 1);
  ASSERT_EQ(SHA1_Final(md, &c1), 1);
  EXPECT_EQ(Hex(md, 20), kSha1Abc);
  SHA256_CTX c256;
  ASSERT_EQ(SHA224_Init(&c256), 1);
  ASSERT_EQ(SHA224_Update(&c256, kAbc, 3), 1);
  ASSERT_EQ(SHA224_Final(md, &c256), 1);
  EXPECT_EQ(Hex(md, 28), kSha224Abc);
  // SHA-224 and SHA-256 share a context type, so this Init has to replace the finished SHA-224
  // state with SHA-256's starting values.
  ASSERT_EQ(SHA256_Init(&c256), 1);
  ASSERT_EQ(SHA256_Update(&c256, kAbc, 3), 1);
  ASSERT_EQ(SHA256_Final(md, &c256), 1);
  EXPECT_EQ(Hex(md, 32), kSha256Abc);
  SHA512_CTX c512;
  ASSERT_EQ(SHA384_Init(&c512), 1);
  ASSERT_EQ(SHA384_Update(&c512, kAbc, 3), 1);
  ASSERT_EQ(SHA384_Final(md, &c512), 1);
  EXPECT_EQ(Hex(md, 48), kSha384Abc);
  ASSERT_EQ(SHA512_Init(&c512), 1);
  ASSERT_EQ(SHA512_Update(&c512, "ab", 2), 1);
  ASSERT_EQ(SHA512_Update(&c512, "c", 1), 1);
  ASSERT_EQ(SHA512_Final(md, &c512), 1);
  EXPECT_EQ(Hex(md, 64), kSha512Abc);
}

TEST(ShaExports, TransformsReachLibcrypto) {
  // One compression of a padded "abc" block gives the digest's first words.
  unsigned char block[128] = {'a', 'b', 'c', 0x80};
  block[63] = 24;  // bit length, for the 64-octet SHA-1/SHA-256 block
  SHA256_CTX c;
  SHA256_Init(&c);
  // Transform returns nothing, so a wrapper without a target would go unnoticed by its caller;
  // h[0] would then still hold the value Init gave it. Final is not called, as it would pad and
  // compress once more.
  SHA256_Transform(&c, block);
  EXPECT_EQ(c.h[0], 0xba7816bfu);
  SHA_CTX c1;
  SHA1_Init(&c1);
  SHA1_Transform(&c1, block);
  EXPECT_EQ(c1.h0, 0xa9993e36u);
  unsigned char block512[128] = {'a', 'b', 'c', 0x80};
  // SHA-512 works on 128-octet blocks, so the bit length, 3 * 8 = 24, ends at octet 127 instead of
  // 63.
  block512[127] = 24;
  SHA512_CTX c5;
  SHA512_Init(&c5);
  SHA512_Transform(&c5, block512);
  EXPECT_EQ(c5.h[0], 0xddaf35a193617abaull);
}

TEST(ShaExports, LibcryptosOwnDigestsStillWork) {
  // EVP's SHA-512 calls SHA512_Update through the dynamic symbol table, which
  // now leads to morvane; a million updates must neither recurse nor differ.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr), 1);
  SHA512_CTX direct;
  SHA512_Init(&direct);
  // 1000 rounds of 1000 octets make the 1,000,000 that the shell command below hashes. As 1000 is
  // 7 * 128 + 104, updates also leave partial blocks to be carried into the next round.
  const std::vector<unsigned char> chunk(1000, 'x');
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(EVP_DigestUpdate(ctx, chunk.data(), chunk.size()), 1);
    SHA512_Update(&direct, chunk.data(), chunk.size());
  }
  unsigned char a[64], b[64];
  unsigned int len = 0;
  ASSERT_EQ(EVP_DigestFinal_ex(ctx, a, &len), 1);
  EVP_MD_CTX_free(ctx);
  SHA512_Final(b, &direct);
  EXPECT_EQ(Hex(a, 64), Hex(b, 64));
  // And both agree with the coreutils tool.
  FILE* p = popen("head -c 1000000 /dev/zero | tr '\\0' x | sha512sum", "r");
  ASSERT_NE(p, nullptr);
  // One octet more than the 128 digits read; the zero fill ends the string. sha512sum prints the
  // digits first, so the file name after them is never read.
  char out[129] = {};
  ASSERT_EQ(fread(out, 1, 128, p), 128u);
  pclose(p);
  EXPECT_EQ(Hex(a, 64), std::string(out));
}

TEST(ShaExports, TheLibraryItselfLoadsAndAnswers) {
  // RTLD_NOLOAD only returns a handle to a library already in the process, so this cannot bring in
  // a second copy. The path comes from the address of one of the library's own functions.
  void* self =
      dlopen(Library(reinterpret_cast<const void*>(&code_sign_decode_error_string)).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr);
  // A lookup through the handle starts in that library, so it does not depend on the global search
  // order.
  auto* sha512 =
      reinterpret_cast<unsigned char* (*)(const unsigned char*, size_t, unsigned char*)>(dlsym(self, "SHA512"));
  ASSERT_NE(sha512, nullptr);
  unsigned char md[64];
  EXPECT_EQ(Hex(sha512(kAbc, 3, md), 64), kSha512Abc);
  EXPECT_STREQ(code_sign_decode_error_string(19), "CRL verification failed");
  dlclose(self);
}

}  // namespace
