/*
 * Holds the one lock that Guarded and GuardedVoid take.
 */
#include "common/cs_api.h"

namespace cs {
namespace {

inst::ForkLock g_api_lock(inst::ForkLock::Kind::kRecursive);

}  // namespace

inst::ForkLock& ApiMutex() { return g_api_lock; }

}  // namespace cs
