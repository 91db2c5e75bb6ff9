// The running processes of the package area, and those a load-path change
// impacts: processes whose executable or package library was changed or
// removed, and changed executables that no process runs.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_markers.h"

using inst::Status;
using namespace inst::ldpath;

namespace {

constexpr uint32_t kProcChunk = 512;
constexpr uint32_t kLibChunk = 128;
constexpr uint32_t kNotRunningChunk = 50;
constexpr const char kMarkerImpacted[] = "/tmp/err_msg_UT_stub_impacted_proc_calc";

// A path of the package area: "/opt/vexil" as a whole component.
bool InPackageArea(std::string_view path) {
  constexpr std::string_view kArea = "/opt/vexil";
  return path.substr(0, kArea.size()) == kArea && (path.size() == kArea.size() || path[kArea.size()] == '/');
}

std::string_view FileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsExecutable(std::string_view v) {
  return v.find("/bin") != std::string_view::npos || v.find("/sbin") != std::string_view::npos;
}

bool IsLibrary(std::string_view v) {
  return !IsExecutable(v) && v.find("/lib") != std::string_view::npos &&
         (v.find(".so") != std::string_view::npos || v.find(".zip") != std::string_view::npos);
}

// Under the package root of the domain (a whole component).
bool UnderPackageRoot(std::string_view path, uint32_t domain) {
  Roots roots;
  if (!DomainRoots(domain, false, &roots) || roots.package == nullptr) return false;
  std::string_view root(roots.package);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// The scan's records, freed unless handed over.
struct ProcList {
  inst_proc_info *list = nullptr;
  uint32_t count = 0;
  ~ProcList() { install_free_inst_proc_info_list(&list, count); }
};

struct ImpactedList {
  inst_impacted_proc *list = nullptr;
  uint32_t count = 0;
  ~ImpactedList() { instcomm_ldpath_free_impacted_proc_list(&list, count); }
};

constexpr std::string_view kDeleted = " (deleted)";

// The file a line of a process's maps names: the rest of the line after its
// fifth field (address range, permissions, offset, device, inode) and the
// blanks that pad it, blanks inside kept. The kernel writes a newline in a
// path as "\012" and a replaced or removed file as its path and " (deleted)";
// both are read as the path they stand for, and *suffixed tells that the
// suffix was cut (a file's own name may end so too). Empty for a mapping of
// no file.
std::string MappedPath(std::string_view line, bool *suffixed) {
  *suffixed = false;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t at = 0;
  for (int field = 0; field < 5; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    at = line.find(' ', at);
    if (at == std::string_view::npos) return {};
  }
  at = line.find_first_not_of(' ', at);
  if (at == std::string_view::npos) return {};
  std::string_view raw = line.substr(at);
  if (raw.size() > kDeleted.size() && raw.substr(raw.size() - kDeleted.size()) == kDeleted) {
    raw.remove_suffix(kDeleted.size());
    *suffixed = true;
  }
  constexpr std::string_view kNewline = "\\012";
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.substr(i, kNewline.size()) == kNewline) {
      path += '\n';
      i += kNewline.size() - 1;
    } else {
      path += raw[i];
    }
  }
  return path;
}

// The package libraries a process maps, each once, in the order of their
// first line; with suffixed, for each whether a line named it with
// " (deleted)" after it. False when out of memory.
bool MappedLibraries(FILE *maps, char ***libs, uint32_t *count, std::vector<bool> *suffixed) {
  uint32_t cap = kLibChunk;
  *libs = static_cast<char **>(calloc(cap, sizeof(char *)));
  *count = 0;
  if (*libs == nullptr) {
    INST_DEBUG(1, "Error! Can't allocate %u entries for library list \n", kLibChunk);
    return false;
  }
  char *line = nullptr;
  size_t line_cap = 0;
  struct LineFree {
    char *&p;
    ~LineFree() { free(p); }
  } line_free{line};
  ssize_t len;
  while ((errno = 0, len = getline(&line, &line_cap, maps)) > 0) {
    bool cut = false;
    const std::string path = MappedPath(std::string_view(line, static_cast<size_t>(len)), &cut);
    const std::string_view p(path);
    if (!InPackageArea(p) || (p.find(".so") == std::string_view::npos && p.find(".zip") == std::string_view::npos)) {
      continue;
    }
    uint32_t seen = 0;
    while (seen < *count && p != (*libs)[seen]) ++seen;
    if (seen < *count) {
      if (suffixed != nullptr && cut) (*suffixed)[seen] = true;
      continue;
    }
    if (suffixed != nullptr) suffixed->push_back(cut);
    if (((*libs)[*count] = strdup(path.c_str())) == nullptr) {
      INST_DEBUG(1, "Error! Can't copy lib name, strdup failed\n");
      return false;
    }
    if (++*count == cap) {
      INST_DEBUG(4, "List is full, re-alloc more space\n");
      auto *grown = static_cast<char **>(realloc(*libs, (cap + kLibChunk) * sizeof(char *)));
      if (grown == nullptr) {
        INST_DEBUG(1, "Error! Can't re-allocate %u entries for library list\n", cap + kLibChunk);
        return false;
      }
      *libs = grown;
      cap += kLibChunk;
    }
  }
  // A line that could not be held is out of memory, not the end of the list.
  return errno != ENOMEM;
}

// The scan of parse_running_proc_libs; with suffixed, for each listed process
// and each of its libraries, whether the kernel named it with " (deleted)"
// after it.
uint64_t ScanRunning(inst_proc_info **out, uint32_t *out_count, char **err, std::vector<std::vector<bool>> *suffixed) {
  const char *fn = "parse_running_proc_libs";
  INST_DEBUG(2, "Entering function %s\n", fn);
  uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (out == nullptr || out_count == nullptr) return Status::Invalid();
    ProcList procs;
    uint32_t cap = kProcChunk;
    procs.list = static_cast<inst_proc_info *>(calloc(cap, sizeof(inst_proc_info)));
    auto no_memory = [&]() {
      inst_errmsg_add_error(err, "Failed to allocate memory\n");
      return Status::NoMemory();
    };
    if (procs.list == nullptr) {
      INST_DEBUG(1, "Error! Can't allocate %u entries forlibrary list \n", kProcChunk);
      return no_memory();
    }
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
      INST_DEBUG(1, "Error! unable to opendir /proc  errno = %d\n\n", errno);
      *out = nullptr;
      *out_count = 0;
      return Status::OK();
    }
    struct DirCloser {
      DIR *d;
      ~DirCloser() { closedir(d); }
    } closer{dir};
    while (const dirent *e = readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char exe[2048] = {};
      const std::string base = std::string("/proc/") + e->d_name;
      const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0) continue;
      std::string target(exe, static_cast<size_t>(n));
      if (!InPackageArea(target)) continue;
      if (target.size() > kDeleted.size() &&
          std::string_view(target).substr(target.size() - kDeleted.size()) == kDeleted) {
        target.resize(target.size() - kDeleted.size());
      }
      FILE *maps = fopen((base + "/maps").c_str(), "re");
      if (maps == nullptr) continue;
      inst_proc_info &p = procs.list[procs.count];
      p.pid = static_cast<uint32_t>(strtoul(e->d_name, nullptr, 10));
      p.exe_path = strdup(target.c_str());
      p.name = strdup(std::string(FileName(target)).c_str());
      // Counted now, so whatever was made for it is freed with the list.
      ++procs.count;
      if (p.exe_path == nullptr) {
        fclose(maps);
        INST_DEBUG(1, "Error! Can't copy proc file path strdup failed\n");
        return no_memory();
      }
      if (p.name == nullptr) {
        fclose(maps);
        INST_DEBUG(1, "Error! Can't copy proc name, strdup failed\n");
        return no_memory();
      }
      std::vector<bool> *cut = nullptr;
      if (suffixed != nullptr) cut = &suffixed->emplace_back();
      const bool ok = MappedLibraries(maps, &p.libs, &p.lib_count, cut);
      fclose(maps);
      if (!ok) return no_memory();
      p.lib_tags = static_cast<int32_t *>(calloc(p.lib_count > 0 ? p.lib_count : 1, sizeof(int32_t)));
      if (p.lib_tags == nullptr) {
        INST_DEBUG(1, "Error! Can't alloc lib_tag impacted, calloc failed\n");
        return no_memory();
      }
      if (procs.count == cap) {
        INST_DEBUG(5, "List is full, re-alloc more space\n");
        auto *grown = static_cast<inst_proc_info *>(realloc(procs.list, (cap + kProcChunk) * sizeof(inst_proc_info)));
        if (grown == nullptr) {
          INST_DEBUG(1, "Error! Can't re-allocate %u entries for library list\n", cap + kProcChunk);
          return no_memory();
        }
        memset(grown + cap, 0, kProcChunk * sizeof(inst_proc_info));
        procs.list = grown;
        cap += kProcChunk;
      }
    }
    *out = procs.list;
    *out_count = procs.count;
    procs.list = nullptr;
    procs.count = 0;
    return Status::OK();
  });
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

}  // namespace

// The processes that run an executable of the package area, with the package
// libraries each maps (the library's own). No process, when /proc cannot be
// read.
extern "C" __attribute__((visibility("hidden"))) uint64_t parse_running_proc_libs(inst_proc_info **out,
                                                                                  uint32_t *out_count, char **err) {
  return ScanRunning(out, out_count, err, nullptr);
}

extern "C" {

void install_free_inst_proc_info_list(inst_proc_info **list, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (list == nullptr) return;
  if (*list != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      inst_proc_info &p = (*list)[i];
      free(p.name);
      free(p.exe_path);
      if (p.libs != nullptr) {
        for (uint32_t j = 0; j < p.lib_count; ++j) free(p.libs[j]);
      }
      free(p.libs);
      free(p.lib_tags);
    }
  }
  free(*list);
  *list = nullptr;
}

void instcomm_ldpath_free_impacted_proc_list(inst_impacted_proc **list, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (list == nullptr || *list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    inst_impacted_proc &p = (*list)[i];
    free(p.name);
    free(p.view_path);
    if (p.libs != nullptr) {
      for (uint32_t j = 0; j < p.lib_count; ++j) free(p.libs[j]);
    }
    free(p.libs);
    free(p.lib_tags);
  }
  free(*list);
  *list = nullptr;
}

uint64_t instcomm_ldpath_get_impacted_procs2(inst_file_diff *diffs, uint32_t count, uint32_t domain,
                                             inst_impacted_proc **list, uint32_t *list_count, char **err) {
  const char *const fn = __func__;
  INST_DEBUG(2, "Entering function %s\n", fn);
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (list == nullptr || list_count == nullptr || (count > 0 && diffs == nullptr)) return Status::Invalid();
    ProcList procs;
    // A library the kernel named with " (deleted)" after it is either that
    // file replaced or removed, or a file whose own name ends so: a change to
    // either impacts the process.
    std::vector<std::vector<bool>> suffixed;
    const Status st = Status::Code(ScanRunning(&procs.list, &procs.count, &text, &suffixed));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! failed to get running procs info\n");
      inst_errmsg_add_error(&text, "Failed to get running processes information\n");
      return st;
    }
    // A process outside the domain's package root is not this change's: it
    // is not impacted, and its libraries count for nothing.
    std::vector<std::string> views(procs.count);
    std::vector<bool> ours(procs.count, false);
    for (uint32_t i = 0; i < procs.count; ++i) {
      char *view = nullptr;
      if (UnderPackageRoot(procs.list[i].exe_path, domain) &&
          inst_ldpath_get_view_path(procs.list[i].exe_path, nullptr, domain, &view) == 0 && view != nullptr) {
        views[i] = view;
        ours[i] = true;
      }
      free(view);
    }
    // The changed libraries named as the change names them.
    std::vector<std::vector<bool>> named_suffixed(procs.count);
    for (uint32_t i = 0; i < procs.count; ++i) named_suffixed[i].assign(procs.list[i].lib_count, false);
    uint32_t impacted = 0;
    auto mark = [&](inst_proc_info &p) {
      if (p.impacted == 0) {
        p.impacted = 1;
        ++impacted;
      }
    };
    for (uint32_t d = 0; d < count; ++d) {
      const inst_file_diff &diff = diffs[d];
      if (diff.view_path == nullptr || (diff.tag != INST_FILE_DIFF_CHANGED && diff.tag != INST_FILE_DIFF_REMOVED)) {
        continue;
      }
      const std::string_view v(diff.view_path);
      const std::string_view file = FileName(v);
      if (IsExecutable(v)) {
        // Every process that runs it keeps running the old code.
        for (uint32_t i = 0; i < procs.count; ++i) {
          inst_proc_info &p = procs.list[i];
          if (!ours[i] || file != p.name) continue;
          mark(p);
          INST_DEBUG(4, "process %s impacted by changed executable\n", p.name);
          p.exe_tag = diff.tag;
        }
      } else if (IsLibrary(v)) {
        for (uint32_t i = 0; i < procs.count; ++i) {
          inst_proc_info &p = procs.list[i];
          if (!ours[i]) continue;
          for (uint32_t j = 0; j < p.lib_count; ++j) {
            const std::string_view name = FileName(p.libs[j]);
            const bool as_written = suffixed[i][j] && file.size() == name.size() + kDeleted.size() &&
                                    file.substr(0, name.size()) == name && file.substr(name.size()) == kDeleted;
            if ((name != file && !as_written) || !UnderPackageRoot(p.libs[j], domain)) continue;
            mark(p);
            INST_DEBUG(4, "process %s impacted by changed library %s\n", p.exe_path, std::string(file).c_str());
            if (p.lib_tags[j] == 0) {
              p.lib_tags[j] = static_cast<int32_t>(diff.tag);
              ++p.impacted_lib_count;
              named_suffixed[i][j] = name != file;
            }
            break;
          }
        }
      }
    }
    // Changed executables that nothing runs.
    std::vector<const inst_file_diff *> not_running;
    try {
      not_running.reserve(kNotRunningChunk);
    } catch (const std::bad_alloc &) {
      INST_DEBUG(1, "Error! Can't allocate %u entries fornon_running_proc\n", kNotRunningChunk);
      inst_errmsg_add_error(&text, "Failed to allocate memory\n");
      return Status::NoMemory();
    }
    for (uint32_t d = 0; d < count; ++d) {
      const inst_file_diff &diff = diffs[d];
      if (diff.view_path == nullptr || diff.tag != INST_FILE_DIFF_CHANGED || !IsExecutable(diff.view_path)) continue;
      const std::string_view file = FileName(diff.view_path);
      bool running = false;
      for (uint32_t i = 0; i < procs.count && !running; ++i) running = file == procs.list[i].name;
      if (running) continue;
      INST_DEBUG(4, "Found %s non-running process\n", std::string(file).c_str());
      not_running.push_back(&diff);
    }
    INST_DEBUG(4, "%d impacted processes: \n", static_cast<int>(impacted));
    ImpactedList result;
    const size_t total = static_cast<size_t>(impacted) + not_running.size();
    result.list = static_cast<inst_impacted_proc *>(calloc(total > 0 ? total : 1, sizeof(inst_impacted_proc)));
    // what: the debug line, or nullptr when it was echoed with its count.
    auto no_memory = [&](const char *what) {
      if (what != nullptr) INST_DEBUG(1, "%s", what);
      inst_errmsg_add_error(&text, "Failed to allocate memory\n");
      return Status::NoMemory();
    };
    if (result.list == nullptr) return no_memory("Error! Can't allocate impacted process list\n");
    for (uint32_t i = 0; i < procs.count; ++i) {
      const inst_proc_info &p = procs.list[i];
      if (p.impacted == 0) continue;
      inst_impacted_proc &r = result.list[result.count++];
      r.pid = p.pid;
      if ((r.name = strdup(p.name)) == nullptr) return no_memory("Error! Can't proc name, strdup failed\n");
      r.tag = p.exe_tag != 0 && p.exe_tag != 1 ? p.exe_tag : 5;
      if ((r.view_path = strdup(views[i].c_str())) == nullptr)
        return no_memory("Error! Can't proc name, strdup failed\n");
      if (TakeRootMarker(kMarkerImpacted)) {
        INST_DEBUG(1, "Error! Can't get view path\n");
        inst_errmsg_add_error(&text, "Failed to get view path for impacted process list calculation\n");
        return Status::Failed();
      }
      if (p.impacted_lib_count == 0) continue;
      r.libs = static_cast<char **>(calloc(p.impacted_lib_count, sizeof(char *)));
      if (r.libs == nullptr) {
        INST_DEBUG(1, "Error! Can't allocate %u entries for library list \n", p.impacted_lib_count);
        return no_memory(nullptr);
      }
      r.lib_tags = static_cast<int32_t *>(calloc(p.impacted_lib_count, sizeof(int32_t)));
      if (r.lib_tags == nullptr) {
        INST_DEBUG(1, "Error! Can't allocate %u entries for library tag list \n", p.impacted_lib_count);
        return no_memory(nullptr);
      }
      for (uint32_t j = 0; j < p.lib_count && r.lib_count < p.impacted_lib_count; ++j) {
        if (p.lib_tags[j] == 0) continue;
        std::string name(FileName(p.libs[j]));
        if (named_suffixed[i][j]) name += kDeleted;
        if ((r.libs[r.lib_count] = strdup(name.c_str())) == nullptr) {
          return no_memory("Error! Can't lib name, strdup failed\n");
        }
        r.lib_tags[r.lib_count++] = p.lib_tags[j];
      }
    }
    for (const inst_file_diff *diff : not_running) {
      inst_impacted_proc &r = result.list[result.count++];
      r.tag = diff->tag;
      if ((r.name = strdup(std::string(FileName(diff->view_path)).c_str())) == nullptr ||
          (r.view_path = strdup(diff->view_path)) == nullptr) {
        return no_memory("Error! Can't proc name, strdup failed\n");
      }
    }
    *list = result.list;
    *list_count = result.count;
    result.list = nullptr;
    result.count = 0;
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t instcomm_ldpath_get_impacted_procs(inst_file_diff *diffs, uint32_t count, inst_impacted_proc **list,
                                            uint32_t *list_count) {
  const inst::ExportedCall exported;
  char *err = nullptr;
  const uint64_t st = instcomm_ldpath_get_impacted_procs2(diffs, count, 3, list, list_count, &err);
  free(err);
  return st;
}

}  // extern "C"
