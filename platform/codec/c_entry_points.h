// Defines a record's three C functions over the generic engine. Two argument
// conventions exist because the callers were written against two: the control
// records take three reserved arguments everywhere, the other records a context
// and a flags word on decode and free. No exception can arise inside.
#pragma once

#include "record_codec.h"

#define MARSH_DEFINE_ENCODE(rec, schema)                                                                      \
  extern "C" int64_t marsh_##rec##_encode_ext(const rec* r, uint8_t* out, size_t room, void*, void*, void*) { \
    return ::marsh::EncodeRecord(schema, r, out, room);                                                       \
  }

// Control records: (..., reserved1, reserved2, reserved3) on every function.
#define MARSH_DEFINE_RESERVED3_FUNCTIONS(rec, schema)                                                                \
  MARSH_DEFINE_ENCODE(rec, schema)                                                                                   \
  extern "C" int marsh_##rec##_decode_ext(rec* r, const uint8_t* in, size_t len, marsh_alloc_fn alloc, void*, void*, \
                                          void*) {                                                                   \
    return ::marsh::DecodeRecord(schema, r, in, len, alloc);                                                         \
  }                                                                                                                  \
  extern "C" void marsh_##rec##_free_ext(rec* r, marsh_free_fn dealloc, void*, void*, void*) {                       \
    ::marsh::FreeRecord(schema, r, dealloc);                                                                         \
  }

// Data, file-control and install records: (..., ctx, flags) on decode and free.
#define MARSH_DEFINE_CTX_FLAGS_FUNCTIONS(rec, schema)                                                         \
  MARSH_DEFINE_ENCODE(rec, schema)                                                                            \
  extern "C" int marsh_##rec##_decode_ext(rec* r, const uint8_t* in, size_t len, marsh_alloc_fn alloc, void*, \
                                          uint32_t) {                                                         \
    return ::marsh::DecodeRecord(schema, r, in, len, alloc);                                                  \
  }                                                                                                           \
  extern "C" void marsh_##rec##_free_ext(rec* r, marsh_free_fn dealloc, void*, uint32_t) {                    \
    ::marsh::FreeRecord(schema, r, dealloc);                                                                  \
  }

// Duplicate: (dst, src, alloc, flags), 0 on success.
#define MARSH_DEFINE_DUPLICATE(rec, schema)                                                          \
  extern "C" int marsh_##rec##_duplicate(rec* dst, const rec* src, marsh_alloc_fn alloc, uint32_t) { \
    return ::marsh::DuplicateRecord(schema, dst, src, alloc);                                        \
  }
