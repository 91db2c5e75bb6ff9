// Provides and conflicts of package files, laid out as one flat array each in
// the order of the files, from the records of the metadata cache.
#include <string.h>

#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

// Each text a heap copy of exactly its length, logged; a missing text is a
// failed copy (0x803), no memory 0x802.
template <class Entry, size_t N, class F>
const char *CopyEntryFields(const F (&fields)[N], const Entry &from, Entry &to, Status &st) {
  // Stops at the first field that fails and returns that field's message format, or null when all
  // are copied. Earlier copies stay in the target: if name is copied and version is missing, the
  // result is the version message with name still allocated.
  for (const F &f : fields) {
    const char *src = from.*f.member;
    if (src == nullptr) {
      st = Status::Invalid();
      return f.failed;
    }
    char *copy = strdup(src);
    if (copy == nullptr) {
      st = Status::NoMemory();
      return f.failed;
    }
    to.*f.member = copy;
    RULES_LOG("s", f.log, copy);
  }
  return nullptr;
}

// What differs between the two walks.
struct ProvidesWalk {
  using Entry = provide_info;
  static constexpr const char *kFn = "instcomm_get_provides_info_from_files";
  // In the walk this only selects the wording of log lines. A file with no entries is skipped for
  // provides and conflicts alike.
  static constexpr bool kSkipEmpty = false;
  static const Entry *List(const rpm_mdata &m) { return m.provides; }
  // A missing list counts as 0 whatever the stored count says, so the walk never reads through a
  // null list.
  static uint32_t Count(const rpm_mdata &m) { return m.provides != nullptr ? m.provides_count : 0; }
  static void Release(Entry *list, uint32_t n) { FreeProvides(list, n); }
  // Copies one entry; the message of the field that could not be copied.
  static const char *Copy(const Entry &from, Entry &to, Status &st) {
    // log takes the copied text. failed takes the function name and then the status code, and the
    // walk passes them in that order, so a new entry must keep these placeholders.
    struct Field {
      char *Entry::*member;
      const char *log, *failed;
    };
    static constexpr Field kFields[] = {
        {&Entry::name, "RPMINFO:  Name = %s\n", "RPMERROR: %s Failed to copy providesname rc = %ld\n"},
        {&Entry::version, "RPMINFO: Version = %s\n", "RPMERROR: %s Failed to copy providesversion rc = %ld\n"},
        {&Entry::relop, "RPMINFO: Relational op = %s\n", "RPMERROR: %s Failed to copy providesrelation op rc = %ld\n"},
    };
    return CopyEntryFields(kFields, from, to, st);
  }
};

struct ConflictsWalk {
  using Entry = conflicts_info;
  static constexpr const char *kFn = "instcomm_get_conflicts_info_from_files";
  static constexpr bool kSkipEmpty = true;
  static const Entry *List(const rpm_mdata &m) { return m.conflicts; }
  static uint32_t Count(const rpm_mdata &m) { return m.conflicts != nullptr ? m.conflicts_count : 0; }
  static void Release(Entry *list, uint32_t n) { FreeConflicts(list, n); }
  static const char *Copy(const Entry &from, Entry &to, Status &st) {
    struct Field {
      char *Entry::*member;
      const char *log, *failed;
    };
    // The name is the whole text of the conflict, which the conflicts check later splits into
    // name, operator and version. The package is the one that check names as having the conflict.
    static constexpr Field kFields[] = {
        {&Entry::name, "RPMINFO:  Conflict Name = %s\n", "RPMERROR: %s Failed to copy conflictsname rc = %ld\n"},
        {&Entry::package, "RPMINFO:  Package Name = %s\n",
         "RPMERROR: %s Failed to copy conflictspackage name rc = %ld\n"},
    };
    return CopyEntryFields(kFields, from, to, st);
  }
};

}  // namespace

// The walk of both functions; *out and *count receive what was filled, also
// after a failure.
template <class W>
Status WalkFiles(uint32_t n_files, char **files, typename W::Entry **out, uint32_t *count, char **text) {
  using Entry = typename W::Entry;
  Entry *list = nullptr;
  uint32_t filled = 0;
  Status st;
  // The status is tested here because a failed copy breaks only out of the inner loop.
  for (uint32_t i = 0; i < n_files && st.ok(); ++i) {
    const char *file = files[i];
    if (file == nullptr) {
      RULES_NULL_LOG(W::kFn);
      st = Status::Invalid();
      break;
    }
    // These files add nothing and are not an error, so positions in the result cannot be matched
    // to positions in the file list.
    if (instcomm_is_common_iso(file) != 0) continue;
    rpm_mdata *md = nullptr;
    st = Status::Code(search_in_list(file, 0, &md, nullptr));
    if (!st.ok() || md == nullptr) {
      // A file without metadata would silently drop what it declares.
      if (st.ok()) st = Status::Failed();
      if constexpr (W::kSkipEmpty) {
        RULES_LOG("sD", "RPMERROR: %s Failed to find conflicts inforc = %ld\n", W::kFn, static_cast<long>(st.code()));
      } else {
        RULES_LOG("sD", "RPMERROR: %s Failed to find provides inforc = %ld\n", W::kFn, static_cast<long>(st.code()));
      }
      break;
    }
    const uint32_t n = W::Count(*md);
    if constexpr (W::kSkipEmpty) {
      RULES_LOG("sdd", "RPMINFO: RPM %s total_conflicts_count = %u bundle_mdata->conflicts_count = %u\n", file,
                filled + n, n);
    } else {
      RULES_LOG("sdd", "RPMINFO: RPM %s total_provides_count = %u bundle_mdata->provides_count = %u\n", file,
                filled + n, n);
    }
    if (n == 0) continue;
    // For the first file list is null and realloc acts as malloc. The cast makes the sum and
    // product size_t, so they do not wrap at 32 bits. The result goes into its own variable
    // because a failed realloc leaves the old block valid, and that block is still handed out.
    Entry *grown = static_cast<Entry *>(realloc(list, (static_cast<size_t>(filled) + n) * sizeof(Entry)));
    if (grown == nullptr) {
      // Running out of memory has two codes: one for the first allocation and a plain ENOMEM for a
      // later growth.
      st = list == nullptr ? Status::NoMemory() : Status::PlainErrno(ENOMEM);
      if constexpr (W::kSkipEmpty) {
        if (list == nullptr)
          RULES_LOG("sD", "RPMERROR: %s Failed to alloc conflicts_info rc = %ld\n", W::kFn,
                    static_cast<long>(st.code()));
        else
          RULES_LOG("", "RPMERROR: Failed to realloc conflicts_info \n");
      } else {
        if (list == nullptr)
          RULES_LOG("sD", "RPMERROR: %s Failed to alloc provides_info rc = %ld\n", W::kFn,
                    static_cast<long>(st.code()));
        else
          RULES_LOG("", "RPMERROR: Failed to realloc provides_info \n");
      }
      inst_errmsg_add_error(text, "Failed to allocate memory");
      break;
    }
    list = grown;
    // Clears the new entries so that a field not reached by a failed copy is null and the entry
    // can be freed like a complete one.
    memset(list + filled, 0, n * sizeof(Entry));
    const Entry *from = W::List(*md);
    for (uint32_t k = 0; k < n; ++k) {
      // The texts are duplicated, so the result does not point into the cached record, which is
      // not freed here.
      const char *failed = W::Copy(from[k], list[filled], st);
      if (failed != nullptr) {
        RULES_LOG("sD", failed, W::kFn, static_cast<long>(st.code()));
        inst_errmsg_add_error(text, "Failed to allocate memory");
        // The partly copied entry counts: its texts are the caller's to free.
        ++filled;
        break;
      }
      ++filled;
      if constexpr (W::kSkipEmpty) {
        RULES_LOG("d", "RPMINFO: total_conflicts_index = %d\n", static_cast<int>(filled));
      } else {
        RULES_LOG("d", "RPMINFO: total_provides_index = %d\n", static_cast<int>(filled));
      }
    }
  }
  *out = list;
  *count = filled;
  return st;
}

template <class W>
uint64_t FilesEntry(uint32_t n_files, char **files, typename W::Entry **out, uint32_t *count, char **err) {
  char *text = nullptr;
  const uint64_t st = CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (n_files == 0 || files == nullptr) {
      RULES_LOG("s", "Invalid argument passed to function %s: pkg_file_list is empty\n", W::kFn);
      return Status::PlainErrno(EINVAL);
    }
    if (out == nullptr || count == nullptr) {
      if constexpr (W::kSkipEmpty) {
        RULES_LOG("s", "Invalid argument passed to function %s: conflicts_info_list_p is NULL\n", W::kFn);
      } else {
        RULES_LOG("s", "Invalid argument passed to function %s: require_info_list_p is NULL\n", W::kFn);
      }
      return Status::PlainErrno(EINVAL);
    }
    return WalkFiles<W>(n_files, files, out, count, &text);
  });
  // The error text goes to the caller only with a failure. On success it is freed here and err is
  // left alone.
  if (st != 0) {
    inst_errmsg_hand_over(err, text);
  } else {
    free(text);
  }
  return st;
}

}  // namespace inst::rules

extern "C" {

// The caller owns the array and its texts, and must free them with the returned count even when
// the walk failed partway. An empty file list is an error, not an empty result.
uint64_t instcomm_get_provides_info_from_files(uint32_t file_count, char **files, provide_info **provides,
                                               uint32_t *count, char **err) {
  const inst::ExportedCall exported;
  return inst::rules::FilesEntry<inst::rules::ProvidesWalk>(file_count, files, provides, count, err);
}

// Ownership is as for the provides. The flat array and its count have the form that
// instcomm_pkg_compat_check_conflicts takes as its first two arguments.
uint64_t instcomm_get_conflicts_info_from_files(uint32_t file_count, char **files, conflicts_info **conflicts,
                                                uint32_t *count, char **err) {
  const inst::ExportedCall exported;
  return inst::rules::FilesEntry<inst::rules::ConflictsWalk>(file_count, files, conflicts, count, err);
}

}  // extern "C"
