/*
 * Makes a close-on-exec pipe and gives each end to its own UniqueFd.
 */
#include "base/unique_fd.h"

#include <fcntl.h>

namespace inst {

bool MakePipe(UniqueFd &read_end, UniqueFd &write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  return true;
}

}  // namespace inst
