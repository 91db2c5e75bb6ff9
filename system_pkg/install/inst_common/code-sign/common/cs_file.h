// Whole-file reads of code signing.
#ifndef CS_COMMON_CS_FILE_H
#define CS_COMMON_CS_FILE_H

#include <cstdint>
#include <span>
#include <vector>

#include "code_sign.h"

namespace cs {

using Bytes = std::vector<uint8_t>;

// Reads a whole file. Result 0, 2 (no path), 4 (cannot open), 3 (cannot
// allocate; also for files of 4 GiB and more) or 5 (short read); the failure
// lines go to the logs.
int cs_read_file(const char* path, Bytes& out);

// Reads exactly `size` octets from fd, retrying short reads and EINTR.
// Returns false with errno set on a failure, or with errno 0 at a premature end.
bool ReadFull(int fd, uint8_t* buf, size_t size);

// A heap copy for the C records (data NULL for an empty span); false when it
// cannot be allocated.
bool CopyToBlob(std::span<const uint8_t> bytes, cs_blob& blob);
void ReleaseBlob(cs_blob& blob);

}  // namespace cs

#endif
