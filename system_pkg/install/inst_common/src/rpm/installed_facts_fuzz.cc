// The listing of installed packages is rpm's print of headers that come from
// outside: any bytes give whole records or none, a record only where the
// listing's mark opens one, and a label finds only a package that answers to
// it.
#include "rpm/installed_facts.h"
#include "testkit/fuzz_input.h"

namespace {

bool HasControl(const std::string &s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all = inst_fuzz::Text(data, size);
  std::string_view text(all);
  // First line: a label to look up; second line: the listing's mark.
  const std::string label = inst_fuzz::TakeLine(text);
  const std::string mark = inst_fuzz::TakeLine(text);
  std::vector<inst::rpm::InstalledFact> facts;
  const bool ok = inst::rpm::ParseFacts(text, mark, &facts);
  INST_FUZZ_CHECK(ok || facts.empty());
  size_t marks = 0;
  const std::string record_mark = "\a" + mark;
  for (size_t at = text.find(record_mark); !mark.empty() && at != std::string_view::npos;
       at = text.find(record_mark, at + record_mark.size())) {
    ++marks;
  }
  INST_FUZZ_CHECK(facts.size() <= marks);
  for (const auto &f : facts) {
    for (const std::string *v : {&f.name, &f.version, &f.release, &f.type, &f.presence}) {
      INST_FUZZ_CHECK(!HasControl(*v));
    }
    INST_FUZZ_CHECK(!f.name.empty() && !f.version.empty() && !f.release.empty());
    INST_FUZZ_CHECK(f.version.find('-') == std::string::npos && f.release.find('-') == std::string::npos);
  }
  const std::vector<inst::rpm::InstalledFact> copy = facts;
  const inst::rpm::FactsIndex index(std::move(facts));
  for (const std::string &l : {label, copy.empty() ? label : copy.front().name}) {
    if (const inst::rpm::InstalledFact *f = index.Find(l)) {
      INST_FUZZ_CHECK(f->fits);
      INST_FUZZ_CHECK(l == f->name || l == f->name + "-" + f->version ||
                      l == f->name + "-" + f->version + "-" + f->release);
    }
  }
  return 0;
}
