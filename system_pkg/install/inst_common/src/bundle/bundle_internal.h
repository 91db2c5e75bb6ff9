// Functions of the bundle code that the library uses but does not export.
#ifndef INST_BUNDLE_BUNDLE_INTERNAL_H
#define INST_BUNDLE_BUNDLE_INTERNAL_H

#include <stdint.h>

#include "instcomm_bundle.h"

#define INST_BUNDLE_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
// Whether what a bundle really holds (count RPM names and digests, in byte
// order of the names) is what its record declares. SMU and PACKAGE bundles are
// taken as declared. Upper-cases the record's package type in place.
bool is_bundle_valid(uint32_t count, char **names, char **md5s, bundle_info *info) INST_BUNDLE_HIDDEN;
}

#endif
