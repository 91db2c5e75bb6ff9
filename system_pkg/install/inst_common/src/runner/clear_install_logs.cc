// instcomm_clear_install_logs: the installation scripts clear the install logs.
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

// Returns 1 for a null arg, otherwise the status of the shell command; a nonzero status is traced
// as a warning and still handed back.
extern "C" uint64_t instcomm_clear_install_logs(const char *arg) {
  if (arg == nullptr) {
    INST_TRACE("", "ERROR: NULL pointer passed\n");
    return 1;
  }
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  const uint64_t st = inst::CallGuarded(failed, failed, [&] {
    // The shell parses this line, so arg is quoted to stay one word: unquoted, "a b" would arrive
    // as two arguments.
    return inst_runcmd_outbuff(nullptr, 0, "%s clear_install_logs %s ", INSTCOMM_INSTALL_FUNCTIONS_SOURCE,
                               inst::runner::ShellQuote(arg).c_str());
  });
  if (st == 0) {
    INST_TRACE("", "clear install logs done successfuly\n");
  } else {
    INST_TRACE("", "WARNING: clear_install_logs run is not clean \n");
  }
  return st;
}
