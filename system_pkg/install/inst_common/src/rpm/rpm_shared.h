/* What morvane's RPM layer shares with the load path in belkamir: one metadata
 * cache, one architecture memo and one rpm runner live in morvane, and the load
 * path reaches them through these names. They are exported by their exact names
 * only for that; this header is not installed, and the prefix says no program
 * may call them. */
#ifndef INST_RPM_RPM_SHARED_H
#define INST_RPM_RPM_SHARED_H

#include <stdint.h>

#include <string>
#include <vector>

#include "instcomm_rpm.h"

extern "C" {

/* The cache's records of many installed packages (as search_in_list with
 * installed 1 and root) filled by one rpm query; a name the query does not
 * answer with exactly one record is left to its own lookup. Nothing is
 * reported: the lookups that follow query and report what is missing. */
void morvane_private_rpm_prefetch_installed(const char *const *names, uint32_t count, const char *root);

/* What the load path orders installed packages by, for every installed
 * package (under root when given, as search_in_list) from one listing through
 * the query wrapper. NULL when the listing fails or reads wrong: the caller
 * then looks each package up alone. */
typedef struct morvane_private_rpm_facts morvane_private_rpm_facts;
typedef struct {
  const char *version;
  const char *release;
  const char *package_type;
  const char *package_presence;
  uint64_t buildtime;
  const char *name;
  uint64_t installtime; /* with name, version, release and record: one installation */
  uint64_t record;      /* the package's record number in the database */
} morvane_private_rpm_fact;
morvane_private_rpm_facts *morvane_private_rpm_list_facts(const char *root);
/* 1 and *out (texts owned by facts) when `rpm -q label` would print exactly
 * one package and its record would be whole; 0 otherwise. */
int morvane_private_rpm_find_fact(const morvane_private_rpm_facts *facts, const char *label,
                                  morvane_private_rpm_fact *out);
void morvane_private_rpm_free_facts(morvane_private_rpm_facts *facts);

/* Between enter and the matching leave (they nest), the calling thread's
 * architecture suffix list and card architecture are each looked up once and
 * then answered from memory; the last leave forgets them. */
void morvane_private_rpm_arch_lookup_scope_enter(void);
void morvane_private_rpm_arch_lookup_scope_leave(void);

/* Runs the rpm query argv[0..argc) (the program first) without a shell, under
 * the same deadline and retry as every rpm command: standard output goes to
 * out_fd (emptied before each run), standard error to the log; no sync after
 * it. 0 when the query exited 0, else 0x801. */
uint64_t morvane_private_rpm_query_to_fd(const char *const *argv, uint32_t argc, int out_fd);

/* Removes the lock files of the old-format database under root when no
 * process holds any of them; nothing when one is held or the check fails. */
void morvane_private_rpm_clear_root_db_locks(const char *root);

/* A mark drawn afresh for one listing, as the facts listing's separators carry
 * it: MORVANE_PRIVATE_RPM_MARK_LEN hex digits and a zero into out, and 1. It
 * never waits and never fails (0 only for a NULL out). */
#define MORVANE_PRIVATE_RPM_MARK_LEN 32
int morvane_private_rpm_listing_mark(char out[MORVANE_PRIVATE_RPM_MARK_LEN + 1]);

}  // extern "C"

namespace inst::rpm {

// A listing of rpm's headers splits records and fields only at separators
// that carry this mark, which no header written before it was drawn can hold.
inline std::string ListingMark() {
  char mark[MORVANE_PRIVATE_RPM_MARK_LEN + 1];
  morvane_private_rpm_listing_mark(mark);
  return mark;
}

// While one lives on a thread, the thread's ArchSuffixList of a name that is
// not the maker's, and instcomm_get_local_card_arch, are each found once and
// then answered from memory: a pass over a whole load path asks for them once
// per entry. Scopes nest; the outermost one forgets the answers.
class ArchLookupScope {
 public:
  ArchLookupScope() { morvane_private_rpm_arch_lookup_scope_enter(); }
  ~ArchLookupScope() { morvane_private_rpm_arch_lookup_scope_leave(); }
  ArchLookupScope(const ArchLookupScope &) = delete;
  ArchLookupScope &operator=(const ArchLookupScope &) = delete;
};

// "noarch" and the architectures of the three VM types, as the installed
// image gives them.
inline std::vector<std::string> KnownArchs() {
  plat_arch_info info{};
  instcomm_get_arch_info(&info);
  std::vector<std::string> archs = {"noarch"};
  for (uint32_t kind : {1u, 2u, 3u}) {
    uint8_t n = 0;
    char **list = instcomm_get_arch_list(kind, &info, &n);
    for (uint8_t i = 0; list != nullptr && i < n; ++i) {
      if (list[i] != nullptr) archs.emplace_back(list[i]);
    }
  }
  free_plat_arch_info(&info);
  return archs;
}

}  // namespace inst::rpm

#endif
