#include "common/cs_api.h"

namespace cs {

std::recursive_mutex& ApiMutex() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace cs
