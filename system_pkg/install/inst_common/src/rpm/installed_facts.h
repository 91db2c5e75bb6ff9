// What the load path orders installed packages by (build time, package type
// and presence), for every installed package from one listing of the rpm
// database: the listing's reader, and how a label finds its package as
// `rpm -q LABEL` finds it. A listing costs about half of asking each of many
// packages by name, and far less than their whole metadata records.
#ifndef INST_RPM_INSTALLED_FACTS_H
#define INST_RPM_INSTALLED_FACTS_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "rpmcmd/label_index.h"

namespace inst::rpm {

struct InstalledFact {
  std::string name, version, release, type, presence;
  uint64_t buildtime = 0;
  // When and as which database record it was installed: with the name,
  // version and release they tell one installation from another.
  uint64_t installtime = 0, record = 0;
  // Each text fits the metadata record's field; a package whose record would
  // be refused is not answered from here.
  bool fits = true;
};

// The listing is rpm's print of headers, and a header holds any text it was
// given: a NAME holding the listing's separators would add records of its
// own. So every separator rpm prints carries a mark drawn afresh for each
// listing (DrawListingMark, rpm/listing_mark.h), which no header written
// before can hold, and the records and fields are found only by separators
// that carry it.

// The --queryformat of the listing with mark (rpm's escapes: a record begins
// with BEL and the mark, its fields are split by VT and the mark, and it ends
// with a line feed).
std::string FactsQueryFormat(std::string_view mark);

// Reads the listing made with mark. Anything but whole records of eight fields
// gives false and no facts, and so does a listing that shows a header rpm
// would not print so: a text holding a control character (a separator among
// them), an empty name, version or release, a version or release holding '-',
// a build time that is not decimal (or "(none)"), or an install time or record
// number that is not decimal.
bool ParseFacts(std::string_view text, std::string_view mark, std::vector<InstalledFact> *facts);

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
