// The listing of what the load path orders installed packages by: one query
// through the wrapper (it serves the package type and presence), in place of
// the whole metadata record of each package.
#include <stdlib.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/c_boundary.h"
#include "instcomm_rpm.h"
#include "rpm/rpm_shared.h"
#include "rpm/installed_facts.h"
#include "rpm/listing_mark.h"
#include "rpm/mdata_internal.h"
#include "rpm/rpm_log.h"
#include "rpmcmd/rpm_query.h"
#include "runner/rpm_policy.h"

// Runs one rpm query for the packages installed under a root and gives C callers a handle that
// owns the parsed facts and their label index. A caller lists once, looks up labels in the handle,
// then frees it. A null handle means the listing failed, while a system with no packages gives a
// handle in which no lookup succeeds. The strings a lookup hands out belong to the handle and end
// with it.
struct morvane_private_rpm_facts {
  explicit morvane_private_rpm_facts(std::vector<inst::rpm::InstalledFact> facts) : index(std::move(facts)) {}
  inst::rpm::FactsIndex index;
};

namespace {

// A listing of every installed package is a few hundred bytes a package.
constexpr size_t kFactsOutputMax = 64u << 20;

}  // namespace

extern "C" {

morvane_private_rpm_facts *morvane_private_rpm_list_facts(const char *root) {
  return inst::CallGuarded(static_cast<morvane_private_rpm_facts *>(nullptr), [&]() -> morvane_private_rpm_facts * {
    // The query format and ParseFacts must get this same mark; with another one the parser finds
    // no record start and refuses the output.
    const std::string mark = inst::rpm::DrawListingMark();
    const inst::rpm::QueryProgram where = inst::rpm::ProgramFor(true, root);
    auto argv = inst::rpm::RpmQueryArgv(where.root.c_str(), inst::rpm::RootForm::kChroot, "-qa",
                                        {"--queryformat", inst::rpm::FactsQueryFormat(mark)}, {}, where.program);
    if (!argv) return nullptr;
    inst::runner::RpmJob job;
    job.argv = std::move(*argv);
    inst::runner::RpmOutput out;
    std::string errors;
    job.out = &out;
    job.err = &errors;
    job.sync_after = false;
    // 64u << 20 is 67,108,864 bytes: at 500 bytes a package, room for about 134,000 packages.
    job.out_max = kFactsOutputMax;
    const uint64_t rc = inst::runner::RpmRun(job);
    // Logged before the exit code is looked at, so what rpm prints to its error output is kept
    // even when the query succeeds.
    inst::rpm::LogErrorOutput(errors);
    if (rc != 0) {
      RPM_LOG("ssD", "RPMERROR: %s Failed to execute %src = %ld\n", "morvane_private_rpm_list_facts",
              job.Text().c_str(), static_cast<long>(rc));
      return nullptr;
    }
    std::vector<inst::rpm::InstalledFact> facts;
    if (!inst::rpm::ParseFacts(out.text, mark, &facts)) {
      // The caller then asks rpm label by label.
      RPM_LOG("ss", "RPMERROR: %s Failed to parse the output of %s\n", "morvane_private_rpm_list_facts",
              job.Text().c_str());
      return nullptr;
    }
    RPM_LOG("sd", "RPMINFO: %s listed %d installed packages\n", "morvane_private_rpm_list_facts",
            static_cast<int>(facts.size()));
    return new morvane_private_rpm_facts(std::move(facts));
  });
}

int morvane_private_rpm_find_fact(const morvane_private_rpm_facts *facts, const char *label,
                                  morvane_private_rpm_fact *out) {
  const inst::CancelHold exported;
  // Returns 0 with out untouched for a null argument as well as for a label that has no single
  // usable package, so out may be read only after a 1.
  if (facts == nullptr || label == nullptr || out == nullptr) return 0;
  const inst::rpm::InstalledFact *f = facts->index.Find(label);
  if (f == nullptr) return 0;
  // These pointers are borrowed from the index, not copied: a caller that needs the text after
  // morvane_private_rpm_free_facts must copy it first.
  out->version = f->version.c_str();
  out->release = f->release.c_str();
  out->package_type = f->type.c_str();
  out->package_presence = f->presence.c_str();
  out->buildtime = f->buildtime;
  out->name = f->name.c_str();
  out->installtime = f->installtime;
  out->record = f->record;
  return 1;
}

void morvane_private_rpm_free_facts(morvane_private_rpm_facts *facts) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  delete facts;
}

}  // extern "C"
