// What popen gives (a command line through /bin/sh, its standard output read,
// standard error and process group shared with the caller), without popen's
// stream: every read retries on EINTR and the child is always reaped.
#ifndef INST_RUNNER_POPEN_RUN_H
#define INST_RUNNER_POPEN_RUN_H

#include <functional>
#include <string_view>

namespace inst::runner {

struct PopenResult {
  bool started = false;  // false: nothing ran (errno in setup_errno)
  int setup_errno = 0;
  int status = -1;  // the wait status, -1 when the wait failed (as pclose)
};

PopenResult RunLikePopen(const char *cmd, const std::function<void(std::string_view)> &on_output,
                         size_t chunk_size = 4096);

}  // namespace inst::runner

#endif
