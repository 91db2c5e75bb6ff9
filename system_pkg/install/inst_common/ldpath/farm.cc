// The symbolic links of a domain's view, made beneath the view root: every
// directory on the way is opened without following links, and only a link is
// ever replaced (in one step), so nothing outside the view root is touched and
// no file that is not a link is lost.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "base/unique_fd.h"

namespace inst::ldpath {
namespace {

// Opens (making it when missing and create is set) directory `name` in dir. A
// link standing there is replaced by a directory when create is set, never
// followed; another file is ENOTDIR.
int OpenDirBeneath(int dir, const std::string &name, bool create, UniqueFd *out) {
  // A NUL inside would make the name the system sees another ("..\0" is "..").
  if (name.empty() || name == "." || name == ".." || strlen(name.c_str()) != name.size()) return EINVAL;
  for (int attempt = 0; attempt < 3; ++attempt) {
    out->reset(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out->valid()) return 0;
    const int err = errno;
    if (!create) return err;
    if (err == ENOENT) {
      if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      continue;
    }
    if (err != ELOOP && err != ENOTDIR) return err;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return ENOTDIR;
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
  return ELOOP;
}

}  // namespace

// The open directories from the view root down to the current one, so links
// in one directory cost no path walk.
class DirChain {
 public:
  explicit DirChain(UniqueFd base) { fds_.push_back(std::move(base)); }

  // Descriptor of the directory rel (components joined by '/', "" for the
  // view root), or -1 with *err set. Without create a missing directory or a
  // link on the way is an error, and nothing is made.
  int Enter(std::string_view rel, bool create, int *err) {
    // Links come a directory at a time: the same directory again costs nothing.
    if (last_valid_ && rel == last_) return fds_.back().get();
    last_valid_ = false;
    std::vector<std::string_view> parts;
    for (size_t at = 0; at < rel.size();) {
      size_t end = rel.find('/', at);
      if (end == std::string_view::npos) end = rel.size();
      parts.push_back(rel.substr(at, end - at));
      at = end + 1;
    }
    size_t same = 0;
    while (same < parts.size() && same < names_.size() && names_[same] == parts[same]) ++same;
    names_.resize(same);
    fds_.resize(same + 1);
    for (size_t i = same; i < parts.size(); ++i) {
      UniqueFd fd;
      *err = OpenDirBeneath(fds_.back().get(), std::string(parts[i]), create, &fd);
      if (*err != 0) return -1;
      fds_.push_back(std::move(fd));
      names_.emplace_back(parts[i]);
    }
    last_.assign(rel);
    last_valid_ = true;
    return fds_.back().get();
  }

 private:
  std::vector<UniqueFd> fds_;
  std::vector<std::string> names_;
  std::string last_;
  bool last_valid_ = false;
};

namespace {

// Makes leaf in dir a link to target. A link that already points there stays
// as it is; another link is replaced in one rename. *kept is set when a file
// that is no link stands there: it is not the farm's to replace. Where a link
// is likely there already (a change re-points links of a built view), looking
// first saves the failed create.
int LinkOne(int dir, const std::string &leaf, const char *target, bool likely_there, bool *kept) {
  *kept = false;
  const size_t want = strlen(target);
  std::string now;
  bool looked = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!likely_there || looked) {
      if (symlinkat(target, dir, leaf.c_str()) == 0) return 0;
      if (errno != EEXIST) return errno;
    }
    // Something is there: the same link, another link, or no link at all.
    now.resize(want + 1);
    const ssize_t n = readlinkat(dir, leaf.c_str(), now.data(), now.size());
    if (n >= 0) {
      if (static_cast<size_t>(n) == want && memcmp(now.data(), target, want) == 0) return 0;
      break;
    }
    if (errno == ENOENT && !looked) {
      looked = true;
      continue;
    }
    if (errno != EINVAL) return errno;
    struct stat st;
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EEXIST;
    *kept = true;
    return 0;
  }
  const std::string tmp = ".ldpath_new_" + std::to_string(getpid());
  if (symlinkat(target, dir, tmp.c_str()) != 0) {
    // One left by a run that died here.
    if (errno != EEXIST || unlinkat(dir, tmp.c_str(), 0) != 0 || symlinkat(target, dir, tmp.c_str()) != 0) return errno;
  }
  // A file put there since the look above is kept too: the rename would
  // replace it.
  struct stat st;
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
    (void)unlinkat(dir, tmp.c_str(), 0);
    if (S_ISDIR(st.st_mode)) return EEXIST;
    *kept = true;
    return 0;
  }
  if (renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    const int err = errno;
    (void)unlinkat(dir, tmp.c_str(), 0);
    return err;
  }
  return 0;
}

// Makes the view root and the directories above it when missing; the part
// above the view root is the machine's set-up, so links there are followed.
// The view root itself must be a directory, not a link to one: what is made
// below it would land wherever the link points.
int OpenViewRoot(const std::string &base, UniqueFd *out) {
  for (size_t at = base.find('/', 1); at != std::string::npos; at = base.find('/', at + 1)) {
    if (mkdir(base.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  if (mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  out->reset(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out->valid()) return 0;
  const int err = errno;
  struct stat st;
  return lstat(base.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : err;
}

}  // namespace

ViewLinker::ViewLinker(std::string base) : base_(std::move(base)) {
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
}

ViewLinker::~ViewLinker() = default;

int ViewLinker::Open(bool create) {
  if (chain_) return 0;
  if (open_error_ != 0 && create) return open_error_;
  UniqueFd fd;
  int e = 0;
  if (create) {
    e = OpenViewRoot(base_, &fd);
    if (e == ELOOP) {
      instcomm_log("DEBUG INFO: Error! View root '%s' is a link, no links made below it\n", base_.c_str());
      INST_DEBUG(1, "Error! View root '%s' is a link, no links made below it\n", base_.c_str());
    }
    open_error_ = e;
  } else {
    fd.reset(open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
  }
  if (e != 0) return e;
  chain_ = std::make_unique<DirChain>(std::move(fd));
  return 0;
}

int ViewLinker::Split(std::string_view view_path, std::string_view *dir, std::string *leaf) const {
  // Every view path is the view root, '/', then the rest; the system reads
  // each name only up to a NUL.
  if (view_path.find('\0') != std::string_view::npos || view_path.size() <= base_.size() + 1 ||
      view_path.substr(0, base_.size()) != base_ || (base_ != "/" && view_path[base_.size()] != '/')) {
    return EINVAL;
  }
  const std::string_view rel = view_path.substr(base_ == "/" ? 1 : base_.size() + 1);
  const size_t slash = rel.rfind('/');
  *dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  leaf->assign(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (leaf->empty() || *leaf == "." || *leaf == "..") return EINVAL;
  return 0;
}

int ViewLinker::Link(std::string_view view_path, const char *target, bool *kept, bool likely_there) {
  *kept = false;
  std::string_view dir;
  std::string leaf;
  int e = Split(view_path, &dir, &leaf);
  if (e != 0) return e;
  if ((e = Open(true)) != 0) return e;
  const int fd = chain_->Enter(dir, true, &e);
  if (fd < 0) return e;
  return LinkOne(fd, leaf, target, likely_there, kept);
}

int ViewLinker::MakeDirs(std::string_view dir) {
  int e = Open(true);
  if (e != 0) return e;
  return chain_->Enter(dir, true, &e) < 0 ? e : 0;
}

int ViewLinker::Read(std::string_view view_path, std::string *target) {
  std::string_view dir;
  std::string leaf;
  int e = Split(view_path, &dir, &leaf);
  if (e != 0) return e;
  if ((e = Open(false)) != 0) return e;
  const int fd = chain_->Enter(dir, false, &e);
  if (fd < 0) return e;
  target->resize(256);
  while (true) {
    const ssize_t n = readlinkat(fd, leaf.c_str(), target->data(), target->size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < target->size()) {
      target->resize(static_cast<size_t>(n));
      return 0;
    }
    target->resize(target->size() * 2);
  }
}

int ViewLinker::Remove(std::string_view view_path, bool *kept) {
  *kept = false;
  std::string_view dir;
  std::string leaf;
  int e = Split(view_path, &dir, &leaf);
  if (e != 0) return e;
  // Nothing is made to remove a link: a view root or directory that is not
  // there holds no link.
  if (Open(false) != 0) return 0;
  const int fd = chain_->Enter(dir, false, &e);
  if (fd < 0) return 0;
  struct stat st;
  if (fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return 0;
  if (!S_ISLNK(st.st_mode)) {
    *kept = true;
    return 0;
  }
  if (unlinkat(fd, leaf.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

int RelinkViewPath(ViewLinker *linker, int index, std::string_view view_path, const char *target) {
  bool kept = false;
  int e = 0;
  const int n = static_cast<int>(view_path.size());
  if (target != nullptr) {
    INST_DEBUG(4, "%d creating symlink from %.*s to %s\n", index, n, view_path.data(), target);
    e = linker->Link(view_path, target, &kept, true);
    if (e != 0) {
      INST_DEBUG(1, "Error! failed to create symlink\n");
      return e;
    }
  } else {
    INST_DEBUG(4, "%d deleting symlink %.*s\n", index, n, view_path.data());
    // A link that cannot go is left; the walk goes on, as a removal does.
    (void)linker->Remove(view_path, &kept);
  }
  if (kept) NoteKeptFile(view_path);
  return 0;
}

void NoteKeptFile(std::string_view view_path) {
  const std::string v(view_path);
  instcomm_log("DEBUG INFO: File '%s' is not a link, kept as it is\n", v.c_str());
  INST_DEBUG(1, "File '%s' is not a link, kept as it is\n", v.c_str());
}

bool ViewBaseOf(const char *root, uint32_t domain, std::string *base) {
  Roots roots;
  if (!DomainRoots(domain, true, &roots)) return false;
  *base = std::string(root != nullptr ? root : "") + roots.view;
  return true;
}

std::string ViewBaseOfPath(std::string_view view_path) {
  size_t best_at = std::string_view::npos, best_len = 0;
  for (const char *v : {g_install_view_tessarin_root, g_install_view_ykv_root, g_install_view_zeb_root}) {
    if (v == nullptr) continue;
    std::string_view root(v);
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root == "/") continue;
    for (size_t at = view_path.find(root); at != std::string_view::npos; at = view_path.find(root, at + 1)) {
      if (at + root.size() >= view_path.size() || view_path[at + root.size()] != '/') continue;
      if (at < best_at || (at == best_at && root.size() > best_len)) {
        best_at = at;
        best_len = root.size();
      }
      break;
    }
  }
  if (best_at != std::string_view::npos) return std::string(view_path.substr(0, best_at + best_len));
  const size_t slash = view_path.rfind('/');
  return slash == std::string_view::npos || slash == 0 ? std::string("/") : std::string(view_path.substr(0, slash));
}

namespace {

// Tables of fewer links are made on the calling thread alone.
constexpr uint32_t kParallelMin = 4096;
constexpr unsigned kMaxWorkers = 8;

// The links of a table grouped by directory: every directory is made first,
// in the order the table meets it, then the groups are linked on several
// threads, each group on one thread in table order. So a directory's links
// (and the temporary name a re-pointed link uses there) have one thread, and
// a view path listed twice ends as the sequential walk leaves it.
class ParallelApply {
 public:
  ParallelApply(const inst_file_table *table, const std::string &base) : table_(table), base_(base) {}

  // False when the table does not suit (a view path that is also a directory
  // of another link, or a view path outside the view root): the caller walks
  // it on one thread instead.
  bool Plan(const ViewLinker &linker) {
    std::unordered_map<std::string_view, uint32_t> group_of;
    std::string leaf;
    for (uint32_t i = 0; i < table_->count; ++i) {
      std::string_view dir;
      if (linker.Split(table_->files[i]->view_path, &dir, &leaf) != 0) return false;
      const auto [at, added] = group_of.try_emplace(dir, static_cast<uint32_t>(groups_.size()));
      if (added) groups_.push_back({dir, {}});
      groups_[at->second].records.push_back(i);
    }
    // Every directory on the way to a link: no link may stand in for one.
    std::unordered_set<std::string_view> dirs;
    for (const Group &g : groups_) {
      for (size_t at = g.dir.size(); at != 0 && at != std::string_view::npos; at = g.dir.rfind('/', at - 1)) {
        if (!dirs.insert(g.dir.substr(0, at)).second) break;
      }
    }
    const size_t rel_at = linker.base() == "/" ? 1 : linker.base().size() + 1;
    for (uint32_t i = 0; i < table_->count; ++i) {
      if (dirs.count(std::string_view(table_->files[i]->view_path).substr(rel_at)) != 0) return false;
    }
    return true;
  }

  // 0, or the errno of the first record (in table order) that failed, with
  // *failed its index. The kept files before it are in *kept, in order.
  int Run(ViewLinker *linker, uint32_t *failed, std::vector<uint32_t> *kept) {
    // Directories first, on this thread: a link on the way is replaced once.
    for (size_t g = 0; g < groups_.size(); ++g) {
      const int e = linker->MakeDirs(groups_[g].dir);
      if (e != 0) {
        Fail(groups_[g].records.front(), e);
        break;
      }
    }
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned wanted = static_cast<unsigned>(std::min<size_t>({kMaxWorkers, hw, groups_.size()}));
    std::vector<std::thread> extra;
    for (unsigned t = 1; t < wanted; ++t) {
      try {
        extra.emplace_back([this] { Work(); });
      } catch (const std::system_error &) {
        break;  // fewer threads, the same work
      }
    }
    Work();
    for (std::thread &t : extra) t.join();
    if (thrown_) std::rethrow_exception(thrown_);
    std::sort(kept_.begin(), kept_.end());
    const uint32_t stop = first_failed_.load();
    for (uint32_t i : kept_) {
      if (i < stop) kept->push_back(i);
    }
    *failed = stop;
    return stop == kNone ? 0 : error_;
  }

 private:
  static constexpr uint32_t kNone = ~uint32_t{0};
  struct Group {
    std::string_view dir;
    std::vector<uint32_t> records;
  };

  void Fail(uint32_t index, int error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index < first_failed_.load()) {
      first_failed_.store(index);
      error_ = error;
    }
  }

  void Work() {
    try {
      ViewLinker linker(base_);
      std::vector<uint32_t> kept;
      for (size_t g = next_.fetch_add(1); g < groups_.size(); g = next_.fetch_add(1)) {
        for (uint32_t i : groups_[g].records) {
          // Past the first failure the sequential walk would have stopped.
          if (i >= first_failed_.load(std::memory_order_relaxed)) break;
          const inst_file *f = table_->files[i];
          bool was_kept = false;
          const int e = linker.Link(f->view_path, f->path, &was_kept);
          if (e != 0) {
            Fail(i, e);
            break;
          }
          if (was_kept) kept.push_back(i);
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      kept_.insert(kept_.end(), kept.begin(), kept.end());
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!thrown_) thrown_ = std::current_exception();
      first_failed_.store(0);
    }
  }

  const inst_file_table *table_;
  const std::string &base_;
  std::vector<Group> groups_;
  std::atomic<size_t> next_{0};
  std::atomic<uint32_t> first_failed_{kNone};
  std::mutex mu_;
  int error_ = 0;
  std::vector<uint32_t> kept_;
  std::exception_ptr thrown_;
};

}  // namespace

Status ApplyTable(const inst_file_table *table, const char *root, uint32_t domain, char **err) {
  std::string base;
  if (table == nullptr || !ViewBaseOf(root, domain, &base)) return Status::Failed();
  auto fail = [&](const char *view, const char *target, int error) {
    INST_DEBUG(1, "Error! failed to create symlink");
    inst_errmsg_add_error(err, "Failed to create symlink %s -> %s", view, target);
    return Status::Errno(error);
  };
  ViewLinker linker(base);
  if (const int e = linker.Open(true); e != 0) return fail(linker.base().c_str(), "", e);
  // The per-link trace keeps its order on one thread.
  if (table->count >= kParallelMin && g_inst_common_debug_verbosity_level < 4) {
    ParallelApply apply(table, linker.base());
    if (apply.Plan(linker)) {
      uint32_t failed = 0;
      std::vector<uint32_t> kept;
      const int e = apply.Run(&linker, &failed, &kept);
      for (uint32_t i : kept) NoteKeptFile(table->files[i]->view_path);
      if (e != 0) return fail(table->files[failed]->view_path, table->files[failed]->path, e);
      return Status::OK();
    }
  }
  for (uint32_t i = 0; i < table->count; ++i) {
    const inst_file *f = table->files[i];
    INST_DEBUG(4, "%d creating symlink from %s to %s", static_cast<int>(i), f->view_path, f->path);
    bool kept = false;
    if (const int e = linker.Link(f->view_path, f->path, &kept); e != 0) return fail(f->view_path, f->path, e);
    if (kept) NoteKeptFile(f->view_path);
  }
  return Status::OK();
}

}  // namespace inst::ldpath
