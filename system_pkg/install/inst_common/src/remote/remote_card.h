// Command lines that run on another card over ssh.
#ifndef INST_REMOTE_REMOTE_CARD_H
#define INST_REMOTE_REMOTE_CARD_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inst::remote {

// Known-hosts file of the install libraries: a card's key is learnt on first
// contact and checked on every later one.
inline constexpr const char* kKnownHostsFile = "/var/lib/install/ssh_known_hosts";

// A dotted IPv4 address or a DNS-style name ([A-Za-z0-9.-], not starting with
// '-', at most 253 characters). Anything else never reaches a command line.
bool ValidHostName(std::string_view host);

// The dotted form of an IPv4 address held in host order.
std::string DottedQuad(uint32_t ip);

// "ssh <options> <host> " with batch mode, the known-hosts file and a connect
// time-out; the remote command (one shell word or more, already quoted for the
// local shell) follows. The host must have passed ValidHostName. Makes sure the
// known-hosts file's directory exists.
std::string SshPrefix(std::string_view host);

// The same options as an argument vector ending in the host, for commands run
// without a shell; the remote command's words follow.
std::vector<std::string> SshArgv(std::string_view host);

}  // namespace inst::remote

#endif
