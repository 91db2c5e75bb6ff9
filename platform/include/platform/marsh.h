/* Message codec: what every marsh_* record codec shares.
 *
 * A record is a plain structure: its members, then the presence bytes. Member
 * n has presence bit n (bit n % 8 of byte n / 8). Setting a member through its
 * setter stores the value and sets the bit; a member whose bit is clear is not
 * encoded, and after decoding it reads 0, NULL or empty with the bit clear.
 * Texts, lists and byte arrays that a record holds are heap blocks it owns; the
 * record's free function releases them (never the record itself). The one
 * exception is inst_op_progress.action, whose setter only stores the pointer.
 *
 * Encoding (both ends use this codec; all numbers little-endian base-128 in the
 * shortest form, u32 at most 5 bytes, u64 at most 10):
 *   presence mask: the record's presence bits as one number;
 *   then, for each bit set, lowest first, the member's value:
 *     u8          one byte
 *     u32, u64    number
 *     text        number of bytes, then the bytes (no terminator; NUL refused)
 *     bytes       number of bytes (u64), then the bytes
 *     list of u32 count, then each value as a number
 *     list of texts  count, then each text as above
 * The record runs to the end of the bytes given; there is no length of its own.
 *
 * Decoding takes exactly the given bytes: a mask bit that names no member, a
 * number not in its shortest form or too large for its member, a count or
 * length beyond the bytes left, a NUL inside a text, a field cut short and
 * bytes left over are all refused. Counts and lengths are checked against the
 * bytes left before anything is allocated. Because every accepted input is in
 * the one form the encoder writes, decoding and re-encoding gives the same
 * bytes back.
 *
 * The functions keep no state: any thread may call them, on different records.
 */
#ifndef PLATFORM_MARSH_H
#define PLATFORM_MARSH_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Allocator and deallocator of the variable parts: malloc and free, or alike. */
typedef void *(*marsh_alloc_fn)(size_t size);
typedef void (*marsh_free_fn)(void *ptr);

/* Results of a failed encode or decode (always negative). */
enum marsh_result {
  MARSH_ERR_INVALID = -1,   /* NULL record, buffer or allocator; a set list or
                               byte array with a count but no storage */
  MARSH_ERR_NOSPACE = -2,   /* the encoding does not fit the room; nothing written */
  MARSH_ERR_TRUNCATED = -3, /* the input ends inside a field */
  MARSH_ERR_FIELD = -4,     /* presence mask names a member the record lacks */
  MARSH_ERR_VALUE = -5,     /* number too large for its member or not shortest */
  MARSH_ERR_LENGTH = -6,    /* count or length beyond the bytes left */
  MARSH_ERR_TEXT = -7,      /* NUL byte inside a text */
  MARSH_ERR_TRAILING = -8,  /* bytes left over after the last field */
  MARSH_ERR_NOMEM = -9      /* the allocator failed; see the decode functions */
};

static inline int marsh_presence_test(const uint8_t *presence, unsigned bit) {
  return (presence[bit / 8] >> (bit % 8)) & 1;
}
static inline void marsh_presence_set(uint8_t *presence, unsigned bit) {
  presence[bit / 8] = (uint8_t)(presence[bit / 8] | (1u << (bit % 8)));
}
static inline void marsh_presence_clear(uint8_t *presence, unsigned bit) {
  presence[bit / 8] = (uint8_t)(presence[bit / 8] & ~(1u << (bit % 8)));
}

/* Accessors of one member, for the record headers:
 *   <rec>_set_<member>(rec, value...)  stores and sets the presence bit; texts,
 *                                      lists and bytes are taken over, not copied
 *   <rec>_has_<member>(rec)            the presence bit
 *   <rec>_clear_<member>(rec)          zero/NULL and the bit cleared; frees nothing
 * Lists keep their count in <member>_count (u32), byte arrays their length in
 * <member>_len (u64). */
#define MARSH_ACCESS_COMMON_(rec, member, bit) \
  static inline int rec##_has_##member(const struct rec *r) { return marsh_presence_test(r->presence, bit); }

#define MARSH_ACCESS_SCALAR(rec, member, type, bit)              \
  MARSH_ACCESS_COMMON_(rec, member, bit)                         \
  static inline void rec##_set_##member(struct rec *r, type v) { \
    r->member = v;                                               \
    marsh_presence_set(r->presence, bit);                        \
  }                                                              \
  static inline void rec##_clear_##member(struct rec *r) {       \
    r->member = 0;                                               \
    marsh_presence_clear(r->presence, bit);                      \
  }

#define MARSH_ACCESS_TEXT(rec, member, bit)                          \
  MARSH_ACCESS_COMMON_(rec, member, bit)                             \
  static inline void rec##_set_##member(struct rec *r, char *text) { \
    r->member = text;                                                \
    marsh_presence_set(r->presence, bit);                            \
  }                                                                  \
  static inline void rec##_clear_##member(struct rec *r) {           \
    r->member = NULL;                                                \
    marsh_presence_clear(r->presence, bit);                          \
  }

#define MARSH_ACCESS_LIST(rec, member, elem, bit)                                     \
  MARSH_ACCESS_COMMON_(rec, member, bit)                                              \
  static inline void rec##_set_##member(struct rec *r, elem *items, uint32_t count) { \
    r->member = items;                                                                \
    r->member##_count = count;                                                        \
    marsh_presence_set(r->presence, bit);                                             \
  }                                                                                   \
  static inline void rec##_clear_##member(struct rec *r) {                            \
    r->member = NULL;                                                                 \
    r->member##_count = 0;                                                            \
    marsh_presence_clear(r->presence, bit);                                           \
  }

#define MARSH_ACCESS_BYTES(rec, member, bit)                                           \
  MARSH_ACCESS_COMMON_(rec, member, bit)                                               \
  static inline void rec##_set_##member(struct rec *r, uint8_t *bytes, uint64_t len) { \
    r->member = bytes;                                                                 \
    r->member##_len = len;                                                             \
    marsh_presence_set(r->presence, bit);                                              \
  }                                                                                    \
  static inline void rec##_clear_##member(struct rec *r) {                             \
    r->member = NULL;                                                                  \
    r->member##_len = 0;                                                               \
    marsh_presence_clear(r->presence, bit);                                            \
  }

#ifdef __cplusplus
}
#endif
#endif
