#include "image/initrd.h"

#include <sys/stat.h>

#include "image/cpio_scan.h"
#include "instcomm_runner.h"
#include "runner/shell_quote.h"

namespace inst::image {

CpioScan ScanInitrd(const std::string &path) {
  // Only a regular file: a link in an image may point at a device of this
  // machine that never ends.
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return CpioScan{};
  const std::string cmd = "zcat -f -- " + runner::ShellQuote(path) + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return CpioScan{};
  // cpio stops at the first trailer too; what follows it is not read, so
  // zcat's status (a broken pipe then) says nothing.
  CpioScan r = ScanCpio(p);
  pclose(p);
  return r;
}

InitrdUnpack UnpackInitrd(const std::string &initrd, const std::vector<std::string> &patterns,
                          const std::string &dir, const std::string &log_path) {
  InitrdUnpack u;
  const CpioScan scan = ScanInitrd(initrd);
  if (scan.result == CpioScan::kUnsafe) {
    u.outcome = InitrdUnpack::kRefused;
    u.why = "member " + scan.member + " would be written outside the directory";
    return u;
  }
  if (scan.result == CpioScan::kNotCpio) {
    u.outcome = InitrdUnpack::kRefused;
    u.why = "not a cpio archive of the newc format";
    return u;
  }
  std::string words;
  for (const std::string &p : patterns) words += " " + runner::ShellQuote(p);
  u.command = "cd -- " + runner::ShellQuote(dir) + " && set -o pipefail && zcat -f -- " + runner::ShellQuote(initrd) +
              " | cpio -idmu --no-absolute-filenames --quiet --" + words + " >> " + runner::ShellQuote(log_path) +
              " 2>&1";
  u.wait_status = wsystem(u.command.c_str());
  u.outcome = u.wait_status == 0 ? InitrdUnpack::kDone : InitrdUnpack::kCommandFailed;
  return u;
}

}  // namespace inst::image
