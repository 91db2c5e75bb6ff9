// The generic engine behind every marsh_* function: encode, decode, free and
// compare any record from its RecordSchema. Layout and rules: platform/marsh.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/marsh.h"
#include "record_schema.h"

namespace marsh {

// Bytes written, or a negative marsh_result; writes nothing unless it all fits.
int64_t EncodeRecord(const RecordSchema& schema, const void* rec, uint8_t* out, size_t room);

// 0 or a negative marsh_result; see marsh_pkgdist.h for the state of the record
// after a failure.
int DecodeRecord(const RecordSchema& schema, void* rec, const uint8_t* in, size_t len, marsh_alloc_fn alloc);

// Deep copy of src into dst; 0 or a negative marsh_result. After
// MARSH_ERR_NOMEM the parts copied so far stay in dst with their bits set.
int DuplicateRecord(const RecordSchema& schema, void* dst, const void* src, marsh_alloc_fn alloc);

// Releases the variable members and clears them and their bits.
void FreeRecord(const RecordSchema& schema, void* rec, marsh_free_fn dealloc);

// Same presence bits and same values, variable members compared by content.
bool RecordsEqual(const RecordSchema& schema, const void* a, const void* b);

// Every member whose bit is clear reads 0, NULL or empty, and no bit is set
// that names no member.
bool AbsentFieldsClear(const RecordSchema& schema, const void* rec);

}  // namespace marsh
