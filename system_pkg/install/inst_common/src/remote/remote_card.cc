/*
 * Checks host names and builds the ssh command for another card, as an argument vector or as a
 * string for a shell. The string is that vector joined by spaces with nothing quoted, so it
 * depends on the host having been checked before; neither builder checks it.
 */
#include "remote/remote_card.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

namespace inst::remote {

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (const char c : host) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
    const auto u = static_cast<unsigned char>(c);
    if (!isalnum(u) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string DottedQuad(uint32_t ip) {
  return std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::vector<std::string> SshArgv(std::string_view host) {
  // ssh cannot record a new card's key without the directory.
  (void)::mkdir("/var/lib/install", 0700);
  return {"ssh",
          "-o",
          "BatchMode=yes",
          "-o",
          "ConnectTimeout=10",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          std::string("UserKnownHostsFile=") + kKnownHostsFile,
          "-o",
          "LogLevel=quiet",
          std::string(host)};
}

std::string SshPrefix(std::string_view host) {
  std::string cmd;
  for (const std::string &word : SshArgv(host)) cmd += word + ' ';
  return cmd;
}

}  // namespace inst::remote
