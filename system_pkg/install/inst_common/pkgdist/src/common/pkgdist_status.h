/* Building the distribution libraries' status codes from their numbers. */
#ifndef PKGDIST_STATUS_H
#define PKGDIST_STATUS_H
#include <stdint.h>

#include "instcomm_pkgdist.h"

/* The code of status number n: a warning for 1014, an error otherwise; 0 for 0. */
static inline uint64_t pkgdist_status(uint32_t n) {
  if (n == 0) return 0;
  return n == PKGDIST_N_PID_CHANGE ? PKGDIST_WARN(n) : PKGDIST_ERR(n);
}

#endif
