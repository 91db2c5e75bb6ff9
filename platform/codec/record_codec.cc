/*
 * Turns schema-described records into bytes and back, and copies, releases and compares them, by
 * walking the schema's field list and touching members by offset. An encoding is the presence mask
 * as a number, then the set members in field-list order, so encoder and decoder must walk the same
 * list. Encoding runs one emitter twice, to measure and then to write. Decoding checks the whole
 * input before it allocates. Decoding and copying zero their target first and record ownership as
 * they go, so that the release function can clean up after a failure.
 */
#include "record_codec.h"

#include <array>
#include <cstring>
#include <span>

#include "wire.h"

namespace marsh {
namespace {

// Members are read and written by offset; memcpy keeps that free of aliasing
// and alignment assumptions.
template <class T>
T Load(const void* rec, size_t offset) {
  // T must match the member's declared type in width: a list count is loaded as uint32_t, a byte
  // count as uint64_t.
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(rec) + offset, sizeof v);
  return v;
}

template <class T>
void Store(void* rec, size_t offset, T v) {
  std::memcpy(static_cast<unsigned char*>(rec) + offset, &v, sizeof v);
}

const uint8_t* Presence(const RecordSchema& s, const void* rec) {
  return static_cast<const uint8_t*>(rec) + s.presence_offset;
}
uint8_t* Presence(const RecordSchema& s, void* rec) { return static_cast<uint8_t*>(rec) + s.presence_offset; }

bool Has(const RecordSchema& s, const void* rec, const FieldDesc& f) {
  return marsh_presence_test(Presence(s, rec), f.bit) != 0;
}

// ---- encoding ----

void EmitText(Writer& w, const char* text) {
  // A set text that holds NULL travels as an empty text.
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  w.Number(n);
  w.Raw(reinterpret_cast<const uint8_t*>(text), n);
}

// One pass over the set members; with a Writer without buffer it only measures.
int Emit(const RecordSchema& s, const void* rec, Writer& w) {
  // The mask is rebuilt from the known fields instead of copied from the presence bytes, so a
  // stray bit that names no member never reaches the output. With bits 0 and 3 set it is 1 + 8 =
  // 9.
  uint64_t mask = 0;
  for (const FieldDesc& f : s.fields) {
    if (Has(s, rec, f)) mask |= uint64_t{1} << f.bit;
  }
  w.Number(mask);
  for (const FieldDesc& f : s.fields) {
    if (!Has(s, rec, f)) continue;
    switch (f.kind) {
      case FieldKind::kU8:
        w.Byte(Load<uint8_t>(rec, f.offset));
        break;
      case FieldKind::kU32:
        w.Number(Load<uint32_t>(rec, f.offset));
        break;
      case FieldKind::kU64:
        w.Number(Load<uint64_t>(rec, f.offset));
        break;
      case FieldKind::kText:
        EmitText(w, Load<const char*>(rec, f.offset));
        break;
      case FieldKind::kBytes: {
        const auto* p = Load<const uint8_t*>(rec, f.offset);
        const auto n = Load<uint64_t>(rec, f.count_offset);
        // A count without storage is refused here. Since the measuring pass comes first, the
        // caller's buffer is still untouched at that point.
        if (n != 0 && p == nullptr) return MARSH_ERR_INVALID;
        w.Number(n);
        w.Raw(p, n);
        break;
      }
      case FieldKind::kU32List: {
        const auto* p = Load<const uint32_t*>(rec, f.offset);
        const auto n = Load<uint32_t>(rec, f.count_offset);
        if (n != 0 && p == nullptr) return MARSH_ERR_INVALID;
        w.Number(n);
        for (uint32_t i = 0; i < n; ++i) w.Number(p[i]);
        break;
      }
      case FieldKind::kTextList: {
        const auto* p = Load<char* const*>(rec, f.offset);
        const auto n = Load<uint32_t>(rec, f.count_offset);
        if (n != 0 && p == nullptr) return MARSH_ERR_INVALID;
        w.Number(n);
        for (uint32_t i = 0; i < n; ++i) EmitText(w, p[i]);
        break;
      }
    }
  }
  return 0;
}

// ---- decoding, pass 1: check everything, allocate nothing ----

// What the checking pass learned about one set member: a number (a scalar, or
// the count of a list), and for variable members the bytes of the payload (the
// text or byte array itself, or all the elements of a list).
struct Parsed {
  uint64_t value = 0;
  std::span<const uint8_t> payload;
};

void ParseText(Reader& r, Parsed& p) {
  // The length limit is left wide open because Take is what refuses a length beyond the input. A
  // NUL inside is an error since the copy is handed out as a C string: 'a', 0, 'b' would read back
  // as just "a" and no longer re-encode to the same bytes.
  p.payload = r.Take(r.Number(UINT64_MAX));
  if (!p.payload.empty() && std::memchr(p.payload.data(), 0, p.payload.size()) != nullptr) {
    r.Fail(MARSH_ERR_TEXT);
  }
}

void ParseField(Reader& r, const FieldDesc& f, Parsed& p) {
  switch (f.kind) {
    case FieldKind::kU8:
      p.value = r.Byte();
      break;
    case FieldKind::kU32:
      p.value = r.Number(UINT32_MAX);
      break;
    case FieldKind::kU64:
      p.value = r.Number(UINT64_MAX);
      break;
    case FieldKind::kText:
      ParseText(r, p);
      break;
    case FieldKind::kBytes:
      p.payload = r.Take(r.Number(UINT64_MAX));
      break;
    case FieldKind::kU32List:
    case FieldKind::kTextList: {
      p.value = r.Number(UINT32_MAX);
      // Every element takes at least one byte: a count beyond the bytes left is
      // refused before any element is looked at.
      if (r.ok() && p.value > r.left()) r.Fail(MARSH_ERR_LENGTH);
      // Remembered so that the elements can be handed on as one span once they are known to be
      // well formed. It lies after the count, which Fill takes from value instead.
      const size_t start = r.pos();
      // Stops at the first bad element. With count 3 and 2 bytes left the reader has already
      // failed above, so no element is visited.
      for (uint64_t i = 0; i < p.value && r.ok(); ++i) {
        if (f.kind == FieldKind::kU32List) {
          r.Number(UINT32_MAX);
        } else {
          Parsed element;
          ParseText(r, element);
        }
      }
      if (r.ok()) p.payload = r.Since(start);
      break;
    }
  }
}

// ---- decoding, pass 2: fill the record from checked bytes ----

char* CopyText(std::span<const uint8_t> text, marsh_alloc_fn alloc) {
  // One byte more than the text for the terminator, so an empty text still gets a block and a null
  // result can only mean that alloc failed.
  auto* out = static_cast<char*>(alloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Each variable member is stored with its bit as soon as its block exists, so
// that after an allocator failure the free function finds everything.
int Fill(const RecordSchema& s, void* rec, const FieldDesc& f, const Parsed& p, marsh_alloc_fn alloc) {
  uint8_t* presence = Presence(s, rec);
  switch (f.kind) {
    case FieldKind::kU8:
      Store<uint8_t>(rec, f.offset, static_cast<uint8_t>(p.value));
      break;
    case FieldKind::kU32:
      Store<uint32_t>(rec, f.offset, static_cast<uint32_t>(p.value));
      break;
    case FieldKind::kU64:
      Store<uint64_t>(rec, f.offset, p.value);
      break;
    case FieldKind::kText: {
      char* text = CopyText(p.payload, alloc);
      if (text == nullptr) return MARSH_ERR_NOMEM;
      Store<char*>(rec, f.offset, text);
      break;
    }
    case FieldKind::kBytes: {
      // At least one byte, so that a set array is never NULL.
      auto* bytes = static_cast<uint8_t*>(alloc(p.payload.empty() ? 1 : p.payload.size()));
      if (bytes == nullptr) return MARSH_ERR_NOMEM;
      if (!p.payload.empty()) std::memcpy(bytes, p.payload.data(), p.payload.size());
      Store<uint8_t*>(rec, f.offset, bytes);
      Store<uint64_t>(rec, f.count_offset, p.payload.size());
      break;
    }
    case FieldKind::kU32List: {
      const auto count = static_cast<uint32_t>(p.value);
      // An empty list is stored as NULL with count 0 and its bit set, unlike an empty text or byte
      // array, which gets a block.
      uint32_t* items = nullptr;
      if (count != 0) {
        // ParseField capped the count by the bytes left, so this request is at most
        // sizeof(uint32_t) times the input length, however large a count the input claims.
        items = static_cast<uint32_t*>(alloc(size_t{count} * sizeof(uint32_t)));
        if (items == nullptr) return MARSH_ERR_NOMEM;
        Reader r(p.payload);
        // These bytes passed the same reads in ParseField, so the reader's error state is not
        // looked at again.
        for (uint32_t i = 0; i < count; ++i) items[i] = static_cast<uint32_t>(r.Number(UINT32_MAX));
      }
      Store<uint32_t*>(rec, f.offset, items);
      Store<uint32_t>(rec, f.count_offset, count);
      break;
    }
    case FieldKind::kTextList: {
      const auto count = static_cast<uint32_t>(p.value);
      char** items = nullptr;
      if (count != 0) {
        items = static_cast<char**>(alloc(size_t{count} * sizeof(char*)));
        if (items == nullptr) return MARSH_ERR_NOMEM;
      }
      Store<char**>(rec, f.offset, items);
      // The count starts at 0 and grows with each finished text, because the array's entries are
      // uninitialised until then. If the third of five texts cannot be allocated, the record says
      // 2, and FreeRecord releases exactly two texts and the array.
      Store<uint32_t>(rec, f.count_offset, 0);
      marsh_presence_set(presence, f.bit);
      Reader r(p.payload);
      for (uint32_t i = 0; i < count; ++i) {
        Parsed element;
        ParseText(r, element);
        items[i] = CopyText(element.payload, alloc);
        if (items[i] == nullptr) return MARSH_ERR_NOMEM;
        Store<uint32_t>(rec, f.count_offset, i + 1);
      }
      break;
    }
  }
  marsh_presence_set(presence, f.bit);
  return 0;
}

}  // namespace

int64_t EncodeRecord(const RecordSchema& s, const void* rec, uint8_t* out, size_t room) {
  if (rec == nullptr || out == nullptr) return MARSH_ERR_INVALID;
  Writer measure(nullptr);
  if (int rc = Emit(s, rec, measure); rc < 0) return rc;
  if (measure.size() > room) return MARSH_ERR_NOSPACE;
  Writer w(out);
  // The result is ignored because the same checks passed a moment ago. That holds only while
  // nobody changes the record between the two passes, and the bound on the buffer rests on it too.
  Emit(s, rec, w);
  return static_cast<int64_t>(w.size());
}

int DecodeRecord(const RecordSchema& s, void* rec, const uint8_t* in, size_t len, marsh_alloc_fn alloc) {
  if (rec == nullptr) return MARSH_ERR_INVALID;
  // Zeroing comes before the remaining argument checks, so that a refused call still leaves a
  // record FreeRecord can take. Blocks the record owned before are not released; the caller has to
  // do that first.
  std::memset(rec, 0, s.size);
  if (alloc == nullptr || (in == nullptr && len != 0)) return MARSH_ERR_INVALID;

  Reader r(std::span<const uint8_t>(in, len));
  const uint64_t mask = r.Number(UINT64_MAX);
  if (!r.ok()) return r.error();
  // A mask of 0x08 against known bits 0x07 leaves 0x08 and is refused. An unknown member has no
  // kind here, so its bytes could not be skipped.
  if ((mask & ~s.known_mask) != 0) return MARSH_ERR_FIELD;

  // Indexed by position in the field list, not by bit, so the list must not be longer than
  // kMaxFields.
  std::array<Parsed, kMaxFields> parsed{};
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if ((mask >> s.fields[i].bit) & 1) ParseField(r, s.fields[i], parsed[i]);
  }
  if (!r.ok()) return r.error();
  // Leftover bytes are refused so that inputs differing only in their tail cannot decode to the
  // same record.
  if (r.left() != 0) return MARSH_ERR_TRAILING;

  // From here on the one failure left is the allocator's. Members filled before it stay in the
  // record for the caller to release.
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if ((mask >> s.fields[i].bit) & 1) {
      if (int rc = Fill(s, rec, s.fields[i], parsed[i], alloc); rc < 0) return rc;
    }
  }
  return 0;
}

namespace {

// A copy of n bytes from alloc; at least one byte, so that a copy is never NULL.
void* CopyBlock(const void* src, size_t n, marsh_alloc_fn alloc) {
  void* out = alloc(n == 0 ? 1 : n);
  if (out != nullptr && n != 0) std::memcpy(out, src, n);
  return out;
}

char* DupText(const char* text, marsh_alloc_fn alloc) {
  return static_cast<char*>(CopyBlock(text, std::strlen(text) + 1, alloc));
}

// Copies one set member into dst and sets its bit once dst owns the copy; a
// text list is stored before its texts, so that a failure midway leaves only
// what the free function releases.
int CopyField(const RecordSchema& s, void* dst, const void* src, const FieldDesc& f, marsh_alloc_fn alloc) {
  uint8_t* presence = Presence(s, dst);
  switch (f.kind) {
    case FieldKind::kU8:
      Store(dst, f.offset, Load<uint8_t>(src, f.offset));
      break;
    case FieldKind::kU32:
      Store(dst, f.offset, Load<uint32_t>(src, f.offset));
      break;
    case FieldKind::kU64:
      Store(dst, f.offset, Load<uint64_t>(src, f.offset));
      break;
    case FieldKind::kText: {
      // A set text holding NULL stays NULL.
      const char* text = Load<const char*>(src, f.offset);
      char* copy = nullptr;
      if (text != nullptr && (copy = DupText(text, alloc)) == nullptr) return MARSH_ERR_NOMEM;
      Store<char*>(dst, f.offset, copy);
      break;
    }
    case FieldKind::kBytes: {
      const auto n = Load<uint64_t>(src, f.count_offset);
      const auto* p = Load<const uint8_t*>(src, f.offset);
      uint8_t* copy = nullptr;
      // The pointer decides, not the count: a non-null array of length 0 gets a one-byte block,
      // while NULL stays NULL. NULL with a count was already refused by DuplicateRecord.
      if (p != nullptr && (copy = static_cast<uint8_t*>(CopyBlock(p, static_cast<size_t>(n), alloc))) == nullptr) {
        return MARSH_ERR_NOMEM;
      }
      Store<uint8_t*>(dst, f.offset, copy);
      Store<uint64_t>(dst, f.count_offset, n);
      break;
    }
    case FieldKind::kU32List: {
      const auto n = Load<uint32_t>(src, f.count_offset);
      uint32_t* copy = nullptr;
      if (n != 0) {
        copy = static_cast<uint32_t*>(
            CopyBlock(Load<const uint32_t*>(src, f.offset), size_t{n} * sizeof(uint32_t), alloc));
        if (copy == nullptr) return MARSH_ERR_NOMEM;
      }
      Store<uint32_t*>(dst, f.offset, copy);
      Store<uint32_t>(dst, f.count_offset, n);
      break;
    }
    case FieldKind::kTextList: {
      const auto n = Load<uint32_t>(src, f.count_offset);
      const auto* items = Load<char* const*>(src, f.offset);
      // dst keeps the NULL and 0 from the zeroing in DuplicateRecord, even if src has a pointer
      // beside its zero count. The bit is still set below.
      if (n == 0) break;
      auto** copy = static_cast<char**>(alloc(size_t{n} * sizeof(char*)));
      if (copy == nullptr) return MARSH_ERR_NOMEM;
      Store<char**>(dst, f.offset, copy);
      Store<uint32_t>(dst, f.count_offset, 0);
      marsh_presence_set(presence, f.bit);
      for (uint32_t i = 0; i < n; ++i) {
        copy[i] = nullptr;
        if (items[i] != nullptr && (copy[i] = DupText(items[i], alloc)) == nullptr) {
          return MARSH_ERR_NOMEM;
        }
        Store<uint32_t>(dst, f.count_offset, i + 1);
      }
      break;
    }
  }
  marsh_presence_set(presence, f.bit);
  return 0;
}

// A set text holding NULL does not count as missing, since the encoder treats it as empty.
bool MissingStorage(const FieldDesc& f, const void* rec) {
  switch (f.kind) {
    case FieldKind::kBytes:
      return Load<uint64_t>(rec, f.count_offset) != 0 && Load<const void*>(rec, f.offset) == nullptr;
    case FieldKind::kU32List:
    case FieldKind::kTextList:
      return Load<uint32_t>(rec, f.count_offset) != 0 && Load<const void*>(rec, f.offset) == nullptr;
    default:
      return false;
  }
}

}  // namespace

int DuplicateRecord(const RecordSchema& s, void* dst, const void* src, marsh_alloc_fn alloc) {
  if (dst == nullptr) return MARSH_ERR_INVALID;
  // dst is wiped before src is read, so the two must be different records.
  std::memset(dst, 0, s.size);
  if (src == nullptr || alloc == nullptr) return MARSH_ERR_INVALID;
  // Refused before anything is allocated, as the encoder refuses it.
  for (const FieldDesc& f : s.fields) {
    if (Has(s, src, f) && MissingStorage(f, src)) return MARSH_ERR_INVALID;
  }
  for (const FieldDesc& f : s.fields) {
    if (!Has(s, src, f)) continue;
    if (int rc = CopyField(s, dst, src, f, alloc); rc < 0) return rc;
  }
  return 0;
}

// Goes by pointers, not by presence bits, so a block whose bit is clear is released as well. The
// record must therefore have been zeroed or filled properly before; leftover garbage would be
// taken for blocks. Scalars keep their values and bits. Pointers and counts are cleared, so a
// second call finds nothing to release.
void FreeRecord(const RecordSchema& s, void* rec, marsh_free_fn dealloc) {
  if (rec == nullptr || dealloc == nullptr) return;
  for (const FieldDesc& f : s.fields) {
    if (!IsVariable(f.kind)) continue;
    void* block = Load<void*>(rec, f.offset);
    if (f.kind == FieldKind::kTextList && block != nullptr) {
      auto** items = static_cast<char**>(block);
      const auto count = Load<uint32_t>(rec, f.count_offset);
      for (uint32_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) dealloc(items[i]);
      }
    }
    if (block != nullptr) dealloc(block);
    Store<void*>(rec, f.offset, nullptr);
    if (f.kind == FieldKind::kBytes) {
      Store<uint64_t>(rec, f.count_offset, 0);
    } else if (f.kind != FieldKind::kText) {
      Store<uint32_t>(rec, f.count_offset, 0);
    }
    marsh_presence_clear(Presence(s, rec), f.bit);
  }
}

namespace {

bool TextsEqual(const char* a, const char* b) {
  // Two NULLs are equal, but NULL and "" are not, although both encode as an empty text.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool FieldEqual(const FieldDesc& f, const void* a, const void* b) {
  switch (f.kind) {
    case FieldKind::kU8:
      return Load<uint8_t>(a, f.offset) == Load<uint8_t>(b, f.offset);
    case FieldKind::kU32:
      return Load<uint32_t>(a, f.offset) == Load<uint32_t>(b, f.offset);
    case FieldKind::kU64:
      return Load<uint64_t>(a, f.offset) == Load<uint64_t>(b, f.offset);
    case FieldKind::kText:
      return TextsEqual(Load<const char*>(a, f.offset), Load<const char*>(b, f.offset));
    case FieldKind::kBytes: {
      const auto n = Load<uint64_t>(a, f.count_offset);
      if (n != Load<uint64_t>(b, f.count_offset)) return false;
      // A zero count ends the comparison before the pointers are used, as either of them may be
      // NULL.
      return n == 0 ||
             std::memcmp(Load<const void*>(a, f.offset), Load<const void*>(b, f.offset), static_cast<size_t>(n)) == 0;
    }
    case FieldKind::kU32List: {
      const auto n = Load<uint32_t>(a, f.count_offset);
      if (n != Load<uint32_t>(b, f.count_offset)) return false;
      return n == 0 || std::memcmp(Load<const void*>(a, f.offset), Load<const void*>(b, f.offset),
                                   size_t{n} * sizeof(uint32_t)) == 0;
    }
    case FieldKind::kTextList: {
      const auto n = Load<uint32_t>(a, f.count_offset);
      if (n != Load<uint32_t>(b, f.count_offset)) return false;
      const auto* pa = Load<char* const*>(a, f.offset);
      const auto* pb = Load<char* const*>(b, f.offset);
      for (uint32_t i = 0; i < n; ++i) {
        if (!TextsEqual(pa[i], pb[i])) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool RecordsEqual(const RecordSchema& s, const void* a, const void* b) {
  if (std::memcmp(Presence(s, a), Presence(s, b), s.presence_size) != 0) return false;
  // Members are compared whether set or not, so a stale value behind a clear bit makes two records
  // unequal. AbsentFieldsClear tests for such leftovers.
  for (const FieldDesc& f : s.fields) {
    if (!FieldEqual(f, a, b)) return false;
  }
  return true;
}

bool AbsentFieldsClear(const RecordSchema& s, const void* rec) {
  const uint8_t* presence = Presence(s, rec);
  for (size_t bit = 0; bit < s.presence_size * 8; ++bit) {
    // The bound is tested first because shifting the mask by its width or more is undefined. Bits
    // from kMaxFields on count as unknown.
    const bool known = bit < kMaxFields && ((s.known_mask >> bit) & 1) != 0;
    if (marsh_presence_test(presence, static_cast<unsigned>(bit)) && !known) {
      return false;
    }
  }
  for (const FieldDesc& f : s.fields) {
    if (Has(s, rec, f)) continue;
    bool zero = false;
    switch (f.kind) {
      case FieldKind::kU8:
        zero = Load<uint8_t>(rec, f.offset) == 0;
        break;
      case FieldKind::kU32:
        zero = Load<uint32_t>(rec, f.offset) == 0;
        break;
      case FieldKind::kU64:
        zero = Load<uint64_t>(rec, f.offset) == 0;
        break;
      case FieldKind::kText:
        zero = Load<const void*>(rec, f.offset) == nullptr;
        break;
      case FieldKind::kBytes:
        zero = Load<const void*>(rec, f.offset) == nullptr && Load<uint64_t>(rec, f.count_offset) == 0;
        break;
      case FieldKind::kU32List:
      case FieldKind::kTextList:
        zero = Load<const void*>(rec, f.offset) == nullptr && Load<uint32_t>(rec, f.count_offset) == 0;
        break;
    }
    if (!zero) return false;
  }
  return true;
}

}  // namespace marsh
