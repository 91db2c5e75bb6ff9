// Package names compared as the verifications compare them: exactly, once
// ".rpm" and an architecture suffix the platform knows are cut.
#ifndef INST_VERIFY_PKG_NAMES_H
#define INST_VERIFY_PKG_NAMES_H

#include <string>
#include <vector>

namespace inst::verify {

// "noarch" and the architectures of the three VM types.
std::vector<std::string> KnownArchs();

// name without ".rpm" and without a known architecture suffix.
std::string Bare(const std::string &name, const std::vector<std::string> &archs);

}  // namespace inst::verify

#endif
