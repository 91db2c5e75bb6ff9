// Test support for the codec: every record behind one interface, records filled
// to chosen extents, and an allocator that counts and can be made to fail.
// Used by the tests, the fuzz harnesses and the corpus generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/marsh.h"
#include "record_schema.h"

namespace marsh::testing {

// A record's C functions, with the reserved arguments filled in.
struct RecordOps {
  const RecordSchema* schema;
  int64_t (*encode)(const void* rec, uint8_t* out, size_t room);
  int (*decode)(void* rec, const uint8_t* in, size_t len, marsh_alloc_fn alloc);
  void (*release)(void* rec, marsh_free_fn dealloc);

  std::string_view name() const { return schema->name; }
};

std::span<const RecordOps> AllRecords();
// The record of that name; aborts when there is none.
const RecordOps& RecordNamed(std::string_view name);

inline constexpr size_t kMaxRecordSize = 128;

// Zeroed storage for one record, released with the record's free function and
// `free` when it goes.
class AnyRecord {
 public:
  explicit AnyRecord(const RecordOps& ops);
  ~AnyRecord();
  AnyRecord(const AnyRecord&) = delete;
  AnyRecord& operator=(const AnyRecord&) = delete;

  void* get() { return bytes_; }
  const void* get() const { return bytes_; }

 private:
  const RecordOps* ops_;
  alignas(std::max_align_t) unsigned char bytes_[kMaxRecordSize];
};

// How big the variable members are made, and whether numbers are the largest
// their members hold or small ones.
struct Extent {
  size_t text_len = 0;
  uint32_t list_count = 0;
  uint64_t bytes_len = 0;
  bool largest = true;
};

// Sets every member of the record (heap parts from malloc).
void FillEveryField(const RecordSchema& schema, void* rec, const Extent& extent);

// The protocol's limits for a record: longest names (255 characters, the most a
// 256-byte path holds), as many addresses as its datagram buffer allows, a
// full segment.
Extent LimitsOf(const RecordSchema& schema);

// The encoding of a record; aborts when encoding fails.
std::vector<uint8_t> EncodeOrDie(const RecordOps& ops, const void* rec);

// malloc and free that count live blocks; FailAfter(n) makes the allocator
// return NULL after n more successes.
struct CountingHeap {
  static void* Alloc(size_t size);
  static void Free(void* p);
  static void Reset();
  static void FailAfter(long successes);
  static long live();
  static long allocations();
};

}  // namespace marsh::testing
