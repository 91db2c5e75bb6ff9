// Package files named from outside, as arguments rpm reads literally.
//
// rpm expands macros ("%(cmd)", "%{lua:...}") and glob patterns ('*', '?',
// '[', '{', a leading '~') in every package-file argument of -i, -U, -qp and
// the like, so a file named "%(touch x).rpm" runs a command and "a[1].rpm"
// stands for "a1.rpm". Names of installed packages (-q, -e) are not expanded.
// Every call that hands a package file to rpm turns the caller's path into an
// argument here; logs and records keep the caller's own name.
#ifndef INST_RPMCMD_RPM_ARGS_H
#define INST_RPMCMD_RPM_ARGS_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/work_dir.h"

namespace inst::rpm {

// True when rpm takes path as it stands: not empty, and only letters, digits
// and . _ - + / (a leading '-' still reads as an option; RpmFileArg handles it).
bool RpmTakesLiterally(std::string_view path);

// A file name for name made of those characters ('/' and every other one
// become '_'); "pkg" for an empty name.
std::string RpmSafeName(std::string_view name);

// The argument for one package file. A path rpm takes literally is kept (with
// "./" in front of a leading '-'); any other gets an alias of safe characters
// in a private work directory, removed with the object. With root, rpm runs chrooted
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
  std::string arg_;
  std::unique_ptr<WorkDir> dir_;
  int error_ = 0;
};

// The words of an rpm command line (program first) with every package-file
// operand made literal, as above. The operands are files where the mode takes
// package files (-i, -U, -F, --reinstall, -K, or a query or verify with -p);
// installed-package names are left alone, and so are option values.
//
// Given apart, the operands (names, files, paths from outside) follow the
// words behind "--", where none reads as an option: the words are the
// command's program and options only. Given in one list, the words are a
// command line as its caller wrote it, and operands are what is not an option
// or an option's value (or what follows the caller's "--").
class RpmCommandArgs {
 public:
  explicit RpmCommandArgs(const std::vector<std::string> &words);
  RpmCommandArgs(const std::vector<std::string> &words, const std::vector<std::string> &operands);
  int error() const { return error_; }
  bool ok() const { return error_ == 0; }
  const std::vector<std::string> &words() const { return words_; }

 private:
  std::vector<std::string> words_;
  std::vector<RpmFileArg> files_;
  int error_ = 0;

  // Makes the operands at these indexes literal when the words' mode takes
  // package files.
  void MakeLiteral(bool files, const std::vector<size_t> &operands);
};

}  // namespace inst::rpm

#endif
