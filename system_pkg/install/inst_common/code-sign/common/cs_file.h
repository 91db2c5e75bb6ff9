// Whole-file reads of code signing.
#ifndef CS_COMMON_CS_FILE_H
#define CS_COMMON_CS_FILE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "code_sign.h"

namespace cs {

using Bytes = std::vector<uint8_t>;

// How a whole-file read ended, for the caller's own failure lines.
struct FileRead {
  int code = CS_OK;  // 0, 4 (cannot open), 3 (cannot allocate) or 5 (cannot read)
  int err = 0;       // errno of a failed read; 0 at a premature end
  int64_t size = 0;  // the size that could not be allocated
};

// Opens path for a read of the whole file: 0, 4 (cannot open) or 5 (not a
// regular file), errno kept. The open never blocks, so a FIFO or device
// planted at the path fails at once as unreadable.
int OpenWholeFile(const char* path, inst::UniqueFd& fd);

// Reads the file at path whole into out, opened as by OpenWholeFile, and
// writes no line. Files of 4 GiB and more are refused as an allocation
// failure (3).
FileRead ReadWholeFile(const char* path, Bytes& out);

// The line that tells of a failed read of path ("" for success).
std::string ReadFailureLine(const FileRead& r, const char* path);

// ReadWholeFile with code signing's lines: result 0, 2 (no path), 4, 3 or 5;
// an open failure goes to "/tmp/Debug2.log", the others to
// "/tmp/Signature_verify.log".
int cs_read_file(const char* path, Bytes& out);

// A heap copy for the C records (data NULL for an empty span); false when it
// cannot be allocated.
bool CopyToBlob(std::span<const uint8_t> bytes, cs_blob& blob);
void ReleaseBlob(cs_blob& blob);

}  // namespace cs

#endif
