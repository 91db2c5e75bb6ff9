// The pool of seven numbers, making and reading numbers, and comparison.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cryptolib/rsalib/bignum_internal.h"

extern "C" {
// Alloc and Free keep the current count; the maximum only rises until ResetCounters.
int32_t RsaLibCountBigNumInUse = 0;
int32_t MaxBigNumInUse = 0;
}

namespace cs::bn {
namespace {

// Slots and flags have no lock of their own: callers must serialise, or two threads could take the
// same slot.
RsaLibBigNum g_pool[kSlots];
bool g_in_use[kSlots];

// Index of the slot that `a` starts, or -1. Works on addresses as integers:
// comparing pointers into different objects is not defined.
int SlotOf(const RsaLibBigNum* a) {
  const auto p = reinterpret_cast<uintptr_t>(a);
  const auto base = reinterpret_cast<uintptr_t>(&g_pool[0]);
  if (p < base || p >= base + sizeof g_pool) return -1;
  const uintptr_t off = p - base;
  if (off % sizeof(RsaLibBigNum) != 0) return -1;
  return static_cast<int>(off / sizeof(RsaLibBigNum));
}

}  // namespace

void AssertFailed(const char* source, const char* condition) {
  fprintf(stderr, "%s: Assertion `%s' failed.\n", source, condition);
  abort();
}

// Each slot has the full kWords capacity whatever was asked for, so AddInt can grow a number in
// place. Returns null when all slots are taken.
RsaLibBigNum* Alloc(int32_t words) {
  if (words >= kWords + 1) return nullptr;
  for (int i = 0; i < kSlots; ++i) {
    if (g_in_use[i]) continue;
    g_in_use[i] = true;
    RsaLibBigNum* a = &g_pool[i];
    memset(a, 0, sizeof *a);
    a->alloc = kWords;
    a->used = 0;
    if (++RsaLibCountBigNumInUse > MaxBigNumInUse) MaxBigNumInUse = RsaLibCountBigNumInUse;
    return a;
  }
  return nullptr;
}

// Null, a record outside the pool and a slot already free are ignored, which lets callers free
// operands without checking. The number is wiped before its slot is released.
void Free(RsaLibBigNum* a) {
  const int i = SlotOf(a);
  if (i < 0 || !g_in_use[i]) return;
  --RsaLibCountBigNumInUse;
  memset(&g_pool[i], 0, sizeof g_pool[i]);
  g_in_use[i] = false;
}

// Releases the slots at once, so pointers still held become stale. The counters are left alone,
// and old words stay until Alloc clears the slot.
void Cleanup() {
  for (bool& used : g_in_use) used = false;
}

// Call this with no number in use, or a later Free takes the count below zero.
void ResetCounters() {
  RsaLibCountBigNumInUse = 0;
  MaxBigNumInUse = 0;
}

void Trim(RsaLibBigNum* a) { a->used = TrimmedLength(a->n, a->used); }

// Zero has no words, so used is 0. A negative value keeps its bit pattern: -1 becomes 0xFFFFFFFF.
RsaLibBigNum* Set(int32_t value) {
  RsaLibBigNum* a = Alloc(1);
  if (a == nullptr) return nullptr;
  a->n[0] = static_cast<uint32_t>(value);
  a->used = value != 0 ? 1 : 0;
  return a;
}

// Words come least significant first. Trimming top zeros gives each value one length, which
// Compare relies on.
RsaLibBigNum* Initialize(int32_t count, const uint32_t* words) {
  if (count < 0 || count > kWords || (count > 0 && words == nullptr)) return nullptr;
  RsaLibBigNum* a = Alloc(count);
  if (a == nullptr) return nullptr;
  if (count > 0) memcpy(a->n, words, static_cast<size_t>(count) * sizeof(uint32_t));
  a->used = count;
  Trim(a);
  return a;
}

RsaLibBigNum* Copy(const RsaLibBigNum* a) {
  if (a == nullptr || a->used < 0 || a->used > kWords) return nullptr;
  return Initialize(a->used, a->n);
}

RsaLibBigNum* ExtractBE(uint32_t length, const uint8_t* octets) {
  if (length > 4 * kWords || (length > 0 && octets == nullptr)) return nullptr;
  RsaLibBigNum* a = Alloc(static_cast<int32_t>((length + 3) / 4));
  if (a == nullptr) return nullptr;
  // Octet i from the end is bits 8 * (i % 4) of word i / 4.
  for (uint32_t i = 0; i < length; ++i) {
    // Octets 01 02 03 04 05 give word 0 = 0x02030405 and word 1 = 0x01.
    a->n[i / 4] |= static_cast<uint32_t>(octets[length - 1 - i]) << (8 * (i % 4));
  }
  a->used = static_cast<int32_t>((length + 3) / 4);
  Trim(a);
  return a;
}

// Fills exactly length octets: a short number gets leading zeros, and a number too long loses its
// high octets without notice.
void InsertBE(const RsaLibBigNum* a, uint32_t length, uint8_t* out) {
  if (a == nullptr || out == nullptr) return;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t w = i / 4;
    const uint32_t word = w < static_cast<uint32_t>(a->used) ? a->n[w] : 0;
    out[length - 1 - i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
  }
}

// Only the sign of the result counts. Null gives 0, the same as equality, so Equal tests for null
// itself.
int Compare(const RsaLibBigNum* a, const RsaLibBigNum* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->used != b->used) return a->used - b->used;
  for (int i = a->used - 1; i >= 0; --i) {
    if (a->n[i] != b->n[i]) return a->n[i] > b->n[i] ? 1 : -1;
  }
  return 0;
}

int CompareInt(const RsaLibBigNum* a, uint32_t value) {
  if (a == nullptr) return 0;
  if (a->used == 0) return value == 0 ? 0 : -1;
  if (a->used > 1) return 1;
  if (a->n[0] == value) return 0;
  return a->n[0] > value ? 1 : -1;
}

int Equal(const RsaLibBigNum* a, const RsaLibBigNum* b) {
  return a != nullptr && b != nullptr && Compare(a, b) == 0 ? 1 : 0;
}

}  // namespace cs::bn
