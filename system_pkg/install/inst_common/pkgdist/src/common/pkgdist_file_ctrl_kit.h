// File-control messages as a lead encodes them, for the tests, the stand-in
// lead of the bed tests and the benchmark (the lead builds its own, with its
// traces and limits).
#ifndef PKGDIST_FILE_CTRL_KIT_H
#define PKGDIST_FILE_CTRL_KIT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace pkgdist::testing {

// The message for `names` (the names are left out of a cancel; type and
// priority go only into a send), or nothing when it does not fit `room` bytes.
std::vector<uint8_t> EncodeFileCtrl(uint32_t op, uint32_t xact_id, const std::vector<std::string> &names,
                                    uint32_t storage_loc = 1, uint32_t file_type = 2, uint32_t prio = 2,
                                    size_t room = 1 << 20);

// As many names "<prefix>NNNNNN" as one send message of transaction
// `xact_id` holds within the lead's file-control buffer.
std::vector<std::string> MostNamesOneMessageHolds(const std::string &prefix, uint32_t xact_id = 1);

}  // namespace pkgdist::testing

#endif
