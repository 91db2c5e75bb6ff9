// SHA entry points exported under OpenSSL's own names. They forward to
// libcrypto's definitions, found through a handle on libcrypto itself: a plain
// call would bind to these very functions once they interpose libcrypto's
// (libcrypto's own digest code calls SHA512_Update and friends through the
// dynamic symbol table), and recurse without end. They stay outside the
// code-signing boundary and its lock: they keep no state of ours, throw
// nothing, and libcrypto calls them from any thread.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <cstdint>

namespace {

#define CS_STR2(x) #x
#define CS_STR(x) CS_STR2(x)

struct Libcrypto {
  void* handle = nullptr;
  const void* base = nullptr;

  Libcrypto() {
    // EVP_sha512() points into libcrypto's data: its file is libcrypto's.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(EVP_sha512()), &info) != 0 && info.dli_fname != nullptr) {
      handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
      base = info.dli_fbase;
    }
    if (handle == nullptr) handle = dlopen("libcrypto.so." CS_STR(OPENSSL_SHLIB_VERSION), RTLD_LAZY | RTLD_NOLOAD);
  }

  // libcrypto's definition of `name`; nullptr unless it lies inside libcrypto,
  // so that a wrapper can never end up calling itself.
  void* Find(const char* name) const {
    if (handle == nullptr) return nullptr;
    void* fn = dlsym(handle, name);
    Dl_info info{};
    if (fn == nullptr || dladdr(fn, &info) == 0) return nullptr;
    if (base != nullptr && info.dli_fbase != base) return nullptr;
    return fn;
  }
};

const Libcrypto& Crypto() {
  static const Libcrypto lib;
  return lib;
}

template <class Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(Crypto().Find(name));
}

}  // namespace

// Each wrapper resolves its target once; a target that cannot be found makes
// the call fail (0 or NULL) instead of recursing.
#define CS_FORWARD_INIT(NAME, CTX)                     \
  int NAME(CTX* c) {                                   \
    static const auto fn = Real<int (*)(CTX*)>(#NAME); \
    return fn != nullptr ? fn(c) : 0;                  \
  }
#define CS_FORWARD_UPDATE(NAME, CTX)                                        \
  int NAME(CTX* c, const void* data, size_t len) {                          \
    static const auto fn = Real<int (*)(CTX*, const void*, size_t)>(#NAME); \
    return fn != nullptr ? fn(c, data, len) : 0;                            \
  }
#define CS_FORWARD_FINAL(NAME, CTX)                                    \
  int NAME(unsigned char* md, CTX* c) {                                \
    static const auto fn = Real<int (*)(unsigned char*, CTX*)>(#NAME); \
    return fn != nullptr ? fn(md, c) : 0;                              \
  }
#define CS_FORWARD_TRANSFORM(NAME, CTX)                                       \
  void NAME(CTX* c, const unsigned char* data) {                              \
    static const auto fn = Real<void (*)(CTX*, const unsigned char*)>(#NAME); \
    if (fn != nullptr) fn(c, data);                                           \
  }
#define CS_FORWARD_ONESHOT(NAME)                                                                          \
  unsigned char* NAME(const unsigned char* d, size_t n, unsigned char* md) {                              \
    static const auto fn = Real<unsigned char* (*)(const unsigned char*, size_t, unsigned char*)>(#NAME); \
    return fn != nullptr ? fn(d, n, md) : nullptr;                                                        \
  }

extern "C" {

CS_FORWARD_INIT(SHA1_Init, SHA_CTX)
CS_FORWARD_UPDATE(SHA1_Update, SHA_CTX)
CS_FORWARD_FINAL(SHA1_Final, SHA_CTX)
CS_FORWARD_TRANSFORM(SHA1_Transform, SHA_CTX)
CS_FORWARD_ONESHOT(SHA1)

CS_FORWARD_INIT(SHA224_Init, SHA256_CTX)
CS_FORWARD_UPDATE(SHA224_Update, SHA256_CTX)
CS_FORWARD_FINAL(SHA224_Final, SHA256_CTX)
CS_FORWARD_ONESHOT(SHA224)

CS_FORWARD_INIT(SHA256_Init, SHA256_CTX)
CS_FORWARD_UPDATE(SHA256_Update, SHA256_CTX)
CS_FORWARD_FINAL(SHA256_Final, SHA256_CTX)
CS_FORWARD_TRANSFORM(SHA256_Transform, SHA256_CTX)
CS_FORWARD_ONESHOT(SHA256)

CS_FORWARD_INIT(SHA384_Init, SHA512_CTX)
CS_FORWARD_UPDATE(SHA384_Update, SHA512_CTX)
CS_FORWARD_FINAL(SHA384_Final, SHA512_CTX)
CS_FORWARD_ONESHOT(SHA384)

CS_FORWARD_INIT(SHA512_Init, SHA512_CTX)
CS_FORWARD_UPDATE(SHA512_Update, SHA512_CTX)
CS_FORWARD_FINAL(SHA512_Final, SHA512_CTX)
CS_FORWARD_TRANSFORM(SHA512_Transform, SHA512_CTX)
CS_FORWARD_ONESHOT(SHA512)

}  // extern "C"
