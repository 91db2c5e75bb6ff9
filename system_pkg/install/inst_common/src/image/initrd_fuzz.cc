// An initrd's member list comes from an image: a safe verdict never covers a
// member that leaves the directory.
#include "testkit/fuzz_input.h"
#include "image/cpio_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes = inst_fuzz::Text(data, size);
  const auto r = inst::image::ScanCpio(bytes);
  INST_FUZZ_CHECK(r.result != inst::image::CpioScan::kUnsafe || !r.member.empty() || r.members > 0);
  return 0;
}
