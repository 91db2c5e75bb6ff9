// The C boundary of the distribution libraries. Each exported function keeps its
// body in a function of the same name in namespace pkgdist::exported (so its
// traces still name it) and runs it through Guarded: no exception leaves the
// library, running out of memory is PKGDIST_ERR_NOMEM and any other failure
// PKGDIST_ERR_SYS, and a cancelled caller's thread still unwinds.
#ifndef PKGDIST_BOUNDARY_H
#define PKGDIST_BOUNDARY_H
#include <stdint.h>

#include <utility>

#include "base/c_boundary.h"
#include "instcomm_pkgdist.h"

namespace pkgdist {

template <class F>
uint64_t Guarded(F &&body) {
  return inst::CallGuarded(uint64_t{PKGDIST_ERR_NOMEM}, uint64_t{PKGDIST_ERR_SYS}, std::forward<F>(body));
}

// For the functions that answer with a value rather than a status: `failed`
// is what the caller gets when the body could not finish.
template <class R, class F>
R GuardedValue(R failed, F &&body) {
  return inst::CallGuarded(failed, std::forward<F>(body));
}

}  // namespace pkgdist

#endif
