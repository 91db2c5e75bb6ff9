// Reader of the installed-package listing and rpm's label lookup over it.
#include "rpm/installed_facts.h"

#include "instcomm_rpm.h"
#include "rpm/mdata_parse.h"
#include "rpmcmd/listing_marks.h"

namespace inst::rpm {
namespace {

// Builds the rpm query format, reads the output made with it and answers labels from the result.
// FactsQueryFormat and ParseRecord rely on the same field order, so a new field has to change
// both, along with this count. ParseFacts cuts the text at the record marks and drops the whole
// list at the first bad record. FactsIndex then keeps the facts in a vector whose positions the
// label index refers to.
constexpr size_t kFields = 8;

bool ParseBuildTime(std::string_view s, uint64_t *out) {
  // rpm prints "(none)" for a missing tag; it is stored as 0, which a caller cannot tell from a
  // real build time of 0.
  if (s != "(none)") return ParseU64(s, *out);
  *out = 0;
  return true;
}

bool HasControl(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20,
    // so the cast keeps such text acceptable.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// rpm refuses to build a package whose version or release holds '-': its
// labels are cut there.
bool PlainPart(std::string_view s) { return !s.empty() && s.find('-') == std::string_view::npos; }

bool ParseRecord(std::string_view body, std::string_view mark, std::vector<std::string_view> &field, InstalledFact *f) {
  // A listing cut off inside its last record lacks this line feed and fails here. It is removed
  // before the fields are checked, since HasControl would refuse it.
  if (body.empty() || body.back() != '\n') return false;
  body.remove_suffix(1);
  if (!SplitFields(body, mark, kFields, &field)) return false;
  for (const std::string_view v : field) {
    if (HasControl(v)) return false;
  }
  // Only the name may hold '-': "kernel-devel" passes, a version "1-2" fails the listing.
  if (field[0].empty() || !PlainPart(field[1]) || !PlainPart(field[2])) return false;
  f->name = field[0];
  f->version = field[1];
  f->release = field[2];
  if (!ParseBuildTime(field[3], &f->buildtime)) return false;
  f->type = field[4];
  f->presence = field[5];
  if (!ParseU64(field[6], f->installtime) || !ParseU64(field[7], f->record)) return false;
  // Strictly less leaves room for a terminating NUL. A text that is too long does not fail the
  // listing; it only makes Find give no answer for this package.
  f->fits = f->name.size() < RPM_MDATA_NAME_SIZE && f->version.size() < RPM_MDATA_FIELD_SIZE &&
            f->release.size() < RPM_MDATA_FIELD_SIZE && f->type.size() < RPM_MDATA_FIELD_SIZE &&
            f->presence.size() < RPM_MDATA_FIELD_SIZE;
  return true;
}

}  // namespace

std::string FactsQueryFormat(std::string_view mark) {
  const std::string f = FieldSplitFormat(mark);
  return RecordStartFormat(mark) + "%{NAME}" + f + "%{VERSION}" + f + "%{RELEASE}" + f + "%{BUILDTIME}" + f +
         "%{PACKAGETYPE}" + f + "%{PACKAGEPRESENCE}" + f + "%{INSTALLTIME}" + f + "%{DBINSTANCE}\\n";
}

bool ParseFacts(std::string_view text, std::string_view mark, std::vector<InstalledFact> *facts) {
  facts->clear();
  if (text.empty()) return true;
  // Without a mark the separators would be any header's to print.
  if (mark.empty()) return false;
  const std::string record_mark = RecordStart(mark);
  // Each record mark is one that rpm printed, so the records found are the
  // headers listed, no more.
  if (text.substr(0, record_mark.size()) != record_mark) return false;
  text.remove_prefix(record_mark.size());
  std::vector<std::string_view> fields;
  while (true) {
    // On the last record next is npos, and substr then takes all the remaining text.
    const size_t next = text.find(record_mark);
    InstalledFact f;
    if (!ParseRecord(text.substr(0, next), mark, fields, &f)) {
      facts->clear();
      return false;
    }
    facts->push_back(std::move(f));
    if (next == std::string_view::npos) return true;
    text.remove_prefix(next + record_mark.size());
  }
}

FactsIndex::FactsIndex(std::vector<InstalledFact> facts) : facts_(std::move(facts)) {
  // Added in vector order, so the position FindOne returns is the index into facts_.
  for (const InstalledFact &f : facts_) labels_.Add(f.name, f.version, f.release);
}

const InstalledFact *FactsIndex::Find(std::string_view label) const {
  const std::optional<size_t> at = labels_.FindOne(label);
  return at && facts_[*at].fits ? &facts_[*at] : nullptr;
}

}  // namespace inst::rpm
