// Package files named from outside, as arguments rpm reads literally.
//
// rpm expands macros ("%(cmd)", "%{lua:...}") and glob patterns ('*', '?',
// '[', '{', a leading '~') in every package-file argument of -i, -U, -qp and
// the like, so a file named "%(touch x).rpm" runs a command and "a[1].rpm"
// stands for "a1.rpm". Names of installed packages (-q, -e) are not expanded.
// Every call that hands a package file to rpm turns the caller's path into an
// argument here; logs and records keep the caller's own name.
#ifndef INST_RUNNER_RPM_ARGS_H
#define INST_RUNNER_RPM_ARGS_H

#include <string>
#include <string_view>
#include <vector>

namespace inst::runner {

// True when rpm takes path as it stands: not empty, and only letters, digits
// and . _ - + / (a leading '-' still reads as an option; RpmFileArg handles it).
bool RpmTakesLiterally(std::string_view path);

// A file name for name made of those characters ('/' and every other one
// become '_'); "pkg" for an empty name.
std::string RpmSafeName(std::string_view name);

// The argument for one package file. A path rpm takes literally is kept (with
// "./" in front of a leading '-'); any other gets an alias of safe characters
// in a private directory, removed with the object. With root, rpm runs chrooted
// there and path is read inside it: the alias is a link (or a copy) of the file
// in a private directory under root, and the argument its path inside root.
class RpmFileArg {
 public:
  explicit RpmFileArg(std::string_view path, std::string_view root = {});
  ~RpmFileArg();
  RpmFileArg(RpmFileArg &&other) noexcept;
  RpmFileArg(const RpmFileArg &) = delete;
  RpmFileArg &operator=(const RpmFileArg &) = delete;
  RpmFileArg &operator=(RpmFileArg &&) = delete;

  // 0, or the errno value of what failed (EINVAL for an empty path); nothing
  // is to be run without the argument.
  int error() const { return error_; }
  bool ok() const { return error_ == 0; }
  const std::string &arg() const { return arg_; }

 private:
  std::string arg_, dir_, alias_;
  int error_ = 0;
};

// The words of an rpm command line (program first) with every package-file
// operand made literal, as above. The operands are files where the mode takes
// package files (-i, -U, -F, --reinstall, -K, or a query or verify with -p);
// installed-package names are left alone, and so are option values.
class RpmCommandArgs {
 public:
  explicit RpmCommandArgs(const std::vector<std::string> &words);
  int error() const { return error_; }
  bool ok() const { return error_ == 0; }
  const std::vector<std::string> &words() const { return words_; }

 private:
  std::vector<std::string> words_;
  std::vector<RpmFileArg> files_;
  int error_ = 0;
};

}  // namespace inst::runner

#endif
