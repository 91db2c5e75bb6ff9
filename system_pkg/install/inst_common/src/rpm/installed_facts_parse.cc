// Reader of the installed-package listing and rpm's label lookup over it.
#include "rpm/installed_facts.h"

#include "instcomm_rpm.h"
#include "rpm/mdata_parse.h"

namespace inst::rpm {
namespace {

constexpr char kRecordMark = '\a';
constexpr char kFieldMark = '\v';
constexpr size_t kFields = 6;

bool ParseBuildTime(std::string_view s, uint64_t *out) {
  if (s != "(none)") return ParseU64(s, *out);
  *out = 0;
  return true;
}

bool ParseRecord(std::string_view body, InstalledFact *f) {
  if (body.empty() || body.back() != '\n') return false;
  body.remove_suffix(1);
  std::string_view field[kFields];
  for (size_t i = 0; i < kFields; ++i) {
    const size_t end = body.find(kFieldMark);
    if ((end == std::string_view::npos) != (i + 1 == kFields)) return false;
    field[i] = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
  }
  f->name = field[0];
  f->version = field[1];
  f->release = field[2];
  if (!ParseBuildTime(field[3], &f->buildtime)) return false;
  f->type = field[4];
  f->presence = field[5];
  f->fits = f->name.size() < RPM_MDATA_NAME_SIZE && f->version.size() < RPM_MDATA_FIELD_SIZE &&
            f->release.size() < RPM_MDATA_FIELD_SIZE && f->type.size() < RPM_MDATA_FIELD_SIZE &&
            f->presence.size() < RPM_MDATA_FIELD_SIZE;
  return true;
}

}  // namespace

const char kFactsQueryFormat[] =
    "\\a%{NAME}\\v%{VERSION}\\v%{RELEASE}\\v%{BUILDTIME}\\v%{PACKAGETYPE}\\v%{PACKAGEPRESENCE}\\n";

bool ParseFacts(std::string_view text, std::vector<InstalledFact> *facts) {
  facts->clear();
  if (text.empty()) return true;
  if (text.front() != kRecordMark) return false;
  text.remove_prefix(1);
  while (true) {
    const size_t next = text.find(kRecordMark);
    InstalledFact f;
    if (!ParseRecord(text.substr(0, next), &f)) {
      facts->clear();
      return false;
    }
    facts->push_back(std::move(f));
    if (next == std::string_view::npos) return true;
    text.remove_prefix(next + 1);
  }
}

FactsIndex::FactsIndex(std::vector<InstalledFact> facts) : facts_(std::move(facts)) {
  for (const InstalledFact &f : facts_) labels_.Add(f.name, f.version, f.release);
}

const InstalledFact *FactsIndex::Find(std::string_view label) const {
  const std::optional<size_t> at = labels_.FindOne(label);
  return at && facts_[*at].fits ? &facts_[*at] : nullptr;
}

}  // namespace inst::rpm
