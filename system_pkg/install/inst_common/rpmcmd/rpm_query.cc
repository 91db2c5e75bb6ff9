/*
 * Builds the argument vectors of rpm queries without running them. QueryWords lays down the fixed
 * part, from the optional chroot to the query's options, and the public builders put "--" and the
 * operands behind it; the list form ends at "--" and leaves the operands to xargs. Only the --root
 * form can be refused, and that is settled before any word is built.
 */
#include "rpmcmd/rpm_query.h"

#include "base/inst_debug.h"

namespace inst::rpm {

namespace {

// What ends rpm's options: every word after it is an operand.
constexpr const char kEndOfOptions[] = "--";

// "[chroot ROOT] PROGRAM QUERY [--root ROOT] OPTIONS...": the words before any
// operand.
std::vector<std::string> QueryWords(const char *root, RootForm form, std::string_view query,
                                    const std::vector<std::string> &options, size_t operands,
                                    std::string_view program) {
  std::vector<std::string> argv;
  // Seven is ample for the fixed words: at most five are added, the program, the query, two for
  // the root and "--".
  argv.reserve(options.size() + operands + 7);
  const bool rooted = root != nullptr && root[0] != '\0';
  if (rooted && form == RootForm::kChroot) {
    argv.emplace_back("chroot");
    argv.emplace_back(root);
  }
  argv.emplace_back(program);
  argv.emplace_back(query);
  if (rooted && form == RootForm::kRootOption) {
    argv.emplace_back("--root");
    argv.emplace_back(root);
  }
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

// The operands behind "--", the one way every query hands them to rpm.
void AddOperands(std::vector<std::string> &argv, const std::vector<std::string> &operands) {
  if (operands.empty()) return;
  argv.emplace_back(kEndOfOptions);
  argv.insert(argv.end(), operands.begin(), operands.end());
}

}  // namespace

bool RootOptionTaken(std::string_view root) {
  if (root.find('%') == std::string_view::npos) return true;
  const std::string r(root);
  INST_DEBUG(1, "Error! Install root %s holds '%%', which rpm would expand as a macro: not run", r.c_str());
  return false;
}

std::optional<std::vector<std::string>> RpmQueryArgv(const char *root, RootForm form, std::string_view query,
                                                     const std::vector<std::string> &options,
                                                     const std::vector<std::string> &operands,
                                                     std::string_view program) {
  // The null test comes first because a string_view can't be made from a null pointer; an empty
  // root holds no '%' and passes.
  if (root != nullptr && form == RootForm::kRootOption && !RootOptionTaken(root)) return std::nullopt;
  std::vector<std::string> argv = QueryWords(root, form, query, options, operands.size(), program);
  AddOperands(argv, operands);
  return argv;
}

std::vector<std::string> RpmQueryArgv(std::string_view query, const std::vector<std::string> &options,
                                      const std::vector<std::string> &operands, std::string_view program) {
  // With a null root the form is not looked at; kChroot only fills the parameter.
  std::vector<std::string> argv = QueryWords(nullptr, RootForm::kChroot, query, options, operands.size(), program);
  AddOperands(argv, operands);
  return argv;
}

std::vector<std::string> RpmQueryListArgv(const std::string &list_file, std::string_view query,
                                          const std::vector<std::string> &options, std::string_view program) {
  // The delimiter is passed as a backslash and an n, two characters that xargs itself reads as a
  // line feed. Setting it also turns off xargs's quote and blank handling, so a name with spaces
  // stays one operand.
  std::vector<std::string> argv = {"xargs", "-r", "-d", "\\n", "-a", list_file};
  const std::vector<std::string> words = QueryWords(nullptr, RootForm::kChroot, query, options, 1, program);
  argv.insert(argv.end(), words.begin(), words.end());
  // xargs appends the operands after the last word.
  argv.emplace_back(kEndOfOptions);
  return argv;
}

}  // namespace inst::rpm
