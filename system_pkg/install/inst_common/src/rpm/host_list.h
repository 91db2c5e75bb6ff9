// Readers of the host packages' command output, apart from the commands that
// make it.
#ifndef INST_RPM_HOST_LIST_H
#define INST_RPM_HOST_LIST_H

#include <string>
#include <string_view>

namespace inst::rpm {

// The lines of rpm -qa output that the host list keeps: for a host (host set)
// the ".host." packages of other vendors, then the maker's ".host." SMUs (a
// defect id "QMT", two lower-case letters and five digits, and the platform
// name); locally the ".admin." packages of other vendors. Without a platform
// name no package counts as another vendor's. Every kept line ends in '\n'.
std::string FilterHostList(std::string_view rpm_out, std::string_view platform, bool host);

// The other variant of a host-OS package name (".host" <-> ".admin"), or ""
// when it has neither.
std::string AssociateName(std::string_view name);

}  // namespace inst::rpm

#endif
