// Description of one codec record: where each member sits, its kind and its
// presence bit. One generic engine (record_codec.h) encodes, decodes, frees and
// compares every record from its description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace marsh {

enum class FieldKind : uint8_t {
  kU8,        // uint8_t
  kU32,       // uint32_t
  kU64,       // uint64_t
  kText,      // char*, NUL-terminated
  kBytes,     // uint8_t* with a uint64_t length member
  kU32List,   // uint32_t* with a uint32_t count member
  kTextList,  // char** with a uint32_t count member
};

struct FieldDesc {
  std::string_view name;
  uint8_t bit;
  FieldKind kind;
  size_t offset;        // the value, or the pointer of a variable member
  size_t count_offset;  // the count or length of a variable member
};

inline constexpr unsigned kMaxFields = 64;  // the presence mask travels as one u64

struct RecordSchema {
  std::string_view name;
  size_t size;
  size_t presence_offset;
  size_t presence_size;
  std::span<const FieldDesc> fields;  // in increasing bit order
  uint64_t known_mask;                // bits that name a member
};

constexpr bool IsVariable(FieldKind k) {
  return k == FieldKind::kText || k == FieldKind::kBytes || k == FieldKind::kU32List || k == FieldKind::kTextList;
}

// Whether a member of type T (and counter C) can hold a field of kind K.
template <FieldKind K, class T, class C>
consteval bool KindFits() {
  switch (K) {
    case FieldKind::kU8:
      return std::is_same_v<T, uint8_t>;
    case FieldKind::kU32:
      return std::is_same_v<T, uint32_t>;
    case FieldKind::kU64:
      return std::is_same_v<T, uint64_t>;
    case FieldKind::kText:
      return std::is_same_v<T, char*>;
    case FieldKind::kBytes:
      return std::is_same_v<T, uint8_t*> && std::is_same_v<C, uint64_t>;
    case FieldKind::kU32List:
      return std::is_same_v<T, uint32_t*> && std::is_same_v<C, uint32_t>;
    case FieldKind::kTextList:
      return std::is_same_v<T, char**> && std::is_same_v<C, uint32_t>;
  }
  return false;
}

template <FieldKind K, class T, class C = void>
consteval FieldDesc MakeField(std::string_view name, unsigned bit, size_t offset, size_t count_offset = 0) {
  static_assert(KindFits<K, T, C>(), "member type does not match its field kind");
  if (bit >= kMaxFields) throw "presence bit out of range";
  return FieldDesc{name, static_cast<uint8_t>(bit), K, offset, count_offset};
}

// Checks at compile time that bits increase and fit the presence bytes.
template <class Rec, size_t N>
consteval RecordSchema MakeSchema(std::string_view name, size_t presence_offset, size_t presence_size,
                                  const FieldDesc (&fields)[N]) {
  static_assert(std::is_standard_layout_v<Rec> && std::is_trivial_v<Rec>, "codec records are plain C structures");
  uint64_t mask = 0;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0 && fields[i].bit <= fields[i - 1].bit) throw "presence bits must increase";
    if (fields[i].bit >= presence_size * 8) throw "presence bytes too short";
    mask |= uint64_t{1} << fields[i].bit;
  }
  return RecordSchema{name, sizeof(Rec), presence_offset, presence_size, fields, mask};
}

}  // namespace marsh

#define MARSH_FIELD(rec, member, kind, bit) \
  ::marsh::MakeField<::marsh::FieldKind::kind, decltype(rec::member)>(#member, bit, offsetof(rec, member))

#define MARSH_COUNTED_FIELD(rec, member, kind, bit, counter)                                   \
  ::marsh::MakeField<::marsh::FieldKind::kind, decltype(rec::member), decltype(rec::counter)>( \
      #member, bit, offsetof(rec, member), offsetof(rec, counter))

#define MARSH_SCHEMA(rec, fields) ::marsh::MakeSchema<rec>(#rec, offsetof(rec, presence), sizeof(rec::presence), fields)
