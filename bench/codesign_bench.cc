// Code signing: RSA-2048 verification against OpenSSL's, and SHA-512 of a
// 1 GiB image file against the sha512sum tool, in the same run.
//
//   build/bench/codesign_bench [--benchmark_filter=...]
// The image is written once to $CS_BENCH_DIR (default /var/tmp) and removed at
// the end.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/cs_log.h"
#include "cs_rsalib.h"
#include "image/image_hash.h"

namespace {

// One key pair with a signed SHA-512 digest, shared by both verify benchmarks so that they check
// the same signature. The key is new in each process, so the bytes differ from run to run.
struct RsaFixture {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  rsalib_public_key pub{};
  std::vector<unsigned char> digest, signature;

  RsaFixture() {
    key.reset(EVP_RSA_gen(2048));
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key.get(), "n", &n);
    // EVP_RSA_gen makes keys with the public exponent 65537, so the constant matches the generated
    // key.
    pub.exponent = 65537;
    pub.modulus_len = static_cast<uint32_t>(BN_num_bytes(n));
    // BN_bn2bin writes big-endian without leading zeros; a 2048-bit modulus has its top bit set
    // and so fills 256 bytes.
    BN_bn2bin(n, pub.modulus);
    BN_free(n);
    const std::string message = "image";
    digest.resize(64);
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_sha512(), nullptr);
    auto* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // With PKCS#1 padding, naming the digest makes OpenSSL put the SHA-512 identifier into the
    // signed block, so the verifying context has to name it too.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha512());
    size_t sig_len = 0;
    // A null output buffer only asks for the size, which the vector must have before the real
    // signing call.
    EVP_PKEY_sign(ctx, nullptr, &sig_len, digest.data(), digest.size());
    signature.resize(sig_len);
    EVP_PKEY_sign(ctx, signature.data(), &sig_len, digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
  }
};

RsaFixture& Rsa() {
  // Built on the first call, which both benchmarks make before their timed loops, so key
  // generation is not measured.
  static RsaFixture f;
  return f;
}

void BM_Rsa2048Verify_Ours(benchmark::State& state) {
  RsaFixture& f = Rsa();
  for (auto _ : state) {
    const int form = rsalib_signature_verify(&f.pub, f.digest.data(), 64, nullptr, f.signature.data(),
                                             static_cast<int32_t>(f.signature.size()), 0);
    if (form != 1) state.SkipWithError("does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048Verify_Ours);

void BM_Rsa2048Verify_Openssl(benchmark::State& state) {
  RsaFixture& f = Rsa();
  for (auto _ : state) {
    // The context is made and freed in each iteration, so its setup counts in the OpenSSL time.
    auto* ctx = EVP_PKEY_CTX_new(f.key.get(), nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha512());
    if (EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(), f.digest.size()) != 1) {
      state.SkipWithError("does not verify");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rsa2048Verify_Openssl);

// 2^30 bytes in blocks of 2^20 is exactly 1024 writes, so the file has precisely the size the
// throughput is computed from.
constexpr int64_t kImageBytes = int64_t{1} << 30;

const std::string& Image() {
  static const std::string path = [] {
    const char* dir = getenv("CS_BENCH_DIR");
    std::string p = std::string(dir != nullptr ? dir : "/var/tmp") + "/cs-bench-image.bin";
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> block(1 << 20);
    std::mt19937_64 rng(42);
    for (int64_t done = 0; done < kImageBytes; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = rng();
        for (int b = 0; b < 8; ++b) block[i + b] = static_cast<uint8_t>(v >> (8 * b));
      }
      // A failed open also ends here, since write on descriptor -1 returns -1.
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) abort();
    }
    close(fd);
    // atexit takes a plain function pointer, so the lambda can't capture the path. Constructed
    // before the handler is registered, the string is still alive when the handler runs.
    static std::string to_remove = p;
    atexit([] { unlink(to_remove.c_str()); });
    return p;
  }();
  return path;
}

void BM_Sha512Image_Ours(benchmark::State& state) {
  cs::SetLogsEnabledForTest(false);
  const std::string& path = Image();
  uint8_t digest[64];
  for (auto _ : state) {
    if (cs::image::cs_get_image_hash(path.c_str(), digest, 0) != 0) state.SkipWithError("hash failed");
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
BENCHMARK(BM_Sha512Image_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha512Image_Sha512sum(benchmark::State& state) {
  const std::string& path = Image();
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execlp("sha512sum", "sha512sum", path.c_str(), static_cast<char*>(nullptr));
      // _exit skips the atexit handlers inherited from the parent; a plain exit would delete the
      // image while later iterations still need it.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha512sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}
// Wall-clock time is needed because the hashing runs in a child, whose CPU time the parent's own
// doesn't include.
BENCHMARK(BM_Sha512Image_Sha512sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
