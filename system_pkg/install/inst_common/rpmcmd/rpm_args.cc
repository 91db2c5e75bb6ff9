/*
 * Rewrites the package-file operands of an rpm command line so that rpm reads each as plain text.
 * RpmCommandArgs copies the words and lets Parse find the mode and the operand positions;
 * MakeLiteral then swaps each file operand for the argument an RpmFileArg built. Those objects own
 * the alias directories, so they are kept beside the words and must outlive the rpm run. A failure
 * shows in error(), which is to be checked before the words are used.
 */
#include "rpmcmd/rpm_args.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/file_ops.h"

namespace inst::rpm {
namespace {

namespace fs = std::filesystem;

// The ranges are spelled out instead of using isalnum, so the locale has no say and bytes above
// 127 fail.
bool IsSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '+';
}

// The last component of path ("" for a path that ends in '/').
std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// rpm's long options that take their value as the next word.
bool TakesValue(std::string_view opt) {
  static constexpr std::string_view kWithValue[] = {
      "--root",     "--dbpath",      "--define", "--predefine", "--undefine", "--eval", "--excludepath", "--prefix",
      "--relocate", "--queryformat", "--qf",     "--rcfile",    "--macros",   "--load", "--pipe",        "--target"};
  return std::find(std::begin(kWithValue), std::end(kWithValue), opt) != std::end(kWithValue);
}

enum class Mode { kNone, kFiles, kQuery, kNames };

}  // namespace

bool RpmTakesLiterally(std::string_view path) {
  if (path.empty()) return false;
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/' || IsSafe(c); });
}

std::string RpmSafeName(std::string_view name) {
  std::string safe;
  for (char c : name) safe += IsSafe(c) ? c : '_';
  return safe.empty() ? "pkg" : safe;
}

RpmFileArg::RpmFileArg(std::string_view path, std::string_view root) {
  if (path.empty()) {
    error_ = EINVAL;
    return;
  }
  if (RpmTakesLiterally(path)) {
    // "-x.rpm" becomes "./-x.rpm": the same file, but no longer an option.
    arg_ = path.front() == '-' ? "./" + std::string(path) : std::string(path);
    return;
  }
  const bool chrooted = !root.empty();
  dir_ = std::make_unique<WorkDir>();
  if (const int e = dir_->Make((chrooted ? std::string(root) : std::string("/tmp")) + "/rpm_arg.XXXXXX"); e != 0) {
    error_ = e;
    return;
  }
  const std::string alias = dir_->File(RpmSafeName(LastComponent(path)));
  if (!chrooted) {
    // A link's relative target would be resolved from the alias's directory, not from the
    // caller's, so the path is made absolute first.
    std::string target;
    if (const int e = Absolute(path, target); e != 0) {
      error_ = e;
    } else if (symlink(target.c_str(), alias.c_str()) != 0) {
      error_ = errno != 0 ? errno : EIO;
    }
    arg_ = alias;
  } else {
    // The file as rpm would have found it from inside root; the alias must lie
    // under root to be seen there, so it is a hard link, or a copy across
    // file systems.
    const std::string from = path.front() == '/' ? std::string(root) + std::string(path) : std::string(path);
    if (link(from.c_str(), alias.c_str()) != 0) {
      std::error_code ec;
      if (!fs::copy_file(from, alias, ec)) error_ = ec.value() != 0 ? ec.value() : EIO;
    }
    // rpm will see root as "/": with root "/mnt", "/mnt/rpm_arg.Ab12Cd/a_1_.rpm" is passed as
    // "/rpm_arg.Ab12Cd/a_1_.rpm".
    arg_ = alias.substr(root.size());
  }
  if (error_ != 0) arg_.clear();
}

RpmFileArg::RpmFileArg(RpmFileArg &&other) noexcept
    : arg_(std::move(other.arg_)), dir_(std::move(other.dir_)), error_(other.error_) {}

RpmFileArg::~RpmFileArg() = default;

namespace {

// The mode of an rpm command line and the indexes of its operands.
struct Parsed {
  bool files = false;  // its operands are package files
  std::vector<size_t> operands;
};

Parsed Parse(const std::vector<std::string> &words) {
  Parsed p;
  Mode mode = Mode::kNone;
  bool package = false;
  // The first mode found wins: in -qip, q picks the query, and i, there an information flag, can't
  // turn it into an install.
  const auto set = [&mode](Mode m) {
    if (mode == Mode::kNone) mode = m;
  };
  bool options_end = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string &w = words[i];
    if (options_end || w.size() < 2 || w[0] != '-') {
      p.operands.push_back(i);
    } else if (w == "--") {
      options_end = true;
    } else if (w[1] == '-') {
      if (w == "--install" || w == "--upgrade" || w == "--freshen" || w == "--reinstall" || w == "--checksig") {
        set(Mode::kFiles);
      } else if (w == "--erase" || w == "--restore") {
        set(Mode::kNames);
      } else if (w == "--query" || w == "--verify") {
        set(Mode::kQuery);
      } else if (w == "--package") {
        package = true;
      } else if (TakesValue(w)) {
        // Steps over the value, which would otherwise be taken for an operand; the "--root=/mnt"
        // form matches no entry and needs no step.
        ++i;
      }
    } else {
      // A cluster of short options: -ivh, -qlvp, -Va, -r ROOT, -Dmacro.
      for (size_t c = 1; c < w.size(); ++c) {
        const char o = w[c];
        if (o == 'q' || o == 'V')
          set(Mode::kQuery);
        else if (o == 'i' || o == 'U' || o == 'F' || o == 'K')
          set(Mode::kFiles);
        else if (o == 'e')
          set(Mode::kNames);
        else if (o == 'p')
          package = true;
        if (o == 'r' || o == 'D' || o == 'E') {
          // The rest of the word is the option's value, as in -Dmacro; when the letter ends the
          // word, the value is the next word.
          if (c + 1 == w.size()) ++i;
          break;
        }
      }
    }
  }
  // -p counts only with a query or verify and may stand before or after it, so this waits until
  // the whole line is read.
  p.files = mode == Mode::kFiles || (mode == Mode::kQuery && package);
  return p;
}

}  // namespace

RpmCommandArgs::RpmCommandArgs(const std::vector<std::string> &words) : words_(words) {
  const Parsed p = Parse(words_);
  MakeLiteral(p.files, p.operands);
}

RpmCommandArgs::RpmCommandArgs(const std::vector<std::string> &words, const std::vector<std::string> &operands)
    : words_(words) {
  // Parsed before the operands are added, so only the mode is used from here; the operands'
  // indexes are collected in at.
  const Parsed p = Parse(words_);
  if (operands.empty()) return;
  std::vector<size_t> at;
  words_.emplace_back("--");
  for (const std::string &o : operands) {
    at.push_back(words_.size());
    words_.push_back(o);
  }
  MakeLiteral(p.files, at);
}

void RpmCommandArgs::MakeLiteral(bool files, const std::vector<size_t> &operands) {
  if (!files) return;
  for (size_t i : operands) {
    RpmFileArg f(words_[i]);
    if (!f.ok()) {
      // Operands before this one are already replaced, so on error the words are a mix and not to
      // be run.
      error_ = f.error();
      return;
    }
    words_[i] = f.arg();
    files_.push_back(std::move(f));
  }
}

}  // namespace inst::rpm
