// The packages installed on the host (asked over ssh) or the local admin
// plane's packages of other vendors, and the ".host"/".admin" twins of the
// host-OS packages.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "inst_pkg_fmt.h"
#include "instcomm_status.h"
#include "remote/remote_card.h"
#include "rpm/host_list.h"
#include "rpm/rpm_log.h"
#include "runner/argv_runner.h"

namespace {

// The listing runs without a shell: rpm (over ssh for a host) gives the names
// and the filters run here, so nothing from the caller or the platform reaches
// a command line but the checked host name.
std::string HostList(const char *host, bool &ok) {
  const char *p = instcomm_platform_get_name();
  std::vector<std::string> argv;
  // For a host the ssh words come first and the rpm words follow as the remote command; for the
  // local machine the command is rpm alone.
  if (host != nullptr) argv = inst::remote::SshArgv(host);
  argv.push_back("rpm");
  argv.push_back("-qa");
  const inst::runner::ArgvRun run = inst::runner::RunArgv(argv);
  // Tells only that the program started, not that it succeeded. An ssh that cannot connect still
  // counts as started, so its empty output becomes an empty list and not a null one.
  ok = run.outcome.started();
  return inst::rpm::FilterHostList(run.out, p != nullptr ? p : "", host != nullptr);
}

}  // namespace

extern "C" {

// The caller frees the returned text. Null means the old format, a refused host name, a command
// that did not start or no memory; an empty text means that no package passed the filter.
char *instcomm_host_smu_get_list(const char *host) {
  if (g_inst_pkg_fmt_info.new_fmt == 0) return nullptr;
  // Checked before anything runs, because the name becomes a word of the ssh command line, where
  // one that begins with '-' would read as an option.
  if (host != nullptr && !inst::remote::ValidHostName(host)) {
    RPM_UTIL_LOG("s", "ERROR: host name %s refused\n", host);
    return nullptr;
  }
  return inst::CallGuarded(static_cast<char *>(nullptr), [&]() -> char * {
    RPM_UTIL_LOG("ss", "%s() host = %s\n", "instcomm_host_smu_get_list", host != nullptr ? host : "localhost");
    bool ok = false;
    const std::string text = HostList(host, ok);
    if (!ok) return nullptr;
    char *out = strdup(text.c_str());
    if (out == nullptr) {
      RPM_UTIL_LOG("d", "unable to allocate %d bytes of memory malloc failed\n", static_cast<int>(text.size() + 1));
      return nullptr;
    }
    RPM_UTIL_LOG("ss", "host_smu_list for (%s) : %s\n", host != nullptr ? host : "localhost", out);
    return out;
  });
}

int32_t instcomm_host_smu_get_count(const char *host) {
  const inst::CancelHold exported;
  char *text = instcomm_host_smu_get_list(host);
  // A null list counts as 0, so the count alone does not tell a failure from a host without
  // matching packages.
  const int32_t n = instcomm_str_list_get_items_count(text);
  free(text);
  return n;
}

// No size is passed, so the caller must provide a slot for every listed package, and it frees the
// entries afterwards. Without an array the result is 0, even when packages are listed.
int32_t instcomm_host_smu_append_list(const char *host, char **items) {
  const inst::CancelHold exported;
  char *text = instcomm_host_smu_get_list(host);
  if (text == nullptr) return 0;
  const int32_t n = items != nullptr ? instcomm_str_list_append_entry(text, items, 0, nullptr) : 0;
  for (int32_t i = 0; i < n; ++i) instcomm_strip_arch_from_package_name(items[i]);
  free(text);
  return n;
}

// Matches the name anywhere inside an entry, so one with a directory in front is found too. The
// first entry must not be null; later null entries are skipped.
uint8_t is_associate_rpm_present(const char *name, char **list, uint32_t count) {
  const inst::ExportedCall exported;
  if (name == nullptr || list == nullptr || list[0] == nullptr) {
    RPM_UTIL_LOG("s", "ERROR:%s unexpected null pointer \n", "is_associate_rpm_present");
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i] != nullptr && strstr(list[i], name) != nullptr) return 1;
  }
  return 0;
}

uint64_t instcomm_append_associate_rpm_of_hostos_rpm(char ***list, void ***parallel, uint32_t *count) {
  if (list == nullptr || *list == nullptr || (*list)[0] == nullptr || count == nullptr) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  const uint64_t nomem = instcomm_status_error(INSTCOMM_E_NOMEM);
  return inst::CallGuarded(nomem, [&]() -> uint64_t {
    // Fixed at the given length, so added twins are not examined in turn. Two host files whose
    // twins are absent take total from 2 to 4 while the loop still ends at 2.
    const uint32_t n = *count;
    uint32_t total = n;
    uint64_t st = 0;
    for (uint32_t i = 0; i < n && st == 0; ++i) {
      const char *entry = (*list)[i];
      if (entry == nullptr || strstr(entry, "rovozaza-hostos") == nullptr) continue;
      const std::string assoc = inst::rpm::AssociateName(entry);
      if (assoc.empty()) continue;
      RPM_UTIL_LOG("ss", "Associate rpm of (%s) is (%s)\n", entry, assoc.c_str());
      if (is_associate_rpm_present(assoc.c_str(), *list, n) != 0) continue;
      char *copy = strdup(assoc.c_str());
      // The caller's pointer is replaced only after realloc succeeds, so on failure the old array
      // stays valid. A failed strdup takes the same way out.
      char **grown = copy != nullptr ? static_cast<char **>(realloc(*list, (total + 1) * sizeof(char *))) : nullptr;
      if (grown == nullptr) {
        free(copy);
        st = nomem;
        break;
      }
      *list = grown;
      grown[total] = copy;
      // The second array is optional, and it grows only if its first entry is set.
      if (parallel != nullptr && *parallel != nullptr && (*parallel)[0] != nullptr) {
        void **pgrown = static_cast<void **>(realloc(*parallel, (total + 1) * sizeof(void *)));
        if (pgrown == nullptr) {
          // The two lists stay in step: the name goes again.
          free(copy);
          st = nomem;
          break;
        }
        *parallel = pgrown;
        // The twin shares the pointer of the entry it belongs to; what it points to is not copied.
        pgrown[total] = pgrown[i];
      }
      ++total;
    }
    *count = total;
    // The count is stored on failure too, so twins added before memory ran out stay in the list
    // and belong to the caller.
    return st;
  });
}

}  // extern "C"
