// What the load path orders installed packages by (build time, package type
// and presence), for every installed package from one listing of the rpm
// database: the listing's reader, and how a label finds its package as
// `rpm -q LABEL` finds it. A listing costs about half of asking each of many
// packages by name, and far less than their whole metadata records.
#ifndef INST_RPM_INSTALLED_FACTS_H
#define INST_RPM_INSTALLED_FACTS_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "rpmcmd/label_index.h"

namespace inst::rpm {

struct InstalledFact {
  std::string name, version, release, type, presence;
  uint64_t buildtime = 0;
  // Each text fits the metadata record's field; a package whose record would
  // be refused is not answered from here.
  bool fits = true;
};

// The --queryformat of the listing (rpm's escapes: a record begins with BEL,
// its fields are split by VT and it ends with a line feed).
extern const char kFactsQueryFormat[];

// Reads the listing. Anything but whole records of six fields with a decimal
// (or "(none)") build time gives false and no facts.
bool ParseFacts(std::string_view text, std::vector<InstalledFact> *facts);

class FactsIndex {
 public:
  explicit FactsIndex(std::vector<InstalledFact> facts);
  // The one package that `rpm -q label` prints: the packages of that name,
  // else of that name-version, else of that name-version-release. NULL when
  // that is none, several, or one that does not fit its record: the caller
  // then asks rpm itself.
  const InstalledFact *Find(std::string_view label) const;
  size_t size() const { return facts_.size(); }

 private:
  std::vector<InstalledFact> facts_;
  LabelIndex labels_;
};

}  // namespace inst::rpm

#endif
