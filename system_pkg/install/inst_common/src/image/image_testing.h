// Test hooks: where the SDR links and the platform's key-id scripts live, for
// tests that must not write the machine's own paths. Production never calls
// these and the library does not export them.
#ifndef INST_IMAGE_IMAGE_TESTING_H
#define INST_IMAGE_IMAGE_TESTING_H

#include <string>

namespace inst::image::testing {

// "/install_repo/gl/instdb/sdr/" and "/install_repo/gl/ykv/" by default.
void SetSdrRoots(const std::string &sdr_root, const std::string &ykv_repo);
// "/pkg/bin/" by default.
void SetKeyIdToolDir(const std::string &dir);

}  // namespace inst::image::testing

#endif
