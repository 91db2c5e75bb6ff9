// The architecture suffixes this node knows, and names cut at one of them
// only: a version such as 1.4.19 also holds a '.', and a cut at any last '.'
// would take part of it.
#ifndef INST_RPMCMD_KNOWN_ARCHS_H
#define INST_RPMCMD_KNOWN_ARCHS_H

#include <string>
#include <vector>

namespace inst::rpm {

// "noarch" and the architectures of the three VM types.
std::vector<std::string> KnownArchs();

// Cuts a last ".ARCH" off *name when ARCH is one of archs; true when it did.
bool CutKnownArch(std::string *name, const std::vector<std::string> &archs);

// name without ".rpm" and without a known architecture suffix.
std::string Bare(const std::string &name, const std::vector<std::string> &archs);

}  // namespace inst::rpm

#endif
