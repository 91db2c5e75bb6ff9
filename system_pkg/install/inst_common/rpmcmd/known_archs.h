// Names cut at a known architecture suffix only (KnownArchs, src/rpm/rpm_shared.h,
// gives the node's): a version such as 1.4.19 also holds a '.', and a cut at any last '.'
// would take part of it.
#ifndef INST_RPMCMD_KNOWN_ARCHS_H
#define INST_RPMCMD_KNOWN_ARCHS_H

#include <string>
#include <vector>

namespace inst::rpm {

// Cuts a last ".ARCH" off *name when ARCH is one of archs; true when it did.
bool CutKnownArch(std::string *name, const std::vector<std::string> &archs);

// name without ".rpm" and without a known architecture suffix.
std::string Bare(const std::string &name, const std::vector<std::string> &archs);

}  // namespace inst::rpm

#endif
