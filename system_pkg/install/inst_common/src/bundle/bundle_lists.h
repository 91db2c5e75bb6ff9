// Lists of files and RPMs in a directory, shared by the bundle operations.
#ifndef INST_BUNDLE_BUNDLE_LISTS_H
#define INST_BUNDLE_BUNDLE_LISTS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "base/status.h"

namespace inst::bundle {

// Appends "dir/name" for each regular file of dir that fits the card type
// (is_package_matching), in byte order of the names. 0 or the errno form.
Status MatchingFiles(const std::string &dir, uint32_t card_type, std::vector<std::string> &paths);

// Names and MD5 digests of the RPM files of dir, in byte order of the names.
// The errno form of ENOENT when there is none, of the failing call otherwise.
Status RpmsWithMd5(const std::string &dir, std::vector<std::string> &names, std::vector<std::string> &md5s,
                   char **text_err);

}  // namespace inst::bundle

#endif
