// Where a domain sees a package's file, and which files of a package belong to
// this card: its card-type directory and its card instances.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"

namespace inst::ldpath {
namespace {

constexpr size_t kPathMax = 4096;
constexpr std::string_view kInstances = "/instances/";
constexpr size_t kInstanceFileMax = 64 * 1024;

// True when view (root prefix included) is a package root of any domain or
// lies beneath one: such a link would stand in for a package's own file.
bool UnderPackageRoot(std::string_view view, const char *root) {
  const std::string_view prefix = root != nullptr ? root : "";
  if (view.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = view.substr(prefix.size());
  for (uint32_t domain : {2u, 3u, 4u, 6u}) {
    Roots roots;
    if (!DomainRoots(domain, true, &roots) || roots.package == nullptr) continue;
    std::string_view r(roots.package);
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    if (r.empty() || rest.substr(0, r.size()) != r) continue;
    if (rest.size() == r.size() || rest[r.size()] == '/' || r == "/") return true;
  }
  return false;
}

// The rest below the package root R: path must be R, '/', then more.
bool BelowRoot(std::string_view path, std::string_view r, std::string_view *below) {
  if (r.empty() || path.size() <= r.size() + 1 || path.substr(0, r.size()) != r || path[r.size()] != '/') return false;
  *below = path.substr(r.size());  // starts with '/'
  return true;
}

// Splits "/first/..." into its first component and what follows from the next
// '/'; false when no '/' follows the component.
bool SplitFirst(std::string_view s, std::string_view *first, std::string_view *after) {
  if (s.empty() || s[0] != '/') return false;
  const size_t slash = s.find('/', 1);
  if (slash == std::string_view::npos) return false;
  *first = s.substr(1, slash - 1);
  *after = s.substr(slash);
  return true;
}

bool InInstanceList(std::string_view list, std::string_view name) {
  size_t at = 0;
  while (true) {
    const size_t comma = list.find(',', at);
    const std::string_view item =
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (!item.empty() && item == name) return true;
    if (comma == std::string_view::npos) return false;
    at = comma + 1;
  }
}

bool CardTypeMatches(std::string_view dir, uint32_t card_type) {
  if (dir.empty()) return false;
  auto leading_part_of = [&](const char *name) {
    return name != nullptr && dir.size() <= strlen(name) && strncasecmp(dir.data(), name, dir.size()) == 0;
  };
  const char *name = instcomm_ldpath_get_card_type_str(card_type);
  return leading_part_of(name) || leading_part_of("all");
}

}  // namespace

// A rest is "/a/b/c": at least one component, none empty, "." or "..", so a
// view path never leaves the view root.
bool ConfinedRest(std::string_view rest) {
  if (rest.size() < 2 || rest[0] != '/') return false;
  size_t at = 1;
  while (at <= rest.size()) {
    size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view c = rest.substr(at, end - at);
    if (c.empty() || c == "." || c == "..") return false;
    at = end + 1;
  }
  return true;
}

Status ReadCardInstances(const char *root, CardInstances *out) {
  const std::string name = std::string(root != nullptr ? root : "/") + "/root/card_instances.txt";
  // A short file of one line; a FIFO or device there is refused, not waited on.
  std::string buf;
  const int err = ReadRegularFile(name.c_str(), buf, kInstanceFileMax);
  if (err == ENOENT || err == ENOTDIR) {
    INST_DEBUG(2, "INFO: Could not stat %s instance file, rc=%d (%s)\n\n", name.c_str(), err, strerror(err));
    out->present = false;
    out->list.clear();
    return Status::OK();
  }
  if (err != 0) {
    INST_DEBUG(2, "Could not open instance file, rc=%d (%s)\n\n", err, strerror(err));
    return Status::Errno(err);
  }
  if (buf.empty()) {
    INST_DEBUG(1, "Error reading instance file: read %d instead of %zu bytes\n\n", 0, static_cast<size_t>(1));
    return Status::Failed();
  }
  // Only the closing newline goes; a last byte that is none stays.
  if (buf.back() == '\n') buf.pop_back();
  INST_DEBUG(2, "INFO: buf read is %s\n\n", buf.c_str());
  const size_t blank = buf.find(' ');
  if (blank == std::string::npos) return Status::Failed();
  out->present = true;
  out->list = buf.substr(blank + 1);
  INST_DEBUG(2, "INFO: card_inst read is %s\n\n", out->list.c_str());
  return Status::OK();
}

ViewPlace ViewPathOf(const char *package, const char *path, const char *root, uint32_t domain, uint32_t card_type,
                     const CardInstances &instances, std::string *view) {
  Roots roots;
  if (!DomainRoots(domain, true, &roots)) return ViewPlace::kNoRoots;

  // The rest begins at the '/' that closes the package's directory.
  bool have_rest = false;
  std::string_view rest;
  std::string_view below;
  const std::string_view p(path);
  if (BelowRoot(p, roots.package, &below)) {
    const size_t at = package[0] != '\0' ? below.find(package) : std::string_view::npos;
    if (at != std::string_view::npos) {
      const size_t slash = below.find('/', at);
      if (slash != std::string_view::npos) {
        rest = below.substr(slash);
        have_rest = true;
      }
    }
  }

  std::string_view card_dir;
  if (NewFormat()) {
    std::string_view after;
    if (have_rest && SplitFirst(rest, &card_dir, &after)) {
      rest = after;
    } else {
      have_rest = false;
    }
    INST_DEBUG(1, "Read card instance %s\n\n", instances.list.c_str());
    // An instance file lies directly below the card-type directory and counts
    // only for the instances this card has.
    if (have_rest && rest.substr(0, kInstances.size()) == kInstances) {
      std::string_view inst_name;
      std::string_view inst_rest;
      if (instances.present && SplitFirst(rest.substr(kInstances.size() - 1), &inst_name, &inst_rest) &&
          InInstanceList(instances.list, inst_name)) {
        rest = inst_rest;
        INST_DEBUG(1, "Consider relevant instance file %s for path substr %.*s\n\n", path,
                   static_cast<int>(rest.size()), rest.data());
      } else {
        have_rest = false;
        INST_DEBUG(1, "Skipped irrelvant instance file %s\n\n", path);
      }
    }
  }

  if (!have_rest || !ConfinedRest(rest)) return ViewPlace::kNotInPackage;
  INST_DEBUG(2, "View path (relative) %.*s \n", static_cast<int>(rest.size()), rest.data());
  if (NewFormat() && !CardTypeMatches(card_dir, card_type)) return ViewPlace::kOtherCard;

  *view = root != nullptr ? root : "";
  *view += roots.view;
  *view += rest;
  return UnderPackageRoot(*view, root) ? ViewPlace::kInPackageRoot : ViewPlace::kView;
}

namespace {

// Whether the file at path of package gets a link, at *view; when not, *skip
// is the insert's result: a file outside its package directory, or seen in a
// package root, is passed over with a log line, one of another card silently,
// and a domain without roots fails.
bool ViewOfFile(const char *package, const char *path, const char *root, uint32_t domain, uint32_t card_type,
                const CardInstances &instances, std::string *view, Status *skip) {
  *skip = Status::OK();
  switch (ViewPathOf(package, path, root, domain, card_type, instances, view)) {
    case ViewPlace::kNoRoots:
      *skip = Status::Failed();
      return false;
    case ViewPlace::kNotInPackage:
      instcomm_log("DEBUG INFO: Error! File '%s' is not in package root,  skipping\n", path);
      INST_DEBUG(2, "Error! File '%s' is not in package root,  skipping \n", path);
      return false;
    case ViewPlace::kOtherCard:
      return false;
    case ViewPlace::kInPackageRoot:
      instcomm_log("DEBUG INFO: Error! File '%s' of package %s has its view path '%s' in a package root,  skipping\n",
                   path, package, view->c_str());
      INST_DEBUG(1, "Error! File '%s' has its view path '%s' in a package root,  skipping\n", path, view->c_str());
      return false;
    case ViewPlace::kView:
      break;
  }
  return true;
}

// Room for one more record in the table's array, so that a record in the map
// is always one of the array's.
Status RoomForOneMore(inst_file_table *table) {
  if (table->count < table->capacity) return Status::OK();
  INST_DEBUG(4, "File table is full, re-alloc more space\n");
  const uint32_t grown = table->capacity + 1024;
  auto *files = static_cast<inst_file **>(realloc(table->files, grown * sizeof(inst_file *)));
  if (files == nullptr) {
    INST_DEBUG(1, "Error! Can't re-allocate %u entries for file table\n", grown);
    return Status::NoMemory();
  }
  table->files = files;
  table->capacity = grown;
  return Status::OK();
}

// A record of its own for the file; the digest is cut to the record's field.
Status NewFileRecord(const char *path, const std::string &view, const char *md5, inst_file **out) {
  auto *file = static_cast<inst_file *>(calloc(1, sizeof(inst_file)));
  if (file == nullptr) {
    INST_DEBUG(1, "Error! Can't allocate new file stucture\n");
    return Status::NoMemory();
  }
  file->path = strdup(path);
  file->view_path = strdup(view.c_str());
  if (file->path == nullptr || file->view_path == nullptr) {
    INST_DEBUG(1, file->path == nullptr ? "Error! Can't copy file path, strdup failed\n"
                                        : "Error! Can't copy file view path, strdup failed\n");
    inst_file_delete(&file);
    return Status::NoMemory();
  }
  if (md5 != nullptr) {
    const size_t n = strnlen(md5, sizeof file->md5 - 1);
    memcpy(file->md5, md5, n);
    file->md5[n] = '\0';
  }
  *out = file;
  return Status::OK();
}

// Puts file into the table's map. With the loader's index (which has seen
// every record, so the view path is new) it goes to its bucket's head
// directly; otherwise the map finds a *duplicate of its view path.
Status AddToMap(inst_file_table *table, inst_file *file, ViewIndex *index, bool *duplicate) {
  *duplicate = false;
  if (index != nullptr && table->map != nullptr) {
    const uint32_t bucket = inst_ldpath_file_map_hash(table, file->view_path);
    const Status status = Status::Code(inst_file_list_new(&table->map[bucket], file, table->map[bucket]));
    if (status.ok()) index->insert(file->view_path);
    return status;
  }
  uint8_t found = 0;
  const Status status = Status::Code(inst_ldpath_file_map_insert_file(table, file, &found));
  *duplicate = found != 0;
  return status;
}

}  // namespace

Status InsertFile(const char *package, inst_file_table *table, const char *path, const char *md5, const char *root,
                  uint32_t domain, uint32_t card_type, const CardInstances &instances, ViewIndex *index,
                  std::vector<Shadowed> *shadowed) {
  INST_DEBUG(5, "Entering function %s, ykv_root %s, package %s, file %s, md5 %s \n",
             "inst_ldpath_file_table_insert_file", root != nullptr ? root : "null",
             package != nullptr ? package : "null", path != nullptr ? path : "null", md5 != nullptr ? md5 : "null");
  if (table != nullptr) {
    INST_DEBUG(5, "Current file num %d, table size %d \n", static_cast<int>(table->count),
               static_cast<int>(table->capacity));
  }
  if (table == nullptr || package == nullptr || path == nullptr) {
    INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", "inst_ldpath_file_table_insert_file", __LINE__);
    return Status::Invalid();
  }
  std::string view;
  if (Status skip; !ViewOfFile(package, path, root, domain, card_type, instances, &view, &skip)) return skip;
  if (view.size() >= kPathMax || strlen(path) >= kPathMax) {
    INST_DEBUG(1, "Error! Can't copy file view path, strdup failed\n");
    return Status::Invalid();
  }
  INST_DEBUG(2, "insert_file View path %s, actual path %s \n", view.c_str(), path);

  if (index != nullptr && index->count(view) != 0) {
    INST_DEBUG(5, "Skipping duplicate, a file with this view path already in the table %s\n", path);
    if (shadowed != nullptr) shadowed->push_back({std::move(view), path});
    return Status::OK();
  }
  Status status = RoomForOneMore(table);
  if (!status.ok()) return status;
  inst_file *file = nullptr;
  if (!(status = NewFileRecord(path, view, md5, &file)).ok()) return status;
  bool duplicate = false;
  if (!(status = AddToMap(table, file, index, &duplicate)).ok()) {
    INST_DEBUG(1, "Error! inst_ldpath_file_map_insert_file failed, %lx\n", static_cast<unsigned long>(status.code()));
    inst_file_delete(&file);
    return status;
  }
  if (duplicate) {
    if (shadowed != nullptr) shadowed->push_back({std::move(view), path});
    inst_file_delete(&file);
  } else {
    table->files[table->count++] = file;
  }
  INST_DEBUG(5, "Leaving  function %s, rc = %lx\n", "inst_ldpath_file_table_insert_file", 0ul);
  return Status::OK();
}

}  // namespace inst::ldpath

using inst::Status;
using namespace inst::ldpath;

extern "C" {

uint64_t inst_ldpath_get_view_path(const char *path, const char *prefix, uint32_t domain, char **view_path) {
  const char *const fn = __func__;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (path == nullptr || view_path == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      return Status::Invalid();
    }
    Roots roots;
    if (!DomainRoots(domain, false, &roots)) return Status::Failed();
    std::string_view below;
    std::string_view pkg_dir;
    std::string_view rest;
    bool ok = BelowRoot(path, roots.package, &below) && SplitFirst(below, &pkg_dir, &rest);
    if (ok && NewFormat()) {
      std::string_view card_dir;
      ok = SplitFirst(rest, &card_dir, &rest);
      if (ok && rest.substr(0, kInstances.size()) == kInstances) {
        std::string_view inst_name;
        ok = SplitFirst(rest.substr(kInstances.size() - 1), &inst_name, &rest);
      }
    }
    if (!ok || pkg_dir.empty() || !ConfinedRest(rest)) {
      INST_DEBUG(2, "Error! File '%s' is not in package root\n\n", path);
      return Status::Failed();
    }
    std::string view = prefix != nullptr ? prefix : "";
    view += roots.view;
    view += rest;
    if (UnderPackageRoot(view, prefix)) {
      INST_DEBUG(1, "Error! File '%s' has its view path '%s' in a package root\n", path, view.c_str());
      return Status::Failed();
    }
    if (view.size() >= kPathMax) {
      INST_DEBUG(1, "Error! Can't copy file view path, strdup failed\n");
      return Status::Invalid();
    }
    char *copy = strdup(view.c_str());
    if (copy == nullptr) {
      INST_DEBUG(1, "Error! Can't copy file view path, strdup failed\n");
      return Status::NoMemory();
    }
    INST_DEBUG(5, "View path %s, actual path %s \n", copy, path);
    *view_path = copy;
    return Status::OK();
  });
}

uint64_t read_card_instance_from_file(const char *root, char *list, uint32_t list_size) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    CardInstances got;
    const Status status = ReadCardInstances(root, &got);
    if (!status.ok() || !got.present) return status;
    if (list == nullptr || list_size == 0) return Status::Invalid();
    // Always terminated: a list that does not fit is refused, not cut.
    if (got.list.size() >= list_size) return Status::Invalid();
    memcpy(list, got.list.c_str(), got.list.size() + 1);
    return Status::OK();
  });
}

uint64_t inst_ldpath_file_table_insert_file(const char *package, inst_file_table *table, const char *path,
                                            const char *md5, const char *root, uint32_t domain, uint32_t card_type) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    CardInstances instances;
    if (NewFormat() && table != nullptr && package != nullptr && path != nullptr) {
      const Status status = ReadCardInstances(root, &instances);
      if (!status.ok()) {
        instcomm_log("DEBUG INFO: Issue reading card instance from instance file\n");
        INST_DEBUG(2, "Issue reading card instance from instance file\n\n");
        return status;
      }
    }
    return InsertFile(package, table, path, md5, root, domain, card_type, instances);
  });
}

}  // extern "C"
