// Apparent size of a file on another card.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/c_boundary.h"
#include "instcomm_disk.h"
#include "instcomm_runner.h"
#include "instcomm_util.h"
#include "platform/query.h"
#include "remote/remote_card.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

// Longest command line built here; a longer one is refused, never cut.
constexpr size_t kMaxCommandChars = 4095;

int RemoteApparentSize(uint32_t node_ip, const char* path) {
  const std::string ip = inst::remote::DottedQuad(node_ip);
  const char* vrf = platform_get_chvrf_cmd(0);
  std::string cmd = vrf != nullptr ? vrf : "";
  if (!cmd.empty()) cmd += ' ';
  cmd += inst::remote::SshPrefix(ip);
  cmd += inst::runner::ShellQuote("du --apparent-size " + inst::runner::ShellQuotePath(path));
  if (cmd.size() > kMaxCommandChars) {
    INST_TRACE("d", "unable to ssh and find the size: command of %d characters is too long\n",
               static_cast<int>(cmd.size()));
    return -1;
  }
  char out[256] = "";
  if (inst_runcmd_outbuff(out, sizeof out, "%s", cmd.c_str()) != 0) {
    // du's own complaint ("cannot access") goes to its standard error.
    INST_TRACE("", "unable to ssh and find the size  \n");
    return -1;
  }
  // The first field of du's line is the size.
  std::string line(out);
  line = line.substr(0, line.find_first_of(" \t\n"));
  INST_TRACE("s", "Line:%s\n", line.c_str());
  if (line.find("cannot") != std::string::npos) {
    INST_TRACE("ss", "%s file not found in %s \n", path, ip.c_str());
    return -1;
  }
  if (line.empty() || line.size() + 1 >= 12) {
    INST_TRACE("ss", "%s file size too long in  %s \n", path, ip.c_str());
    return -1;
  }
  return atoi(line.c_str());
}

}  // namespace

extern "C" int instcomm_get_file_apparent_size(uint32_t node_ip, const char* path) {
  if (path == nullptr) return -1;
  return inst::CallGuarded(-1, [&] { return RemoteApparentSize(node_ip, path); });
}
