// GROUP attributes of packages and the package predicates, in both package
// formats; the SMU test of a package through its cached metadata.
#include <ctype.h>
#include <glob.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "instcomm_log.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpmcmd/group_text.h"
#include "rpm/mdata_internal.h"
#include "rpm/rpm_log.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "runner/db_locks.h"

namespace {

// Counts the reruns after the first attempt, so a query that keeps failing runs rpm four times
// before the caller gets an error.
constexpr int kGroupRetries = 3;

bool NewFmt() { return g_inst_pkg_fmt_info.new_fmt == 1; }

std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Has(const char *text, const char *word) { return text != nullptr && strstr(text, word) != nullptr; }

// Cuts at every '/' and keeps empty fields, so that positions stay meaningful to callers that pick
// an item by index: "a//b" gives "a", "" and "b". The result has at least one item, since an empty
// group gives one empty string.
std::vector<std::string> SplitItems(const char *group) {
  std::vector<std::string> items;
  const char *p = group;
  while (true) {
    const char *slash = strchr(p, '/');
    if (slash == nullptr) {
      items.emplace_back(p);
      break;
    }
    items.emplace_back(p, static_cast<size_t>(slash - p));
    p = slash + 1;
  }
  return items;
}

// Item index of group, or false when it has none (nothing logged: the
// predicates only fall back to their name rules).
bool Item(const char *group, uint32_t index, std::string &out) {
  // Stays null when the lookup fails, so the early return has nothing to free; on success the text
  // is a heap copy that this function owns and frees.
  char *item = nullptr;
  if (instcomm_rpm_get_group_item(group, static_cast<int32_t>(index), &item) != 0 || item == nullptr) return false;
  out = item;
  free(item);
  return true;
}

}  // namespace

namespace inst::rpm {

std::optional<std::vector<std::string>> RootQueryArgv(const char *root, RootForm form, std::string_view query,
                                                      const std::vector<std::string> &options,
                                                      const std::vector<std::string> &operands,
                                                      std::string_view program) {
  // An empty result means that RpmQueryArgv refused the root. It is logged here, so a caller only
  // has to return its own error and must not run anything.
  auto argv = RpmQueryArgv(root, form, query, options, operands, program);
  if (!argv) instcomm_log(kRootRefusedLog, root);
  return argv;
}

void RemoveDbEnvFilesIfUnheld(const inst::runner::DbLockFiles &where) {
  const inst::runner::DbLockRemoval r = inst::runner::RemoveDbLocksIfUnheld({where});
  // A result other than kRemoved is logged and not returned, so callers go on to their query with
  // the environment files still in place.
  if (r.state != inst::runner::DbLockRemoval::kRemoved) {
    const std::string pattern = where.dir + "/" + where.name_pattern;
    RPM_LOG("s", "RPMWARNING: rpm database environment %s in use, left in place\n", pattern.c_str());
  }
}

}  // namespace inst::rpm

using inst::Status;

extern "C" {

// Checks the index against the fixed item count, not against a given group. A valid index can
// still lie past the end of a short group, which instcomm_rpm_get_group_item tests separately.
uint8_t instcomm_is_group_index_valid(uint32_t index) {
  const inst::CancelHold exported;
  return index < RPM_GROUP_ITEM_COUNT ? 1 : 0;
}

// Runs an rpm query for the GROUP tag and hands back a heap string that the caller frees. *group
// is written only on success, so a caller that frees it unconditionally must set it to null first.
uint64_t instcomm_rpm_get_group_str(const char *name, const char *version, const char *root, char **group) {
  // Every failure is the one plain ENOMEM callers of this function check for.
  const Status no_group = Status::PlainErrno(ENOMEM);
  // The function name is captured from outside because __func__ inside a lambda names the lambda's
  // own call operator, which would make the log line useless.
  const uint64_t st = inst::CallGuarded(no_group, [&, func = __func__] {
    if (name == nullptr || version == nullptr || group == nullptr) {
      RPM_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
      return no_group;
    }
    // The name goes to rpm as an operand, and one that starts with '-' could be read as an option
    // instead of a package.
    if (name[0] == '-') return no_group;
    const std::string r = root != nullptr ? root : "";
    inst::runner::RpmJob job;
    // The root's database is read the way the installed-package list reads it:
    // inside the root in su mode, else by the system's rpm with --root, which
    // needs no rpm inside the root.
    const auto form =
        g_inst_common_instagt_su_mode != 0 ? inst::rpm::RootForm::kChroot : inst::rpm::RootForm::kRootOption;
    // The doubled backslash sends the two characters \n to rpm, whose query format turns them into
    // the line end that is cut off below.
    auto argv = inst::rpm::RootQueryArgv(root, form, "-q", {"--qf", "%{GROUP}\\n"}, {name});
    if (!argv) return no_group;
    job.argv = std::move(*argv);
    job.sync_after = false;  // a query writes nothing to flush
    inst::runner::RpmOutput output;
    job.out = &output;
    uint64_t rc = 0;
    for (int run = 0; run <= kGroupRetries; ++run) {
      if (run > 0) RPM_LOG("", "Failed to query the RPM group. Retrying...");
      // Runs before every attempt, the first included, so that environment files left behind
      // without a holder do not make the query fail again in the same way.
      inst::rpm::RemoveDbEnvFilesIfUnheld(inst::runner::RootDbLockFiles(r));
      sync();
      // Each attempt starts with empty output, so text from a failed run cannot end up in the
      // group. The job keeps pointing at this same object.
      output = {};
      rc = inst::runner::RpmRun(job);
      if (rc == 0) break;
    }
    if (rc != 0) {
      RPM_LOG("d", "Failed to query the RPM group after %dretrial", kGroupRetries);
      return no_group;
    }
    // Without the final line end; the trim bounds it as a 512-byte buffer would.
    std::string text = std::move(output.text);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    inst::rpm::TrimGroupText(&text);
    char *copy = strdup(text.c_str());
    if (copy == nullptr) return no_group;
    *group = copy;
    return Status::OK();
  });
  if (st != 0) RPM_LOG("", "Failed to create group_str\n");
  return st;
}

// Gives the caller an array of heap strings, to be released with inst_free_string_list and the
// same count, as instcomm_rpm_get_group_item does. Both outputs are written only after every copy
// has succeeded, so a failure leaves them as they were.
uint64_t instcomm_rpm_get_group_items(const char *group, uint32_t *count, char ***items) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&, func = __func__] {
    if (group == nullptr || count == nullptr || items == nullptr) {
      RPM_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
      return Status::Invalid();
    }
    const std::vector<std::string> parts = SplitItems(group);
    char **list = static_cast<char **>(calloc(parts.size(), sizeof(char *)));
    if (list == nullptr) return Status::NoMemory();
    for (size_t i = 0; i < parts.size(); ++i) {
      if ((list[i] = strdup(parts[i].c_str())) == nullptr) {
        // Entry i is the copy that failed, so passing i as the count frees exactly the entries 0
        // to i-1 and the array.
        inst_free_string_list(static_cast<uint32_t>(i), &list);
        return Status::NoMemory();
      }
    }
    *count = static_cast<uint32_t>(parts.size());
    *items = list;
    return Status::OK();
  });
}

// Splits the whole group, copies the wanted item and frees the rest; the caller owns the copy. The
// index must pass two tests: the fixed range of item numbers, then the number of items this group
// really has. For "A/B", index 1 gives "B" and index 2 fails.
uint64_t instcomm_rpm_get_group_item(const char *group, int32_t index, char **item) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&, func = __func__] {
    if (group == nullptr || item == nullptr) {
      RPM_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
      return Status::Invalid();
    }
    if (index < 0 || instcomm_is_group_index_valid(static_cast<uint32_t>(index)) == 0) {
      RPM_LOG("sd", "%s: Error! Index %d is not valid\n", func, static_cast<int>(index));
      return Status::Failed();
    }
    uint32_t n = 0;
    char **items = nullptr;
    if (const uint64_t st = instcomm_rpm_get_group_items(group, &n, &items); st != 0) {
      RPM_LOG("sD", "ERROR! Failed to obtain attriutes from Group %s: %ld\n", group, static_cast<long>(st));
      return Status::Code(st);
    }
    // Starts as success and is overwritten on failure instead of returning at once, so that the
    // split list is freed in one place on both paths.
    Status st;
    if (static_cast<uint32_t>(index) < n) {
      if ((*item = strdup(items[index])) == nullptr) st = Status::NoMemory();
    } else {
      RPM_LOG("sdd", "ERROR! Group %s has %d items and the target index is %d\n", group, static_cast<int>(n),
              static_cast<int>(index));
      st = Status::Failed();
    }
    inst_free_string_list(n, &items);
    return st;
  });
}

// The group can only confirm the package, not rule it out: when its item is missing or is
// something other than "PI" in any letter case, the name still decides.
uint8_t is_pi_pkg(const char *name, const char *group) {
  return inst::CallGuarded(uint8_t{0}, [&]() -> uint8_t {
    std::string item;
    if (group != nullptr && Item(group, RPM_GROUP_ITEM_PI, item)) {
      if (Upper(item) == "PI") return 1;
    }
    return Has(name, "okmykv") ? 1 : 0;
  });
}

// The meaning of text depends on the package format. In the old format it is a GROUP string whose
// presence item is picked out; in the new one it is the presence value itself, and the package's
// tag is read only when text is null.
uint8_t is_optional_pkg(const char *root, const char *name, const char *text) {
  return inst::CallGuarded(uint8_t{0}, [&]() -> uint8_t {
    std::string presence;
    bool have = false;
    if (!NewFmt() && text != nullptr) {
      have = Item(text, RPM_GROUP_ITEM_PRESENCE, presence);
    } else if (NewFmt() && name != nullptr) {
      if (text != nullptr) {
        presence = text;
        have = true;
      } else {
        struct stat sb;
        // name may be a package file or an installed package. If stat finds it, the field is read
        // from the file and no root is passed; otherwise the installed package is queried under
        // root.
        const bool file = stat(name, &sb) == 0;
        char *value = nullptr;
        const uint64_t st = get_rpm_field(name, "packagepresence", file ? 0 : 1, &value, file ? nullptr : root);
        if (st != 0 || value == nullptr) {
          RPM_LOG("sD", "RPMERROR: %s could not get rpm tag package-presence value rc = %ld\n", "is_optional_pkg",
                  static_cast<long>(st));
        } else {
          RPM_LOG("ss", "RPMINFO: Name %s value %s\n", name, value);
          presence = value;
          have = true;
        }
        free(value);
      }
    }
    if (have && !presence.empty()) {
      RPM_LOG("ss", "rpm tag value in %s is %s\n", "is_optional_pkg", presence.c_str());
      // Another value does not settle the answer. With presence "mandatory" and a name that holds
      // "mpls", the test fails here and the name list below still returns 1.
      if (Upper(presence) == "OPTIONAL") return 1;
    } else {
      RPM_LOG("", "ERROR: could not get rpm tag package-presence value\n");
    }
    for (const char *w : {"mpls", "mcast", "orlix", "tavrel"}) {
      if (Has(name, w)) return 1;
    }
    return 0;
  });
}

// In the new format text is compared as a whole, in the old one only its type item, both without
// regard to case. Without a match the name decides, and there "QMT" must be in capitals.
uint8_t is_smu_pkg(const char *name, const char *text) {
  return inst::CallGuarded(uint8_t{0}, [&]() -> uint8_t {
    if (text != nullptr) {
      if (NewFmt()) {
        if (Upper(text) == "SMU") return 1;
      } else if (std::string item; Item(text, RPM_GROUP_ITEM_TYPE, item) && Upper(item) == "SMU") {
        return 1;
      }
    }
    return Has(name, "QMT") ? 1 : 0;
  });
}

// Combines two independent tests into a bit mask, so a package can carry both bits. The old format
// and a null name give 0.
uint16_t is_optional_smu_pkg(const char *name, const char *root, const char *presence) {
  const inst::ExportedCall exported;
  if (!NewFmt() || name == nullptr) return 0;
  uint16_t bits = is_optional_pkg(root, name, presence) != 0 ? RPM_PKG_OPTIONAL_BIT : 0;
  uint8_t smu = 0;
  // Asks for the installed package's metadata, as the last argument is 1. A failed lookup is only
  // logged and leaves the SMU bit clear, while the optional bit found before is kept.
  if (instcomm_is_smu_package(root, name, &smu, 1) != 0) {
    INST_DEBUG(1, "Error! Instcomm_is_smu_pkg return error\n");
  } else if (smu != 0) {
    bits |= RPM_PKG_SMU_BIT;
  }
  return bits;
}

// Works by exclusion: with kind 1, a name counts unless it holds "QMT" or ".host.". A null name
// gives 0.
uint8_t is_host_iso(const char *name, uint32_t kind) {
  const inst::CancelHold exported;
  return kind == 1 && name != nullptr && !Has(name, "QMT") && !Has(name, ".host.") ? 1 : 0;
}

// Reads the packagetype field and reports through *flag, which is cleared before the lookup, so it
// reads 0 when the lookup fails. The returned status tells that case from a package that is no
// SMU.
uint64_t instcomm_is_smu_package(const char *root, const char *name, uint8_t *flag, uint8_t installed) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (name == nullptr || flag == nullptr) {
      RPM_LOG("", "invalid input\n");
      return Status::Failed();
    }
    *flag = 0;
    char *value = nullptr;
    const Status st = Status::Code(get_rpm_field(name, "packagetype", installed, &value, root));
    if (!st.ok()) {
      RPM_LOG("s", "RPMDBERROR: %s Failed to fetch package_type\n", "instcomm_is_smu_package");
      return st;
    }
    RPM_LOG("ss", "RPMINFO: RPM Name %s Value %s\n", name, value != nullptr ? value : "");
    // The match is exact, so "smu" leaves the flag at 0, whereas is_smu_pkg folds the case first.
    if (value != nullptr && strcmp(value, "SMU") == 0) *flag = 1;
    free(value);
    return Status::OK();
  });
}

}  // extern "C"
