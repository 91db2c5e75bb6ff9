// Package names compared as the verifications compare them, once ".rpm" and an
// architecture suffix the node knows are cut.
#ifndef INST_VERIFY_PKG_NAMES_H
#define INST_VERIFY_PKG_NAMES_H

#include <string>
#include <vector>

namespace inst::verify {

// Equal after the cuts, or one is the other followed by '-' and one more
// component without '-' (a release): the old package format's load path and
// installed list name NAME-VERSION where profiles name NAME-VERSION-RELEASE.
// "foo-1.0-r1" never matches "foo-1.0-r10".
bool SamePackage(const std::string &a, const std::string &b, const std::vector<std::string> &archs);

}  // namespace inst::verify

#endif
