/*
 * Puts the codec's records behind one untyped interface, so that a test can loop over them without
 * knowing their types. Each entry pairs a record's schema with its C functions; AnyRecord supplies
 * the storage, FillEveryField writes members at the offsets in the schema, and EncodeOrDie turns
 * the result into bytes. Filled heap parts come from malloc because AnyRecord releases them with
 * free. CountingHeap stands apart and keeps process-wide counters, so a test resets them before it
 * measures.
 */
#include "codec_testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/marsh_inst.h"
#include "platform/marsh_pkgdist.h"
#include "record_schemas.h"

namespace marsh::testing {
namespace {

// Adapts a record's three C functions to RecordOps, whichever set of reserved
// arguments it takes.
template <class Rec, auto Encode, auto Decode, auto Release>
RecordOps MakeOps(const RecordSchema& schema) {
  RecordOps ops{};
  ops.schema = &schema;
  // The lambda captures nothing, since the record type and functions are template arguments, and
  // so it converts to a plain function pointer.
  ops.encode = [](const void* rec, uint8_t* out, size_t room) -> int64_t {
    return Encode(static_cast<const Rec*>(rec), out, room, nullptr, nullptr, nullptr);
  };
  ops.decode = [](void* rec, const uint8_t* in, size_t len, marsh_alloc_fn alloc) -> int {
    // The two conventions differ in argument count, which is what this test detects. if constexpr
    // drops the branch that does not match; with a plain if, both calls would have to compile.
    if constexpr (std::is_invocable_v<decltype(Decode), Rec*, const uint8_t*, size_t, marsh_alloc_fn, void*,
                                      uint32_t>) {
      return Decode(static_cast<Rec*>(rec), in, len, alloc, nullptr, 0);
    } else {
      return Decode(static_cast<Rec*>(rec), in, len, alloc, nullptr, nullptr, nullptr);
    }
  };
  ops.release = [](void* rec, marsh_free_fn dealloc) {
    if constexpr (std::is_invocable_v<decltype(Release), Rec*, marsh_free_fn, void*, uint32_t>) {
      Release(static_cast<Rec*>(rec), dealloc, nullptr, 0);
    } else {
      Release(static_cast<Rec*>(rec), dealloc, nullptr, nullptr, nullptr);
    }
  };
  // AnyRecord stores a record in a fixed array of kMaxRecordSize bytes, so a record that outgrows
  // it must stop the build.
  static_assert(sizeof(Rec) <= kMaxRecordSize);
  return ops;
}

// Builds the three function names from the record's name, so a record needs functions that follow
// the marsh_..._ext pattern to be listed here.
#define MARSH_OPS(rec, schema) \
  MakeOps<rec, marsh_##rec##_encode_ext, marsh_##rec##_decode_ext, marsh_##rec##_free_ext>(schema)

const std::vector<RecordOps>& Registry() {
  // Built on first use and not changed afterwards, so spans and references to its entries stay
  // valid.
  static const std::vector<RecordOps> all = {
      MARSH_OPS(pkgdist_ctrl_msg_hdr, kPkgdistCtrlMsgHdrSchema),
      MARSH_OPS(pkgdist_ctrl_msg, kPkgdistCtrlMsgSchema),
      MARSH_OPS(pkgdist_data_msg_hdr, kPkgdistDataMsgHdrSchema),
      MARSH_OPS(pkgdist_data_send_req, kPkgdistDataSendReqSchema),
      MARSH_OPS(pkgdist_data_send_req_single, kPkgdistDataSendReqSingleSchema),
      MARSH_OPS(pkgdist_data_send_req_done, kPkgdistDataSendReqDoneSchema),
      MARSH_OPS(pkgdist_data_send_file_info, kPkgdistDataSendFileInfoSchema),
      MARSH_OPS(pkgdist_data_send_segment, kPkgdistDataSendSegmentSchema),
      MARSH_OPS(pkgdist_data_send_miss_done, kPkgdistDataSendMissDoneSchema),
      MARSH_OPS(pkgdist_file_send_ctrl, kPkgdistFileSendCtrlSchema),
      MARSH_OPS(inst_node_location, kInstNodeLocationSchema),
      MARSH_OPS(inst_node_id, kInstNodeIdSchema),
      MARSH_OPS(inst_op_progress, kInstOpProgressSchema),
      MARSH_OPS(inst_swp_package, kInstSwpPackageSchema),
  };
  return all;
}

template <class T>
void Store(void* rec, size_t offset, T v) {
  std::memcpy(static_cast<unsigned char*>(rec) + offset, &v, sizeof v);
}

// The salt shifts the alphabet so that neighbouring texts differ and a mix-up shows: length 3 with
// salt 25 gives "zab". The caller frees the text.
char* MakeText(size_t len, size_t salt) {
  auto* text = static_cast<char*>(std::malloc(len + 1));
  for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + (i + salt) % 26);
  text[len] = '\0';
  return text;
}

}  // namespace

std::span<const RecordOps> AllRecords() { return Registry(); }

const RecordOps& RecordNamed(std::string_view name) {
  for (const RecordOps& ops : Registry()) {
    if (ops.name() == name) return ops;
  }
  std::fprintf(stderr, "no codec record named %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

// Zeroed storage has null pointers and no presence bits, so a record that was never filled owns
// nothing when the destructor runs.
AnyRecord::AnyRecord(const RecordOps& ops) : ops_(&ops) { std::memset(bytes_, 0, sizeof bytes_); }

AnyRecord::~AnyRecord() { ops_->release(bytes_, std::free); }

void FillEveryField(const RecordSchema& schema, void* rec, const Extent& extent) {
  uint8_t* presence = static_cast<uint8_t*>(rec) + schema.presence_offset;
  uint32_t small = 1;
  for (const FieldDesc& f : schema.fields) {
    // Counts each field, whatever its kind, so small numbers differ between fields: the first
    // field gets 2, the second 3.
    ++small;
    switch (f.kind) {
      case FieldKind::kU8:
        Store<uint8_t>(rec, f.offset, extent.largest ? UINT8_MAX : 1);
        break;
      case FieldKind::kU32:
        Store<uint32_t>(rec, f.offset, extent.largest ? UINT32_MAX : small);
        break;
      case FieldKind::kU64:
        Store<uint64_t>(rec, f.offset, extent.largest ? UINT64_MAX : small);
        break;
      case FieldKind::kText:
        Store<char*>(rec, f.offset, MakeText(extent.text_len, f.bit));
        break;
      case FieldKind::kBytes: {
        const auto n = static_cast<size_t>(extent.bytes_len);
        // Asks for at least one byte, so that an empty byte field still has a pointer of its own.
        auto* bytes = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
        // Gives 7, 38, 69 and so on. As 31 is odd, the pattern repeats only after 256 bytes, so
        // shifted data is noticed.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        Store<uint8_t*>(rec, f.offset, bytes);
        // The length of a byte field is 64 bits wide, while list counts are 32; the width stored
        // must match the member or its neighbour is overwritten.
        Store<uint64_t>(rec, f.count_offset, extent.bytes_len);
        break;
      }
      case FieldKind::kU32List: {
        uint32_t* items = nullptr;
        // An empty list is a null pointer with a count of 0.
        if (extent.list_count != 0) {
          items = static_cast<uint32_t*>(std::malloc(extent.list_count * sizeof(uint32_t)));
          for (uint32_t i = 0; i < extent.list_count; ++i) {
            // Addresses from 198.18.0.0/15, or all ones.
            items[i] = extent.largest ? UINT32_MAX - i : 0xC6120000u + i;
          }
        }
        Store<uint32_t*>(rec, f.offset, items);
        Store<uint32_t>(rec, f.count_offset, extent.list_count);
        break;
      }
      case FieldKind::kTextList: {
        char** items = nullptr;
        if (extent.list_count != 0) {
          items = static_cast<char**>(std::malloc(extent.list_count * sizeof(char*)));
          for (uint32_t i = 0; i < extent.list_count; ++i) items[i] = MakeText(extent.text_len, i);
        }
        Store<char**>(rec, f.offset, items);
        Store<uint32_t>(rec, f.count_offset, extent.list_count);
        break;
      }
    }
    // Set for empty values too, so a field of length 0 is marked present rather than missing.
    marsh_presence_set(presence, f.bit);
  }
}

// Records not named below keep texts of 255 characters with empty lists and byte fields.
Extent LimitsOf(const RecordSchema& schema) {
  const std::string_view name = schema.name;
  Extent e;
  e.text_len = 255;
  if (name == "pkgdist_ctrl_msg") {
    e.list_count = 257;  // the longest destination list a segment size of 100 allows
    e.bytes_len = 1390;  // a full control segment
  } else if (name == "pkgdist_data_send_file_info") {
    // 195 entries take 493 + 975 = 1468 bytes; one more would make 1473.
    e.list_count = 195;  // 493 + 5n <= 1472
  } else if (name == "pkgdist_data_send_miss_done") {
    // 203 entries take 456 + 1015 = 1471 bytes; one more would make 1476.
    e.list_count = 203;  // 456 + 5n <= 1472
  } else if (name == "pkgdist_data_send_segment") {
    e.bytes_len = 1436;  // a full file segment
  } else if (name == "pkgdist_file_send_ctrl") {
    e.list_count = 32;  // 32 longest names fit the 8414-byte buffer
  } else if (name == "inst_op_progress") {
    e.text_len = 1023;
  }
  return e;
}

std::vector<uint8_t> EncodeOrDie(const RecordOps& ops, const void* rec) {
  std::vector<uint8_t> out(1 << 16);
  const int64_t n = ops.encode(rec, out.data(), out.size());
  if (n < 0) {
    std::fprintf(stderr, "encoding %.*s failed: %lld\n", static_cast<int>(ops.name().size()), ops.name().data(),
                 static_cast<long long>(n));
    std::abort();
  }
  // Cuts the 65536-byte buffer down to the bytes written, so the vector's size is the length of
  // the encoding.
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {
long g_live = 0;
long g_allocations = 0;
// Below zero means no limit, zero means that each allocation fails, and a positive number counts
// down. After FailAfter(2) two allocations succeed, and the third and later ones return null until
// the limit is changed.
long g_successes_left = -1;
}  // namespace

void* CountingHeap::Alloc(size_t size) {
  if (g_successes_left == 0) return nullptr;
  if (g_successes_left > 0) --g_successes_left;
  void* p = std::malloc(size);
  if (p != nullptr) {
    ++g_live;
    ++g_allocations;
  }
  return p;
}

void CountingHeap::Free(void* p) {
  // Freeing null is allowed and was not counted as an allocation, so it must not lower the live
  // count.
  if (p != nullptr) --g_live;
  std::free(p);
}

// Only the counters change. Blocks still held would take the live count below zero when freed
// later, so call this with none outstanding.
void CountingHeap::Reset() {
  g_live = 0;
  g_allocations = 0;
  g_successes_left = -1;
}

void CountingHeap::FailAfter(long successes) { g_successes_left = successes; }
long CountingHeap::live() { return g_live; }
// Counts successes since the last reset and does not go down on a free. A clean run's total tells
// a test how many failure points there are to try with FailAfter.
long CountingHeap::allocations() { return g_allocations; }

}  // namespace marsh::testing
