// Installation of packages into the partition of a YKV virtual machine from
// outside it: the package files are staged in a private directory that is
// bind-mounted into the partition, and rpm runs chrooted there, leaving out the
// files of the cards the partition is not for.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "fileutil/token_text.h"
#include "instcomm_log.h"
#include "inst_errmsg.h"
#include "inst_strlist.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "rpmcmd/rpm_args.h"
#include "rpmcmd/rpm_query.h"
#include "runner/runner_settings.h"
#include "base/shell_quote.h"
#include "base/scoped_mount.h"
#include "base/work_dir.h"

namespace fs = std::filesystem;

namespace {

// Upper bound for a prefix together with the directory ComputeExcludes appends to it; a sum of
// exactly 4095 characters is still joined.
constexpr size_t kPrefixMax = 4095;
// The longest root the old format's --root takes.
constexpr size_t kRootOptionMax = 1023;
// Shared by both package formats. NewFormatInstall puts these into a shell command without
// quoting, so an option added here must hold no character the shell acts on.
const char *const kInstallOptions[] = {"-iv", "--ignoresize", "--nodeps", "--replacefiles", "--replacepkgs"};

// The card the partition is for, or "" when the table has no usable name.
std::string LocalCard(uint32_t card_type) {
  // The index is checked before the table is read, so a card type past its end takes the same way
  // out as a null entry.
  const char *name = card_type < RPM_CARD_TYPE_COUNT ? rpm_card_type_str[card_type] : nullptr;
  // A name of more than 15 characters counts as missing rather than being cut. The empty result
  // means that no card is local, so just "all" and what abbreviates it stays included.
  if (name == nullptr || strlen(name) > 15) {
    RPM_LOG("", "ERROR: Failed to copy local card string\n");
    return "";
  }
  return name;
}

// card stands for word when it is a leading part of it (any case).
bool Abbreviates(const std::string &card, const std::string &word) {
  // The length test comes first because strncasecmp compares no more than card.size() characters:
  // "L" and "lc" both stand for "lc", "lcx" does not. An empty card matches any word and therefore
  // yields no exclude option.
  return card.size() <= word.size() && strncasecmp(card.c_str(), word.c_str(), card.size()) == 0;
}

// Result of ComputeExcludes. When status is not 0, options may hold the lists of the packages
// handled before the failure, so callers test status first. An index into options is not an index
// into the package array, because skipped packages leave no entry.
struct Excludes {
  uint32_t status = 0;
  // One list of options per package that is not another vendor's, in order.
  std::vector<std::vector<std::string>> options;
};

// The exclude options of every package. Each one is sized by what it holds, so
// every card but the local one and "all" is left out.
Excludes ComputeExcludes(uint32_t count, char **pkgs, uint32_t card_type, char **text) {
  Excludes ex;
  const std::string local = LocalCard(card_type);
  for (uint32_t i = 0; i < count; ++i) {
    const char *pkg = pkgs[i];
    if (pkg == nullptr) {
      ex.status = RPM_CMD_EINVAL;
      return ex;
    }
    // Skipped before its cards or metadata are read, so such a package cannot fail this step and
    // all its files are installed.
    if (instcomm_is_tp_pkg(pkg, 0) != 0) continue;
    uint32_t n = 0;
    char cards[RPM_SUPP_CARD_MAX][RPM_SUPP_CARD_SIZE] = {};
    if (const uint32_t rc = rpm_split_supported_cards(pkg, &n, cards); rc != 0) {
      RPM_LOG("s", "ERROR: Failed to get supported cards from %s\n", pkg);
      inst_errmsg_add_error(text, "Failed to get list of supported cards for RPM %s\n", pkg);
      ex.status = rc;
      return ex;
    }
    RPM_LOG("s", "RPMINFO: Rpm name %s\n", pkg);
    rpm_mdata *md = nullptr;
    // Nothing here frees md; its fields are copied into strings where they are changed.
    if (search_in_list(pkg, 0, &md, nullptr) != 0 || md == nullptr) {
      RPM_LOG("s", "RPMERROR: %s\n", "instcomm_rpm_create_exclude_path");
      inst_errmsg_add_error(text, "Failed to get RPM information for %s\n", pkg);
      ex.status = RPM_CMD_EINVAL;
      return ex;
    }
    // The fields are tested in this order and the first null one ends the whole computation. All
    // five are required of a package, even where just the prefix goes into its options, because
    // the log line below prints them all.
    struct Field {
      const char *value, *log, *err;
    } const fields[] = {
        {md->prefixes, "RPMERROR: %s Pkg prefix is NULLrc = %d\n", "Package prefix for RPM %s is NULL\n"},
        {md->name, "RPMERROR: %s Name is NULLrc = %d\n", "Package name for RPM %s is NULL\n"},
        {md->os, "RPMERROR: %s Vm type is NULLrc = %d\n", "Package VM type for RPM %s is NULL\n"},
        {md->release, "RPMERROR: %s Release is NULLrc = %d\n", "Package release for RPM %s is NULL\n"},
        {md->version, "RPMERROR: %s Version is NULLrc = %d\n", "Package version for RPM %s is NULL\n"},
    };
    for (const Field &f : fields) {
      if (f.value != nullptr) continue;
      RPM_LOG("sd", f.log, "instcomm_rpm_create_exclude_path", static_cast<int>(RPM_CMD_EINVAL));
      inst_errmsg_add_error(text, f.err, pkg);
      ex.status = RPM_CMD_EINVAL;
      return ex;
    }
    RPM_LOG("sssss", "RPMINFO: Prefix %s\n vmtype %s\npkg_name %s\n release %s\n versipn %s\n", md->prefixes, md->os,
            md->name, md->release, md->version);
    std::string prefix = md->prefixes;
    // These packages keep their card directories one level deeper, below name-version-release.
    // With prefix "/opt/t", name "selmo-tess", version "1.0.0" and release "r1" the prefix becomes
    // "/opt/t/selmo-tess-1.0.0-r1".
    if (strcmp(md->os, "Tessarin") == 0 && instcomm_is_hostos_pkg(pkg) == 0) {
      const std::string own = std::string("/") + md->name + "-" + md->version + "-" + md->release;
      if (prefix.size() + own.size() > kPrefixMax) {
        RPM_LOG("s", "ERROR: Not able to update prefix for rpm - %s, due to buffer overflow\n", pkg);
      } else {
        prefix += own;
      }
    }
    std::vector<std::string> opts;
    // A prefix of fewer than two characters, empty or just "/", gives no options, so no card
    // directory directly under the root is excluded.
    for (uint32_t c = 0; c < n && prefix.size() >= 2; ++c) {
      const std::string card = cards[c];
      // With cards "rp,lc,all", local card "rp" and prefix "/opt/p", "rp" and "all" are passed
      // over and the one option is "--excludepath=/opt/p/lc".
      if ((!local.empty() && Abbreviates(card, local)) || Abbreviates(card, "all")) continue;
      opts.push_back("--excludepath=" + prefix + "/" + card);
    }
    // Pushed even when empty: the list that instcomm_rpm_create_exclude_path hands out has one
    // text for each package that was not skipped.
    ex.options.push_back(std::move(opts));
  }
  return ex;
}

// Ends each option with a space, so one option gives "--excludepath=/opt/p/lc " and an empty list
// gives "". The text is not quoted; NewFormatInstall quotes the single options itself instead of
// using this.
std::string Joined(const std::vector<std::string> &opts) {
  std::string t;
  for (const std::string &o : opts) t += o + " ";
  return t;
}

// The names of the staged copies: the file's own name where rpm takes it as it
// stands, else one made of its safe characters (rpm expands glob and brace
// patterns in package arguments), unique within the staging directory.
std::vector<std::string> StagedNames(uint32_t count, char **pkgs) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    // Just the last path component is kept, so packages from two directories can ask for the same
    // name. The pointers must not be null; ComputeExcludes has refused null ones before this runs.
    const std::string name = fs::path(pkgs[i]).filename().string(), safe = inst::rpm::RpmSafeName(name);
    const bool taken = std::find(names.begin(), names.end(), safe) != names.end();
    // If "x.rpm" needs no change, "/a/x.rpm" and "/b/x.rpm" are staged as "x.rpm" and "1-x.rpm":
    // the second finds its name taken and gets its index in front.
    names.push_back(safe == name && !taken && !name.empty() ? name : std::to_string(i) + "-" + safe);
  }
  return names;
}

// Prepares the staging directory and its mount, works out the exclude options, copies the packages
// and then runs rpm in the partition. Any failure before the rpm run returns the general failure
// status; after that the status of the run itself is returned. Cleanup on all these ways out is
// left to the scope objects.
uint32_t NewFormatInstall(const std::string &root, uint32_t count, char **pkgs, uint32_t card_type, char **text) {
  const uint32_t failed = static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_FAILED));
  // A private directory for the package files, bind-mounted at its place in
  // the partition. The staged files go only once nothing of the partition is
  // mounted over them any more: the scopes end in the reverse order.
  inst::WorkDir staging;
  std::string tmpl = inst::runner::InstallTmpDir() + "/temp_loc_for_rpm.XXXXXX";
  if (const int e = staging.Make(tmpl); e != 0) {
    RPM_LOG("s", "Failed to create %s\n", tmpl.c_str());
    inst_errmsg_add_error(text, "Failed to run the command 'mkdir -p %s' (%s)\n", tmpl.c_str(), strerror(e));
    return failed;
  }
  // The mount point takes the last component of the staging path. For root "/tmp/part" and a
  // staging directory ending in "temp_loc_for_rpm.Ab12Cd", target_path is
  // "/tmp/part/temp_loc_for_rpm.Ab12Cd", and the chrooted rpm sees it as
  // "/temp_loc_for_rpm.Ab12Cd".
  const std::string inside = "/" + fs::path(staging.path()).filename().string();
  const std::string target_path = root + inside;
  inst::WorkDir target;
  // Plain mkdir fails when the name exists already, so target adopts just a directory created
  // here. After a failure it holds nothing, and an entry that was there before is not removed.
  if (mkdir(target_path.c_str(), 0700) != 0) {
    // Saved at once, because the logging that follows may change errno before strerror is given
    // it.
    const int e = errno;
    RPM_LOG("ss", "Failed to create %s/%s\n", root.c_str(), inside.c_str() + 1);
    inst_errmsg_add_error(text, "Failed to run the command 'mkdir -p %s/%s' (%s)\n", root.c_str(), inside.c_str() + 1,
                          strerror(e));
    return failed;
  }
  target.Adopt(target_path);
  // While the bind mount stands, both paths lead to the same files. Releasing the two work
  // directories keeps their cleanup from deleting through a mount that is still in use. The
  // callback refers to both, so they have to be declared before bind and outlive it.
  inst::ScopedMount bind([&](const std::string &dir, int umount_err) {
    if (umount_err != 0) RPM_LOG("ss", "ERROR: unable to unmount %s (%s)\n", dir.c_str(), strerror(umount_err));
    RPM_LOG("ss", "ERROR: %s is still mounted; %s is left in place\n", dir.c_str(), staging.path().c_str());
    (void)target.Release();
    (void)staging.Release();
  });
  if (const int e = bind.Mount(staging.path(), target_path, nullptr, MS_BIND); e != 0) {
    RPM_LOG("sss", "Failed to mount %s to %s/%s", staging.path().c_str(), root.c_str(), inside.c_str() + 1);
    inst_errmsg_add_error(text, "Failed to run the command 'mount -o bind %s %s/%s' (%s)\n", staging.path().c_str(),
                          root.c_str(), inside.c_str() + 1, strerror(e));
    return failed;
  }
  RPM_LOG("d", "card_type = %d\n", static_cast<int>(card_type));
  // Done before any copying, so a package without usable metadata ends the call early. The lookup
  // uses the caller's paths, not the staged names.
  const Excludes ex = ComputeExcludes(count, pkgs, card_type, text);
  if (ex.status != 0) {
    RPM_LOG("", "Couldn't get the exclude path \n");
    return failed;
  }
  const std::vector<std::string> staged = StagedNames(count, pkgs);
  for (uint32_t i = 0; i < count; ++i) {
    // The copies go to the outer path and show up inside the partition through the bind mount made
    // above.
    if (const int e = inst::CopyFile(pkgs[i], staging.File(staged[i])); e != 0) {
      RPM_LOG("ss", "Failed to copy %s to %s\n", pkgs[i], staging.path().c_str());
      inst_errmsg_add_error(text, "Failed to run the command 'cp %s %s/' (%s)\n", pkgs[i], staging.path().c_str(),
                            strerror(e));
      return failed;
    }
  }
  // The command is one line of shell text, so the root, the exclude options and the package paths,
  // which come from outside, are quoted. For root "/tmp/part" it begins "D=/ chroot", then the
  // quoted root, then "rpm -iv --ignoresize".
  std::string cmd = "D=/ chroot " + inst::runner::ShellQuotePath(root) + " rpm ";
  for (const char *o : kInstallOptions) cmd += std::string(o) + " ";
  // The options of all packages go into a single rpm command. An excluded path therefore holds for
  // the whole run, not just for the package it was derived from.
  for (const auto &opts : ex.options) {
    for (const std::string &o : opts) cmd += inst::runner::ShellQuote(o) + " ";
  }
  // These paths start at the partition's root, because rpm resolves them after the chroot; the
  // outer staging path would not exist there.
  for (uint32_t i = 0; i < count; ++i) {
    cmd += inst::runner::ShellQuotePath(inside + "/" + staged[i]) + " ";
  }
  // The mount and the staged files must last until this returns; they go when the function's
  // scopes end.
  const uint64_t st = instcomm_rpm_retry_on_failure(cmd.c_str(), 1);
  if (st != 0) {
    RPM_LOG("", "Failed to install iso rpms\n");
    inst_errmsg_add_error(text, "Failed to run the command '%s'\n", cmd.c_str());
  }
  return static_cast<uint32_t>(st);
}

// Runs rpm from outside the partition with a --root option. The packages are read from the
// caller's own paths, so nothing is staged or mounted, and no exclude options are given: the files
// of all cards are installed.
uint32_t OldFormatInstall(const std::string &root, uint32_t count, char **pkgs, char **text) {
  // Cut short, a longer root would name another directory.
  if (root.size() > kRootOptionMax) {
    RPM_LOG("dd", "ERROR: install root of %d characters refused: at most %d\n", static_cast<int>(root.size()),
            static_cast<int>(kRootOptionMax));
    inst_errmsg_add_error(text, "Install root of %zu characters refused: at most %zu\n", root.size(), kRootOptionMax);
    return RPM_CMD_EINVAL;
  }
  if (!inst::rpm::RootOptionTaken(root)) {
    instcomm_log(inst::rpm::kRootRefusedLog, root.c_str());
    inst_errmsg_add_error(text, "Install root %s refused: rpm would expand the '%%' in it\n", root.c_str());
    return RPM_CMD_EINVAL;
  }
  std::vector<std::string> opts(std::begin(kInstallOptions), std::end(kInstallOptions));
  opts.push_back("--root=" + root);
  // The pointers lead into the strings of opts, so opts must not grow or change from here until
  // the command has run. It holds six entries: the five shared options and --root.
  std::vector<char *> argv;
  for (std::string &o : opts) argv.push_back(o.data());
  const uint32_t st =
      instcomm_rpm_run_command_with_options(static_cast<uint32_t>(argv.size()), argv.data(), count, pkgs, text);
  if (st != 0) {
    RPM_TRACE("", "Failed to install packages in YKV VM partition preparation.\n");
    inst_errmsg_add_error(text, "Failed to install packages while preparing the YKV partition\n");
  }
  return st;
}

// Checks the whole list before writing anything, so on a refusal count and cards keep what the
// caller had in them. The result follows the order of the package's own list: "rp,lc,all" gives a
// count of 3 and those three rows.
uint32_t SplitCards(const char *pkg, uint32_t *count, char cards[RPM_SUPP_CARD_MAX][RPM_SUPP_CARD_SIZE]) {
  rpm_mdata *md = nullptr;
  if (search_in_list(pkg, 0, &md, nullptr) != 0 || md == nullptr) {
    RPM_LOG("", "Failed to get supported card type \n");
    return RPM_CMD_EINVAL;
  }
  RPM_LOG("ssD", "RPMINFO: pkg %s %s %p\n", pkg, md->suppcards != nullptr ? md->suppcards : "(null)",
          static_cast<const void *>(md->suppcards));
  if (md->suppcards == nullptr) return RPM_CMD_ENOMEM;
  const std::vector<std::string> pieces = inst::fileutil::SplitTokens(md->suppcards, ",");
  // A card cut short or dropped would not be excluded: refused.
  if (pieces.size() > RPM_SUPP_CARD_MAX) {
    RPM_LOG("sd", "ERROR: %s names more than %d supported cards\n", pkg, RPM_SUPP_CARD_MAX);
    return RPM_CMD_EINVAL;
  }
  for (const std::string &p : pieces) {
    // A piece as long as the row is refused as well, since the row also needs its terminating
    // zero.
    if (p.size() >= RPM_SUPP_CARD_SIZE) {
      RPM_LOG("ss", "ERROR: supported card %s of %s is too long\n", p.c_str(), pkg);
      return RPM_CMD_EINVAL;
    }
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The copy below leaves out the terminator; clearing the row first supplies it and wipes any
    // longer text from before.
    memset(cards[i], 0, RPM_SUPP_CARD_SIZE);
    memcpy(cards[i], pieces[i].c_str(), pieces[i].size());
  }
  *count = static_cast<uint32_t>(pieces.size());
  return 0;
}

}  // namespace

extern "C" {

uint32_t rpm_split_supported_cards(const char *pkg, uint32_t *count,
                                   char cards[RPM_SUPP_CARD_MAX][RPM_SUPP_CARD_SIZE]) {
  // SplitCards uses these pointers without testing them again, so the check has to stay ahead of
  // the call.
  if (pkg == nullptr || count == nullptr || cards == nullptr) return RPM_CMD_EINVAL;
  return inst::CallGuarded(RPM_CMD_ENOMEM, RPM_CMD_EINVAL, [&]() -> uint32_t { return SplitCards(pkg, count, cards); });
}

// Gives the exclude options as an array of strings, one joined text per package that is not
// skipped. The array and its strings belong to the caller, who frees them with
// inst_free_string_list and the count returned. That count may be lower than the number of
// packages, and is 0 with an allocated array when all were skipped.
uint32_t instcomm_rpm_create_exclude_path(uint32_t count, char **pkgs, uint32_t card_type, uint32_t *out_count,
                                          char ***out, char **err) {
  RPM_LOG("s", "In %s: processing \n", "instcomm_rpm_create_exclude_path");
  if (count == 0 || pkgs == nullptr) {
    RPM_LOG("s", "ERROR: zero pkg count %s\n", "instcomm_rpm_create_exclude_path");
    return RPM_CMD_EINVAL;
  }
  // Both outputs are cleared before any work, so a later failure leaves a count of 0 and a null
  // list. The argument errors above return without touching them.
  if (out_count == nullptr || out == nullptr) return RPM_CMD_EINVAL;
  *out_count = 0;
  *out = nullptr;
  // Declared outside the guarded call, so messages collected before a failure are still there to
  // be handed over.
  char *text = nullptr;
  const uint32_t st = inst::CallGuarded(RPM_CMD_ENOMEM, [&]() -> uint32_t {
    const Excludes ex = ComputeExcludes(count, pkgs, card_type, &text);
    if (ex.status != 0) {
      RPM_LOG("s", "ERROR: Failed to get proper exclude paths %s\n", "instcomm_rpm_create_exclude_path");
      return ex.status;
    }
    // The extra slot keeps the request above zero bytes. Without it an empty result could come
    // back as a null pointer and be taken for lack of memory.
    char **list = static_cast<char **>(calloc(ex.options.size() + 1, sizeof(char *)));
    if (list == nullptr) {
      RPM_LOG("", "temp_exl_path memory could not be allocated\n");
      inst_errmsg_add_error(&text, "Failed to allocate memory\n");
      return RPM_CMD_ENOMEM;
    }
    for (size_t i = 0; i < ex.options.size(); ++i) {
      list[i] = strdup(Joined(ex.options[i]).c_str());
      if (list[i] == nullptr) {
        RPM_LOG("d", "temp_exl_path[%d] couldn't be allocated\n", static_cast<int>(i));
        // Exactly i strings exist at this point; they are freed with the array, and the outputs
        // keep their cleared values.
        inst_free_string_list(static_cast<uint32_t>(i), &list);
        return RPM_CMD_ENOMEM;
      }
    }
    *out = list;
    *out_count = static_cast<uint32_t>(ex.options.size());
    return 0u;
  });
  inst_errmsg_hand_over(err, text);
  return st;
}

// Entry point that picks the way to install by the package format in force. Messages from either
// way are gathered in one text and handed to the caller on success as well as on failure.
uint32_t instcomm_rpm_install_ykv_vm_prep(const char *root, uint32_t count, char **pkgs, uint32_t card_type,
                                          char **err) {
  // The order matters: check_package_list is reached only with a non-null list and a count above
  // 0.
  if (root == nullptr || count == 0 || pkgs == nullptr || check_package_list(count, pkgs) != 0) {
    RPM_TRACE("s", "Invalid argument(s) passed to function %s\n", "instcomm_rpm_install_ykv_vm_prep");
    return RPM_CMD_EINVAL;
  }
  char *text = nullptr;
  // Worked out before the guarded call, so that the comparison after it can recognise this status
  // and add the message about memory.
  const uint32_t nomem = static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_NOMEM));
  const uint32_t st = inst::CallGuarded(nomem, [&]() -> uint32_t {
    if (g_inst_pkg_fmt_info.new_fmt != 0) return NewFormatInstall(root, count, pkgs, card_type, &text);
    RPM_LOG("d", "card_type = %d\n", static_cast<int>(card_type));
    return OldFormatInstall(root, count, pkgs, &text);
  });
  if (st == nomem) inst_errmsg_add_error(&text, "Failed to allocate memory\n");
  inst_errmsg_hand_over(err, text);
  return st;
}

}  // extern "C"
