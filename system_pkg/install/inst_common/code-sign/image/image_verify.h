// The image entry points' shared core.
#ifndef CS_IMAGE_IMAGE_VERIFY_H
#define CS_IMAGE_IMAGE_VERIFY_H

#include <cstdint>

namespace cs::image {

inline constexpr uint64_t kSignatureOctets = 256;
inline constexpr uint64_t kSizeWordOctets = 4;
// The signature and the size word that follow the signed part.
inline constexpr uint64_t kTrailerOverhead = kSignatureOctets + kSizeWordOctets;

int VerifyImageBuffer(const uint8_t* image, uint32_t size, uint8_t** cert, uint32_t* cert_len, uint8_t** signature,
                      uint32_t* signature_len, int32_t debug);

// True when `region` is exactly one DER element (a certificate fills its part
// of an image, so nothing unsigned can follow it).
bool FillsExactly(const uint8_t* region, uint64_t len);

}  // namespace cs::image

#endif
