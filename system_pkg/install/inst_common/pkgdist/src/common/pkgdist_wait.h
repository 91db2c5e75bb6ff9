// The wait before a message is sent again: a timeout for each round gone by.
#ifndef PKGDIST_WAIT_H
#define PKGDIST_WAIT_H

#include <stdint.h>

namespace pkgdist {

// rounds times timeout, held at the largest wait when the product does not
// fit: a timeout near the top of its range waits for ever, never wrapping to a
// short wait that would send again at every scan.
constexpr uint64_t RoundsWait(uint64_t rounds, uint64_t timeout) {
  uint64_t wait = 0;
  return __builtin_mul_overflow(rounds, timeout, &wait) ? UINT64_MAX : wait;
}

}  // namespace pkgdist

#endif
