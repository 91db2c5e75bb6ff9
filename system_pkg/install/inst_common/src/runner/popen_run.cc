#include "runner/popen_run.h"

#include <stdio.h>

#include "runner/child_run.h"

namespace inst::runner {

PopenResult RunLikePopen(const char *cmd, const std::function<void(std::string_view)> &on_output, size_t chunk_size) {
  PopenResult r;
  // Buffered output of the caller must not be written twice by the child.
  fflush(nullptr);
  ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", cmd};
  spec.capture_err = false;
  spec.own_group = false;
  spec.chunk_size = chunk_size;
  const ChildOutcome o = RunChild(spec, std::nullopt, [&](Stream, std::string_view chunk) {
    if (on_output) on_output(chunk);
  });
  if (!o.started()) {
    r.setup_errno = o.setup_errno;
    return r;
  }
  r.started = true;
  r.status = o.waited ? o.wait_status : -1;
  return r;
}

}  // namespace inst::runner
