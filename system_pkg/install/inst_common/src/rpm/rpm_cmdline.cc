// rpm command lines: by mode and option mask, or from the caller's options, and
// the named wrappers of the common requests.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "base/c_boundary.h"
#include "rpmcmd/rpm_args.h"
#include "base/shell_quote.h"

namespace {
// Turns requests into rpm command lines and runs them. The named wrappers fix a mode and an option
// mask and go through instcomm_rpm_create_rpm_command_by_mode, which checks the packages, turns
// the mask into option texts and hands the vector to the rpm runner.
// instcomm_rpm_run_command_with_options takes the caller's own option texts instead, and
// g_inst_pkg_fmt_info decides whether the command goes to that runner or, quoted, to wsystem. Both
// refuse bad packages before anything runs, and both trace their steps through one global text
// buffer.
constexpr size_t kPackageArgMax = 1023;
// Measured on the finished line, with its quotes and the blank after each word: 4095 characters
// still run, 4096 are refused.
constexpr size_t kNewFormatLineMax = 4095;

// A mode is one value, not a set of bits. An unknown one gives nullptr, which the caller turns
// into RPM_CMD_EINVAL.
const char *ModeArgument(uint32_t mode) {
  switch (mode) {
    case RPM_MODE_INSTALL:
      return "-i";
    case RPM_MODE_ERASE:
      return "-e";
    case RPM_MODE_QUERY_ALL:
      return "-qa";
    case RPM_MODE_QUERY:
      return "-q";
    case RPM_MODE_VERIFY_ALL:
      return "-Va";
    case RPM_MODE_VERIFY:
      return "-V";
    default:
      return nullptr;
  }
}

// A package argument that rpm would read as an option (--eval=%(...) runs a
// shell) is refused: no package name or path begins with '-'.
bool LooksLikeOption(uint32_t count, char **pkgs) {
  for (uint32_t i = 0; i < count; ++i) {
    // Reads the first character without a null test, so check_package_list has to pass first. An
    // empty text is not refused here.
    if (pkgs[i][0] == '-') {
      RPM_TRACE("d", "Input package looks like an option (index=%d).\n", static_cast<int>(i));
      return true;
    }
  }
  return false;
}

// A package argument longer than an argument may be is refused: cut short it
// would name another file, and rpm would install that one.
bool TooLong(uint32_t count, char **pkgs) {
  for (uint32_t i = 0; i < count; ++i) {
    // The limit itself is allowed: 1023 characters pass, 1024 are refused.
    if (strlen(pkgs[i]) > kPackageArgMax) {
      RPM_TRACE("dd", "Input package is longer than %d characters (index=%d).\n", static_cast<int>(kPackageArgMax),
                static_cast<int>(i));
      return true;
    }
  }
  return false;
}

// An unknown mode counts as taking packages, so a bad list is reported before the mode is. With a
// good list the mode fails later, in ModeArgument.
bool ModeTakesPackages(uint32_t mode) { return mode != RPM_MODE_QUERY_ALL && mode != RPM_MODE_VERIFY_ALL; }

// Formats into the shared rpm_debug_info_g, so the text there lasts only until the next call, and
// a longer message is cut to the buffer. The attribute makes the compiler check the arguments
// against the format.
void Print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(rpm_debug_info_g, sizeof rpm_debug_info_g, fmt, ap);
  va_end(ap);
  RPM_PRINT_DEBUG(rpm_debug_info_g);
}

// The argument vector as the C side knows it: heap texts the caller frees.
struct HeapList {
  char **items = nullptr;
  uint32_t count = 0;
  // Frees the list on whichever return is taken. Code that gives the list away must first set
  // items to null and count to 0.
  ~HeapList() { inst_free_string_list(count, &items); }
};

// The pointers borrow the strings in argv, so argv must stay unchanged until the call returns. The
// cast is there because the C interface takes char **. A null err means that no error text is
// wanted.
uint32_t RunVector(const std::vector<std::string> &argv, char **err) {
  std::vector<char *> ptrs;
  ptrs.reserve(argv.size());
  for (const std::string &a : argv) ptrs.push_back(const_cast<char *>(a.c_str()));
  return instcomm_rpm_process_cli(static_cast<uint32_t>(ptrs.size()), ptrs.data(), err);
}

}  // namespace

extern "C" {

// Scratch text for Print, visible to C code; its size bounds one debug message.
char rpm_debug_info_g[RPM_DEBUG_INFO_SIZE] = "";

// The order of the rows, not of the bits in the mask, sets the order of the options on the command
// line. The number of rows must match RPM_SUPPORTED_OPTION_COUNT, because the lookup walks that
// many and a missing row would have a null name.
const rpm_option_list_entry supported_rpm_option_list_g[RPM_SUPPORTED_OPTION_COUNT] = {
    {RPM_OPTION_TEST, "--test"},           {RPM_OPTION_NODEPS, "--nodeps"},
    {RPM_OPTION_NOSCRIPTS, "--noscripts"}, {RPM_OPTION_ALLMATCHES, "--allmatches"},
    {RPM_OPTION_INFO, "--info"},           {RPM_OPTION_LIST, "--list"}};

// The text is an argument and not the format, so percent signs in a package name print as they
// are.
int RPM_PRINT_DEBUG(const char *text) {
  const inst::CancelHold logging(inst::CancelHold::kNotAPoint);
  return fprintf(stderr, "RPM DEBUG: %s", text != nullptr ? text : "(null)");
}

// Serves for option lists as well as packages. An empty list is an error here, so a caller that
// allows none has to test the count first. Only null entries are looked for; what the texts
// contain is left to the other checks.
uint32_t check_package_list(uint32_t pkg_count, char **pkgs) {
  const inst::ExportedCall exported;
  if (pkgs == nullptr) return RPM_CMD_EINVAL;
  if (pkg_count == 0) {
    RPM_TRACE("", "The number of input packages is 0.\n");
    return RPM_CMD_EINVAL;
  }
  for (uint32_t i = 0; i < pkg_count; ++i) {
    if (pkgs[i] == nullptr) {
      RPM_TRACE("d", "Input package is NULL (index=%d).\n", static_cast<int>(i));
      return RPM_CMD_EINVAL;
    }
  }
  return 0;
}

// Hands out the static table itself, not a copy, so the caller must not free it.
uint32_t instcomm_rpm_get_supported_rpm_option_list(const rpm_option_list_entry **list, uint32_t *count) {
  const inst::ExportedCall exported;
  if (list == nullptr || count == nullptr) return RPM_CMD_EINVAL;
  *list = supported_rpm_option_list_g;
  *count = RPM_SUPPORTED_OPTION_COUNT;
  return 0;
}

// On success the caller owns the list and its texts and releases them with inst_free_string_list.
// Bits without a row in the table are ignored: a mask of 0x44 succeeds with count 0 and a null
// list. A null output pointer is refused before either output is written.
uint32_t instcomm_rpm_get_user_specified_rpm_options(uint32_t mask, uint32_t *user_option_count_p,
                                                     char ***user_option_names_p) {
  const inst::ExportedCall exported;
  if (user_option_count_p == nullptr || user_option_names_p == nullptr) {
    RPM_TRACE("s", "Invalid argument(s) passed to function %s\n", __func__);
    return RPM_CMD_EINVAL;
  }
  const rpm_option_list_entry *table = nullptr;
  uint32_t rows = 0;
  if (uint32_t rc = instcomm_rpm_get_supported_rpm_option_list(&table, &rows); rc != 0) {
    RPM_TRACE("d", "Failed to get supported RPM option list: %d\n", static_cast<int>(rc));
    return rc;
  }
  Print("%s: supported_option_list_count=%d\n", __func__, static_cast<int>(rows));
  // Borrows the names from the static table; the copies are made once the count is known.
  std::vector<const char *> picked;
  for (uint32_t i = 0; i < rows; ++i) {
    Print("supported_option_list[%d].ol_option_name=%s\n", static_cast<int>(i), table[i].ol_option_name);
    if ((mask & table[i].ol_option_bit) != 0) picked.push_back(table[i].ol_option_name);
  }
  Print("%s: user_option_index=%d\n", __func__, static_cast<int>(picked.size()));
  for (size_t i = 0; i < picked.size(); ++i) Print("user_option_names_tmp[%d]=%s\n", static_cast<int>(i), picked[i]);
  *user_option_count_p = 0;
  *user_option_names_p = nullptr;
  // The outputs already say zero and null, so an empty choice succeeds without an allocation.
  if (picked.empty()) return 0;
  HeapList names;
  // Zeroed memory matters: if a later strdup fails, the slots not yet filled are null when the
  // list is released.
  names.items = static_cast<char **>(calloc(picked.size(), sizeof(char *)));
  if (names.items == nullptr) {
    RPM_TRACE("d", "Failed to create name list (count=%d): no enough memory space\n", static_cast<int>(picked.size()));
    return RPM_CMD_ENOMEM;
  }
  // Set before the copies are made, so that a failure halfway also releases the ones already
  // there.
  names.count = static_cast<uint32_t>(picked.size());
  for (uint32_t i = 0; i < names.count; ++i) {
    names.items[i] = strdup(picked[i]);
    if (names.items[i] == nullptr) {
      RPM_TRACE("d", "Failed to duplicate name string (index=%d): no enough memory space\n", static_cast<int>(i));
      return RPM_CMD_ENOMEM;
    }
  }
  *user_option_count_p = names.count;
  *user_option_names_p = names.items;
  // The outputs own the list from here on. Without these two resets the destructor would free what
  // the caller has just been given.
  names.items = nullptr;
  names.count = 0;
  Print("%s: *user_option_count_p=%d\n", __func__, static_cast<int>(*user_option_count_p));
  for (uint32_t i = 0; i < *user_option_count_p; ++i)
    Print("(*user_option_names_p)[%d]=%s\n", static_cast<int>(i), (*user_option_names_p)[i]);
  return 0;
}

// Checks run in the order packages, options, mode, and a failure in one of them returns before rpm
// is started. Otherwise the result is the runner's own.
uint32_t instcomm_rpm_create_rpm_command_by_mode(uint32_t mode, uint32_t mask, uint32_t pkg_count, char **pkgs) {
  // The strings and vectors built inside can throw, and the callers may be C code, so the body
  // runs under the guard with one code for lack of memory and one for other failures.
  return inst::CallGuarded(
      RPM_CMD_ENOMEM, static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_FAILED)), [&]() -> uint32_t {
        uint32_t rc = 0;
        if (ModeTakesPackages(mode)) {
          rc = check_package_list(pkg_count, pkgs);
          // Both helpers dereference the entries, so they are reached only when check_package_list
          // returned 0.
          if (rc == 0 && (LooksLikeOption(pkg_count, pkgs) || TooLong(pkg_count, pkgs))) rc = RPM_CMD_EINVAL;
          if (rc != 0) RPM_TRACE("s", "Invalid argument(s) passed to function %s\n", __func__);
        } else if (pkg_count != 0 && pkgs == nullptr) {
          // The all-packages modes take no list; a count without one is ignored.
          pkg_count = 0;
        } else if (pkg_count != 0 && (check_package_list(pkg_count, pkgs) != 0 || LooksLikeOption(pkg_count, pkgs) ||
                                      TooLong(pkg_count, pkgs))) {
          // A list they are given anyway is held to the same rules as the others'.
          rc = RPM_CMD_EINVAL;
          RPM_TRACE("s", "Invalid argument(s) passed to function %s\n", __func__);
        }
        Print("%s: rc=%d, pkg_count=%d\n", __func__, static_cast<int>(rc), static_cast<int>(pkg_count));
        // Comes after the print, so a refused call shows its code and count as well.
        if (rc != 0) return rc;
        for (uint32_t i = 0; i < pkg_count; ++i) Print("pkg_list[%d]=%s\n", static_cast<int>(i), pkgs[i]);

        HeapList options;
        // Written straight into the holder, so the returns below, the unknown mode included,
        // release the names.
        rc = instcomm_rpm_get_user_specified_rpm_options(mask, &options.count, &options.items);
        if (rc != 0) {
          RPM_TRACE("d", "Failed to get user specified RPM options: %d\n", static_cast<int>(rc));
          return rc;
        }
        Print("%s: rc=%d, options=%d, option_count=%d\n", __func__, 0, static_cast<int>(mask),
              static_cast<int>(options.count));
        for (uint32_t i = 0; i < options.count; ++i)
          Print("option_names[%d]=%s\n", static_cast<int>(i), options.items[i]);

        const char *mode_arg = ModeArgument(mode);
        if (mode_arg == nullptr) {
          RPM_TRACE("s", "Unknown RPM mode passed to function %s\n", __func__);
          return RPM_CMD_EINVAL;
        }
        // The vector is rpm, mode, options, packages. Install with mask 0x3 and two files gives
        // rpm -i --test --nodeps a.rpm b.rpm, an arg_count of 6.
        std::vector<std::string> argv = {"rpm", mode_arg};
        for (uint32_t i = 0; i < options.count; ++i) argv.emplace_back(options.items[i]);
        for (uint32_t i = 0; i < pkg_count; ++i) argv.emplace_back(pkgs[i]);
        Print("%s: option_count=%d, pkg_count=%d, arg_count=%d\n", __func__, static_cast<int>(options.count),
              static_cast<int>(pkg_count), static_cast<int>(argv.size()));
        for (size_t i = 0; i < argv.size(); ++i) Print("arg_value[%d]=%s\n", static_cast<int>(i), argv[i].c_str());

        // No error text is collected on this path; a failure shows in the returned code and the
        // trace.
        rc = RunVector(argv, nullptr);
        if (rc != 0)
          RPM_TRACE("sd", "Failed to execute a RPM operation in function %s: rc=%d\n", __func__, static_cast<int>(rc));
        return rc;
      });
}

// The option texts carry the rpm mode here and are passed on as given: they are checked for null,
// but not for a leading dash or for length. The package rules are those of the mode builder. A
// refused argument returns before err is touched.
uint32_t instcomm_rpm_run_command_with_options(uint32_t option_count, char **options, uint32_t pkg_count, char **pkgs,
                                               char **err) {
  // At least one option is needed, because without one rpm would have no mode.
  if (option_count == 0 || options == nullptr) {
    RPM_TRACE("s", "Invalid argument passed to function %s\n", __func__);
    return RPM_CMD_EINVAL;
  }
  // Packages may be absent, as in a query of all packages, so their checks depend on the count.
  if ((pkg_count != 0 && pkgs == nullptr) || check_package_list(option_count, options) != 0 ||
      (pkg_count != 0 &&
       (check_package_list(pkg_count, pkgs) != 0 || LooksLikeOption(pkg_count, pkgs) || TooLong(pkg_count, pkgs)))) {
    RPM_TRACE("s", "Invalid argument passed to function %s\n", __func__);
    return RPM_CMD_EINVAL;
  }
  // Declared outside the guarded call so that text gathered before a failure is still there to
  // hand over.
  char *text = nullptr;
  const uint32_t result = inst::CallGuarded(
      RPM_CMD_ENOMEM, static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_FAILED)), [&]() -> uint32_t {
        std::vector<std::string> argv = {"rpm"};
        for (uint32_t i = 0; i < option_count; ++i) argv.emplace_back(options[i]);
        for (uint32_t i = 0; i < pkg_count; ++i) argv.emplace_back(pkgs[i]);
        Print("%s: option_count=%d, pkg_count=%d, arg_count=%d\n", __func__, static_cast<int>(option_count),
              static_cast<int>(pkg_count), static_cast<int>(argv.size()));
        for (size_t i = 0; i < argv.size(); ++i) Print("arg_value[%d]=%s\n", static_cast<int>(i), argv[i].c_str());

        if (g_inst_pkg_fmt_info.new_fmt != 0) {
          // The line run hands package files to rpm by names it takes literally;
          // the messages show the caller's.
          const inst::rpm::RpmCommandArgs safe(std::vector<std::string>(argv.begin(), argv.begin() + 1 + option_count),
                                               std::vector<std::string>(argv.begin() + 1 + option_count, argv.end()));
          // One line is run and the other is shown. They can differ: the run line has the adapted
          // package names and a -- before them, while messages keep the caller's words.
          std::string line, shown;
          // Quoting keeps a name with blanks or shell signs one word when the shell reads the
          // line.
          for (const std::string &a : safe.words()) line += inst::runner::ShellQuote(a) + " ";
          for (const std::string &a : argv) shown += inst::runner::ShellQuote(a) + " ";
          // Without usable package names nothing is run; the holder's own error number explains
          // why.
          if (!safe.ok()) {
            RPM_LOG("s", "ERROR: %s unable to to prepare rpm install command", __func__);
            inst_errmsg_add_error(&text, "Failed to run the command %s (%s)\n", shown.c_str(), strerror(safe.error()));
            return RPM_CMD_EINVAL;
          }
          if (line.size() > kNewFormatLineMax) {
            // Cutting would run another command than the one asked for.
            RPM_LOG("s", "ERROR: %s unable to to prepare rpm install command", __func__);
            inst_errmsg_add_error(&text, "Command too long (%zu characters)\n", line.size());
            return static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_FAILED));
          }
          // Cleared first so that an old value is not reported as the cause. It may stay 0 when
          // the command ran and merely returned a failure.
          errno = 0;
          if (wsystem(line.c_str()) != 0) {
            // Saved before the logging, which may change errno.
            const int e = errno;
            RPM_LOG("s", "ERROR: %s unable to to prepare rpm install command", __func__);
            inst_errmsg_add_error(&text, "Failed to run the command %s (%s)\n", shown.c_str(), strerror(e));
            // Its low word holds the component, so it is never 0, even for errno 0.
            return static_cast<uint32_t>(instcomm_status_errno(e));
          }
          return 0;
        }
        // The old format needs no quoting here, since the words go to the runner as a vector. The
        // runner can add its message to the same text.
        const uint32_t rc = RunVector(argv, &text);
        if (rc != 0)
          RPM_TRACE("sd", "Failed to execute a RPM operation in function %s: rc=%d\n", __func__, static_cast<int>(rc));
        return rc;
      });
  // Added out here because an allocation that fails inside leaves the guarded body before it could
  // write a message.
  if (result == RPM_CMD_ENOMEM) inst_errmsg_add_error(&text, "Failed to allocate memory\n");
  // Reached on success too, with a null text if nothing was added. The caller may pass a null err.
  inst_errmsg_hand_over(err, text);
  return result;
}

// The install wrappers differ only in the mask they pass here, so the package checks are the same
// for them.
uint32_t instcomm_rpm_install_with_options(uint32_t mask, uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_INSTALL, mask, count, pkgs);
}
uint32_t instcomm_rpm_install(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_install_with_options(0, count, pkgs);
}
// With --test rpm checks the installation, dependencies and conflicts included, but changes
// nothing.
uint32_t instcomm_rpm_install_test(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_install_with_options(RPM_OPTION_TEST, count, pkgs);
}
// Skips the dependency check, so a package can go in without what it requires.
uint32_t instcomm_rpm_install_no_deps(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_install_with_options(RPM_OPTION_NODEPS, count, pkgs);
}
uint32_t instcomm_rpm_install_no_deps_test(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_install_with_options(RPM_OPTION_TEST | RPM_OPTION_NODEPS, count, pkgs);
}
// Erasing takes the names of installed packages, not file paths.
uint32_t instcomm_rpm_erase_with_options(uint32_t mask, uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_ERASE, mask, count, pkgs);
}
uint32_t instcomm_rpm_erase(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_erase_with_options(0, count, pkgs);
}
// Reports whether the erase would succeed, for instance whether another package still needs this
// one, and removes nothing.
uint32_t instcomm_rpm_erase_test(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_erase_with_options(RPM_OPTION_TEST, count, pkgs);
}
// The mode accepts an empty list, so no packages are passed.
uint32_t instcomm_rpm_query_all(void) {
  const inst::ExportedCall exported;
  return instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_QUERY_ALL, 0, 0, nullptr);
}
// The packages are names looked up in the rpm database; one that is not installed makes the call
// fail.
uint32_t instcomm_rpm_query_with_options(uint32_t mask, uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_QUERY, mask, count, pkgs);
}
uint32_t instcomm_rpm_query_package_info(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_query_with_options(RPM_OPTION_INFO, count, pkgs);
}
uint32_t instcomm_rpm_query_package_file_list(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_query_with_options(RPM_OPTION_LIST, count, pkgs);
}
// Fails if rpm finds a difference in any installed package, so a nonzero result need not mean that
// rpm could not run.
uint32_t instcomm_rpm_verify_all(void) {
  const inst::ExportedCall exported;
  return instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_VERIFY_ALL, 0, 0, nullptr);
}
uint32_t instcomm_rpm_verify_with_options(uint32_t mask, uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_VERIFY, mask, count, pkgs);
}
// Compares the installed files with the database; a changed file gives a failure code.
uint32_t instcomm_rpm_verify_package(uint32_t count, char **pkgs) {
  const inst::ExportedCall exported;
  return instcomm_rpm_verify_with_options(0, count, pkgs);
}

}  // extern "C"
