// A private work directory of one operation: made with mkdtemp and removed,
// with all it holds, on every way out of its owner's scope (an exception
// included) unless released. Removal never follows a link and never reaches
// into a mount: a directory with a mount at it or below it is left in place.
#ifndef INST_BASE_WORK_DIR_H
#define INST_BASE_WORK_DIR_H

#include <functional>
#include <string>
#include <string_view>

namespace inst {

class WorkDir {
 public:
  // Told of a directory that could not be removed: EBUSY when a mount holds
  // it, else the errno of what failed.
  using RemoveReport = std::function<void(const std::string &path, int err)>;

  WorkDir() = default;
  explicit WorkDir(RemoveReport report) : report_(std::move(report)) {}
  ~WorkDir();
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;

  // mkdtemp on templ ("...XXXXXX"). 0, or mkdtemp's errno (errno is set too).
  int Make(std::string templ);
  // Takes over a directory made elsewhere.
  void Adopt(std::string path) { path_ = std::move(path); }

  const std::string &path() const { return path_; }
  bool made() const { return !path_.empty(); }
  // path()/name.
  std::string File(std::string_view name) const;

  // Keeps the directory; its path for the caller.
  std::string Release();
  // Removes it now (the report is told of a failure). 0, or the errno (set
  // too); the directory is no longer held either way.
  int Remove();

 private:
  std::string path_;
  RemoveReport report_;
};

}  // namespace inst

#endif
