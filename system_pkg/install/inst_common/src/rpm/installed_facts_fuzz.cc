// The listing of installed packages is rpm's print of headers that come from
// outside: any bytes give whole records or none, and a label finds only a
// package that answers to it.
#include "rpm/installed_facts.h"
#include "testkit/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string all = inst_fuzz::Text(data, size);
  std::string_view text(all);
  // First line: a label to look up.
  const std::string label = inst_fuzz::TakeLine(text);
  std::vector<inst::rpm::InstalledFact> facts;
  const bool ok = inst::rpm::ParseFacts(text, &facts);
  INST_FUZZ_CHECK(ok || facts.empty());
  size_t marks = 0;
  for (char c : text) marks += c == '\a' ? 1 : 0;
  INST_FUZZ_CHECK(facts.size() <= marks);
  for (const auto &f : facts) {
    for (const std::string *v : {&f.name, &f.version, &f.release, &f.type, &f.presence}) {
      INST_FUZZ_CHECK(v->find('\a') == std::string::npos && v->find('\v') == std::string::npos);
    }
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
