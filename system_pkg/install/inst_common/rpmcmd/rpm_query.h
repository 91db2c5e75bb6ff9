// An rpm query, under an install root or of the system's database, as an
// argument vector (built into morvane and belkamir).
#ifndef INST_RPMCMD_RPM_QUERY_H
#define INST_RPMCMD_RPM_QUERY_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inst::rpm {

// How a query reaches the database of an install root: rpm run inside the root
// (the root's own rpm and database layout), or the host's rpm with --root.
enum class RootForm { kChroot, kRootOption };

// True when root can be the value of rpm's --root. rpm expands macros there
// ("%(cmd)" runs cmd), so a root holding '%' cannot; its refusal goes to the
// debug echo here, and to the install log by the caller, in these words
// (printf form, the root for %s).
bool RootOptionTaken(std::string_view root);
inline constexpr char kRootRefusedLog[] =
    "RPMERROR: install root %s holds '%%', which rpm would expand as a macro: not run\n";

// "rpm QUERY OPTIONS... -- OPERANDS..." as words; under a root "chroot ROOT
// rpm QUERY ..." or "rpm QUERY --root ROOT ...". QUERY is the query option
// ("-q", "-qa", "-qp", "-qi"), OPTIONS its other options and their values.
// OPERANDS (package names, package files, paths) come from outside: behind
// "--" none of them reads as an option, whatever it begins with; with none
// there is no "--". `program` stands in for rpm (a query wrapper, which hands
// its arguments to rpm as they are); with kChroot its path is read inside the
// root. A NULL or empty root queries the system's own database. No shell ever
// sees the words. rpm still expands macros and patterns in package files
// (RpmFileArg) and in a relative path of -qf: those operands must be made
// safe, or refused, by the caller.
//
// With kRootOption a root that RootOptionTaken refuses gives no words (nothing
// is to be run); chroot takes its root literally.
std::optional<std::vector<std::string>> RpmQueryArgv(const char *root, RootForm form, std::string_view query,
                                                     const std::vector<std::string> &options,
                                                     const std::vector<std::string> &operands,
                                                     std::string_view program = "rpm");

// The same query of the system's own database, which has no root to refuse.
std::vector<std::string> RpmQueryArgv(std::string_view query, const std::vector<std::string> &options,
                                      const std::vector<std::string> &operands, std::string_view program = "rpm");

// The query of the system's database with the operands read from list_file,
// one a line, by xargs: "xargs -r -d '\n' -a LIST PROGRAM QUERY OPTIONS... --".
// xargs puts the operands after the words' "--" (in as many runs as the
// command-line limit needs), so none reads as an option; no list line, no run.
std::vector<std::string> RpmQueryListArgv(const std::string &list_file, std::string_view query,
                                          const std::vector<std::string> &options, std::string_view program = "rpm");

}  // namespace inst::rpm

#endif
