// The C boundary of code signing: an exception inside an exported function
// comes back as that function's failure status, and a thread cancelled inside
// one unwinds; either way the process-wide lock is free afterwards.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_log.h"
#include "common/cs_out.h"
#include "testing/cs_testing.h"
#include "testing/der_build.h"

// Global allocation that throws std::bad_alloc while a test asks it to.
namespace {

std::atomic<bool> g_refuse_memory{false};

void* Allocate(std::size_t n) {
  if (g_refuse_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t n, std::align_val_t a) {
  if (g_refuse_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t n) noexcept {
  if (g_refuse_memory.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace cs::testing;

// Whether another thread could take the lock now (a recursive mutex would let
// its owner take it again).
bool ApiLockIsFree() {
  bool taken = false;
  std::thread([&] {
    if (cs::ApiMutex().try_lock()) {
      taken = true;
      cs::ApiMutex().unlock();
    }
  }).join();
  return taken;
}

// The calls run with the logs off and the print-outs discarded: these tests
// need no private root.
class CsBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cs::SetLogsEnabledForTest(false);
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
    cs::SetOutForTest(out_);
  }
  void TearDown() override {
    cs::SetOutForTest(nullptr);
    if (out_ != nullptr) fclose(out_);
    cs::SetLogsEnabledForTest(true);
  }
  FILE* out_ = nullptr;
};

// Name content whose common name is too long to be kept inside a string.
Bytes LongNameContent() {
  const Bytes name = NameCn(std::string(40, 'n'));
  return Bytes(name.begin() + 2, name.end());
}

// The exported call itself runs with memory refused or not; the test's own
// checks around it never do.
template <class F>
auto WithMemory(bool refused, F&& call) {
  g_refuse_memory = refused;
  auto result = call();
  g_refuse_memory = false;
  return result;
}

TEST_F(CsBoundaryTest, ExceptionInsideAnExportedFunctionIsItsFailureStatus) {
  const Bytes ee = PkiDer("ee");  // has extensions and a key: parsing it allocates
  const Bytes name = LongNameContent();
  const std::string image = ScratchDir() + "/boundary.bin";
  WriteBytes(image, Bytes(1000, 0x5A));

  struct Call {
    const char* name;
    std::function<int64_t(bool refused)> run;
    int64_t failure;  // the function's status when anything is thrown inside
    int64_t normal;   // and with memory to spare
  };
  const Call calls[] = {
      {"pki_convert_der_to_printable",
       [&](bool refused) -> int64_t {
         char* text = nullptr;
         const int rc = WithMemory(refused, [&] {
           return pki_convert_der_to_printable(name.data(), static_cast<int32_t>(name.size()), &text);
         });
         EXPECT_EQ(rc != 0, text == nullptr);
         free(text);
         return rc;
       },
       1, 0},
      {"pki_get_pubkey_from_cert",
       [&](bool refused) -> int64_t {
         const cs_blob in{const_cast<uint8_t*>(ee.data()), static_cast<uint32_t>(ee.size())};
         cs_blob key{nullptr, 0};
         const int rc = WithMemory(refused, [&] { return pki_get_pubkey_from_cert(&in, &key); });
         free(key.data);
         return rc;
       },
       1, 0},
      {"parseAsn1object (1 when a record came back)",
       [&](bool refused) -> int64_t {
         certificate_data* c =
             WithMemory(refused, [&] { return parseAsn1object(ee.data(), static_cast<int32_t>(ee.size()), 0); });
         free_certificate_data(c);
         return c != nullptr;
       },
       0, 1},
      {"cs_verify_image_file (the certificate it reads after the hash is missing)",
       [&](bool refused) -> int64_t {
         return WithMemory(refused, [&] {
           return cs_verify_image_file(image.c_str(), "/nonexistent/ee.der", "/nonexistent/ee.sig", 0);
         });
       },
       CS_ERR_GENERAL, CS_ERR_FILE_OPEN},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(true), c.failure);
    EXPECT_TRUE(ApiLockIsFree());
    EXPECT_EQ(c.run(false), c.normal);
    EXPECT_TRUE(ApiLockIsFree());
  }
}

// A thread cancelled while an exported function writes its print-out into a
// full pipe: the forced unwind must pass the boundary (swallowing it aborts
// the process) and release the lock on the way.
std::atomic<bool> g_cn_returned{false};

void* PrintCommonName(void* name) {
  const auto* content = static_cast<const Bytes*>(name);
  getCNfromSubject(content->data(), static_cast<int32_t>(content->size()), nullptr, 0);
  g_cn_returned = true;
  return nullptr;
}

TEST_F(CsBoundaryTest, ThreadCancelledInsideAnExportedFunctionUnwinds) {
  inst::UniqueFd read_end, write_end;
  ASSERT_TRUE(inst::MakePipe(read_end, write_end));
  // Fill the pipe so that the next write blocks (a cancellation point).
  ASSERT_EQ(fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'x');
  for (size_t n : {chunk.size(), size_t{1}}) {
    while (write(write_end.get(), chunk.data(), n) > 0) {
    }
  }
  ASSERT_EQ(fcntl(write_end.get(), F_SETFL, 0), 0);
  FILE* pipe_out = fdopen(write_end.get(), "w");
  ASSERT_NE(pipe_out, nullptr);
  write_end.release();
  setvbuf(pipe_out, nullptr, _IONBF, 0);
  cs::SetOutForTest(pipe_out);

  const Bytes name = LongNameContent();
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, PrintCommonName, const_cast<Bytes*>(&name)), 0);
  // Cancel only once the call holds the lock, so the cancellation meets it
  // inside the boundary.
  while (ApiLockIsFree()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pthread_cancel(t), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_FALSE(g_cn_returned);
  EXPECT_TRUE(ApiLockIsFree());

  // Whatever the cancelled write left buffered must not block the close.
  cs::SetOutForTest(out_);
  ASSERT_EQ(fcntl(fileno(pipe_out), F_SETFL, O_NONBLOCK), 0);
  fclose(pipe_out);
  char cn[64];
  EXPECT_EQ(getCNfromSubject(name.data(), static_cast<int32_t>(name.size()), cn, sizeof cn), 0);
  EXPECT_EQ(std::string(cn), std::string(40, 'n'));
}

}  // namespace
