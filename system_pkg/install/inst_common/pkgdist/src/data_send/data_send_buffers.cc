// Datagram buffers of the lead: the builders take one per datagram on the
// carousel thread and DATA_TX gives it back once sent. Keeping a few hundred
// for reuse spares the allocator a block allocated on one thread and freed on
// another for every datagram, which made the heap grow and trim over and over.
#include <malloc.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "data_send_internal.h"

namespace pkgdist::data_send {

namespace {

constexpr size_t kSpareBuffers = 1024;

struct Spares {
  std::mutex mu;
  std::vector<uint8_t *> free;
};
Spares &Pool() {
  static auto *pool = new Spares;  // outlives exiting threads
  return *pool;
}

}  // namespace

uint8_t *TakeBuffer(size_t cap) {
  if (cap <= kDatagramRoom) {
    Spares &p = Pool();
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      uint8_t *b = p.free.back();
      p.free.pop_back();
      return b;
    }
  }
  return static_cast<uint8_t *>(malloc(cap < kDatagramRoom ? kDatagramRoom : cap));
}

void ReleaseBuffer(uint8_t *buf) {
  if (buf == nullptr) return;
  // Any block with room for a whole datagram will do, whoever allocated it.
  if (malloc_usable_size(buf) >= kDatagramRoom) {
    Spares &p = Pool();
    std::lock_guard lock(p.mu);
    if (p.free.size() < kSpareBuffers) {
      p.free.push_back(buf);
      return;
    }
  }
  free(buf);
}

}  // namespace pkgdist::data_send
