// Package-file classification: the type of a package file, the VM kind and
// SMU kind of a bundle or image, the restart a bundle needs, and everything an
// installation front end asks about a file in one call.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "bundle/bundle_internal.h"
#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_fileutil.h"
#include "instcomm_image.h"
#include "instcomm_pkgclass.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/regular_file.h"
#include "base/shell_quote.h"

namespace {

using inst::Status;

// The `file` words of the last package file that the content details looked
// at, after a first line naming that file.
constexpr const char kPkgTypeFile[] = "/install/tmp/pkg_type.txt";

using InfoPtr = inst::bundle::BundleInfoPtr;

// The deleter receives its own copy of the pointer, because free_iso_info takes the address of a
// pointer variable.
struct IsoFree {
  void operator()(iso_info *i) const { free_iso_info(&i); }
};

// What the bundle steps hand back, freed with the object.
struct BundleResult {
  uint8_t found = 0;
  // Length of both names and md5s. The destructor passes it for each list, so it must keep its
  // value even after names has been moved out to a caller.
  uint32_t count = 0;
  char **names = nullptr;
  char **md5s = nullptr;
  char *bundle_md5 = nullptr;
  bundle_info *info = nullptr;
  ~BundleResult() {
    inst_free_string_list(count, &names);
    inst_free_string_list(count, &md5s);
    free(bundle_md5);
    free_bundle_info(&info);
  }
};

// The type of a file that carries bundle metadata: 0 when it is not as it
// declares or of no known package type.
uint32_t BundleType(const char *fn, const char *path, BundleResult &r) {
  // The list and the record are checked against each other before any field of the record decides
  // the type.
  if (!is_bundle_valid(r.count, r.names, r.md5s, r.info)) {
    BUNDLE_LOG("ss", "%s: bundle %s is not in expected format\n", fn, path);
    return INST_PKG_FILE_UNKNOWN;
  }
  if (r.info->package_type == nullptr) {
    BUNDLE_LOG("ss", "%s: package type of bundle %s is NULL\n", fn, path);
    return INST_PKG_FILE_UNKNOWN;
  }
  // Changes the record in place, so a declared "smu" matches below and a caller who later receives
  // the record sees "SMU".
  instcomm_convert_to_uppercase(r.info->package_type);
  if (strcmp(r.info->package_type, "SMU") == 0) {
    // One kernel package is enough to make the whole bundle a kernel SMU. With three names and a
    // kernel package at index 1, the loop returns there and never looks at index 2. Without a name
    // list the bundle counts as a plain SMU.
    for (uint32_t i = 0; i < r.count; ++i) {
      if (r.names != nullptr && instcomm_is_kernel_pkg(r.names[i]) != 0) return INST_PKG_FILE_BUNDLE_KERNEL_SMU;
    }
    return INST_PKG_FILE_BUNDLE_SMU;
  }
  if (strcmp(r.info->package_type, "PACKAGE") == 0) return INST_PKG_FILE_BUNDLE_PACKAGE;
  if (strcmp(r.info->package_type, "HOST-ISO") == 0) return INST_PKG_FILE_BUNDLE_HOST_ISO;
  BUNDLE_LOG("sss", "%s: unknown package type of bundle %s: %s\n", fn, path, r.info->package_type);
  return INST_PKG_FILE_UNKNOWN;
}

// The type from the saved `file` words, when they were saved for this path.
uint32_t SavedType(const char *path) {
  std::string saved;
  if (inst::ReadRegularFile(kPkgTypeFile, saved, 1u << 16) != 0) return INST_PKG_FILE_UNKNOWN;
  const size_t nl = saved.find('\n');
  // The whole first line must equal the path. For a saved "/a/x.tar\nPOSIX tar archive\n", nl is 8
  // and the path "/a/x.tar" matches, leaving "POSIX tar archive\n" as the words; "/a/x.tar2" does
  // not match. This keeps the words of one file from classifying another.
  if (nl == std::string::npos || saved.compare(0, nl, path) != 0) return INST_PKG_FILE_UNKNOWN;
  const std::string words = saved.substr(nl + 1);
  // The order matters, since the first word found wins: a description holding both "text" and
  // "RPM" gives INST_PKG_FILE_TEXT.
  const struct {
    const char *word;
    uint32_t type;
  } probes[] = {{"symbolic link", INST_PKG_FILE_ISO},
                {"CD-ROM", INST_PKG_FILE_ISO},
                {"tar archive", INST_PKG_FILE_TAR},
                {"text", INST_PKG_FILE_TEXT},
                {"RPM", INST_PKG_FILE_RPM}};
  for (const auto &p : probes) {
    if (words.find(p.word) != std::string::npos) return p.type;
  }
  return INST_PKG_FILE_UNKNOWN;
}

// Finds the broad type first, then reads metadata as that type requires. Only tar files with
// metadata and RPMs reach the hand-over at the end; the other paths return earlier and leave
// *bundle_md5 and *info untouched, so callers should set both to null beforehand.
Status FilePackageType(const char *path, uint32_t &type, int32_t &subtype, char **bundle_md5, bundle_info **info,
                       char **text_err) {
  const char *fn = "instcomm_get_file_package_type";
  if (access(path, F_OK) != 0) {
    // Saved at once, because the logging call may change errno before strerror needs it.
    const int e = errno;
    BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, path);
    inst_errmsg_add_error(text_err, "Failed to access() file %s (%s)\n", path, strerror(e));
    return Status::PlainErrno(EINVAL);
  }
  if (const uint64_t st = instcomm_get_file_type(path, &type); st != 0) {
    inst_errmsg_add_error(text_err, "Failed to run the command 'file -Lb %s'\n", path);
    return Status::Code(st);
  }
  // The saved words are consulted only when the direct check gives no type. They help only if
  // ContentDetails last recorded this same path; otherwise the type stays unknown and the default
  // case returns OK.
  if (type == INST_PKG_FILE_UNKNOWN) type = SavedType(path);
  BundleResult r;
  Status st;
  switch (type) {
    case INST_PKG_FILE_ISO: {
      iso_info *raw = nullptr;
      st = Status::Code(instcomm_get_iso_info_from_iso(path, nullptr, &raw, nullptr, text_err));
      // Ownership is taken before the status is looked at, so a record that came with an error is
      // freed too.
      std::unique_ptr<iso_info, IsoFree> iso(raw);
      if (!st.ok()) {
        BUNDLE_LOG("ss", "%s: failed to extract meta-data information from ISO file %s\n", fn, path);
        inst_errmsg_add_error(text_err, "Failed to extract metadata information from ISO file %s\n", path);
        return st;
      }
      if (!iso) {
        BUNDLE_LOG("ss", "%s: no meta-data information obtained from ISO file %s\n", fn, path);
        inst_errmsg_add_error(text_err, "Metadata information extracted from ISO file %s is NULL\n", path);
        return Status::PlainErrno(EINVAL);
      }
      // ISO types 1 to 6 are passed on unchanged as the subtype. Any other value is logged and
      // leaves subtype as it came in, which is 0 from the exported function, and the call still
      // succeeds.
      if (iso->type >= 1 && iso->type <= 6) {
        subtype = static_cast<int32_t>(iso->type);
      } else {
        BUNDLE_LOG("sd", "%s: unknown or unsupported ISO type: %d\n", fn, static_cast<int>(iso->type));
      }
      return Status::OK();
    }
    case INST_PKG_FILE_TAR:
      st = Status::Code(instcomm_get_bundle_info_all(path, nullptr, &r.found, &r.count, &r.names, &r.md5s,
                                                     &r.bundle_md5, &r.info, nullptr, text_err));
      // Tested ahead of the general failure so that the disk usage reaches the log while the space
      // is still short. This branch adds no error text of its own.
      if (st == Status::Error(INSTCOMM_E_NO_SPACE)) {
        inst::bundle::LogDiskUsage();
        BUNDLE_LOG("", "Not enough space in boot partition. Hence, error main one.\n");
        return st;
      }
      if (!st.ok()) {
        inst_errmsg_add_error(text_err, "Failed to get metadata information for the file %s\n", path);
        BUNDLE_LOG("ss", "%s: failed to get information for tar file %s\n", fn, path);
        return st;
      }
      // A tar file without metadata is not an error: type stays INST_PKG_FILE_TAR and the digest,
      // if one was set, is freed with r.
      if (r.found == 0) {
        BUNDLE_LOG("ss", "%s: no meta-data file found for tar file %s\n", fn, path);
        return Status::OK();
      }
      // Replaces the tar type with the bundle's own type. This can be INST_PKG_FILE_UNKNOWN for a
      // bundle that fails its checks, yet the function still returns OK and hands over the record,
      // so callers must look at the type as well as the status.
      type = BundleType(fn, path, r);
      break;
    case INST_PKG_FILE_RPM:
      // An RPM keeps its type, so the package lists are not requested. The found flag is not
      // tested here, which means a successful call can hand over a null record.
      st = Status::Code(instcomm_get_bundle_info_all(path, nullptr, &r.found, nullptr, nullptr, nullptr, &r.bundle_md5,
                                                     &r.info, nullptr, text_err));
      if (!st.ok()) {
        BUNDLE_LOG("s", "ERROR: failed to get bundle_info for %s\n", path);
        inst_errmsg_add_error(text_err, "Failed to get metadata information for the RPM %s\n", path);
        return st;
      }
      break;
    case INST_PKG_FILE_SP:
      subtype = 6;
      BUNDLE_LOG("s", "SPINFO: %s is SP\n", path);
      return Status::OK();
    default:
      return Status::OK();
  }
  // The exchange leaves null in r, so its destructor does not free what the caller now owns. When
  // the caller passed no place for a value, it stays in r and is freed.
  if (bundle_md5 != nullptr) *bundle_md5 = std::exchange(r.bundle_md5, nullptr);
  if (info != nullptr) *info = std::exchange(r.info, nullptr);
  return Status::OK();
}

// The bundle record of a package file with metadata, for the one-answer
// questions below; nullptr (and the reason logged) otherwise.
InfoPtr ReadBundleInfo(const char *path, char **text_err) {
  uint8_t found = 0;
  bundle_info *raw = nullptr;
  const uint64_t st =
      instcomm_get_bundle_info_all(path, nullptr, &found, nullptr, nullptr, nullptr, nullptr, &raw, nullptr, text_err);
  // Wrapped before the checks, so each early return below frees whatever was delivered.
  InfoPtr info(raw);
  if (st != 0) {
    BUNDLE_LOG("sD", "Failed to extract meta-data for bundle %s: %ld\n", path, static_cast<long>(st));
    inst_errmsg_add_error(text_err, "Failed to extract metadata information for bundle %s\n", path);
    return nullptr;
  }
  // Both the flag and the record are needed, so callers can treat a non-null result as usable
  // metadata.
  if (found != 1 || !info) {
    BUNDLE_LOG("s", "No meta-data available for bundle %s\n", path);
    inst_errmsg_add_error(text_err, "No metadata information available for bundle %s\n", path);
    return nullptr;
  }
  return info;
}

// Classifies the file from the output of "file", then collects the metadata for that kind. *type
// is written once classification has been reached, even if a later step fails, while *info and the
// RPM outputs are written only on success. *has_mdata is only ever set to 1 here, so the caller
// has to start it at 0.
Status ContentDetails(const char *pkg, const char *iso_dir, const char *bundle_dir, uint8_t *mounted, int32_t *type,
                      uint8_t *has_mdata, iso_info **iso, bundle_info **info, char **yaml, char ***rpm_names,
                      uint32_t *rpm_count) {
  const char *fn = "instcomm_get_package_content_details";
  if (access(pkg, F_OK) != 0) {
    BUNDLE_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, pkg);
    return Status::PlainErrno(EINVAL);
  }
  for (const char *d : {iso_dir, bundle_dir}) {
    if (access(d, F_OK) != 0) {
      BUNDLE_LOG("s", "Failed to access directory %s\n", d);
      return Status::Failed();
    }
  }
  // The callees' error texts are not handed over.
  char *text_err = nullptr;
  // The `file` words of this file are kept, after its path, for the fallback
  // of the classification.
  (void)unlink(kPkgTypeFile);
  char words[1024] = "";
  // The path is quoted because a shell parses this command. The finished command is then passed as
  // an argument to "%s", so a percent sign in the path is not read as a format conversion.
  const std::string cmd = "file -Lb " + inst::runner::ShellQuotePath(pkg) + " 2>&1";
  if (inst_runcmd(words, sizeof words, "%s", cmd.c_str()) != 0) {
    const int e = errno;
    BUNDLE_LOG("ssds", "%s: failed to get file type (cmd='%s'): %d(%s)\n", fn, cmd.c_str(), e, strerror(e));
    // EIO stands in when errno is 0, so that the failure still carries an error number.
    return Status::Errno(e != 0 ? e : EIO);
  }
  {
    // Writes the path line followed by the words, the layout SavedType expects. Failure is
    // ignored, since the record only serves a fallback. O_NOFOLLOW refuses a symbolic link at this
    // fixed name, and the block closes the file before metadata is read.
    inst::UniqueFd fd(open(kPkgTypeFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::string saved = std::string(pkg) + "\n" + words + "\n";
    if (fd) (void)!write(fd.get(), saved.data(), saved.size());
  }
  int32_t t = INST_PKG_FILE_UNKNOWN;
  // The order decides between overlapping answers: instcomm_is_sp is asked before the "text" and
  // "RPM" words, so an SP file is not classed by those, but a CD-ROM image or tar archive is never
  // put to that test.
  if (strstr(words, "CD-ROM") != nullptr)
    t = INST_PKG_FILE_ISO;
  else if (strstr(words, "tar archive") != nullptr)
    t = INST_PKG_FILE_TAR;
  else if (instcomm_is_sp(pkg) != 0)
    t = INST_PKG_FILE_SP;
  else if (strstr(words, "text") != nullptr)
    t = INST_PKG_FILE_TEXT;
  else if (strstr(words, "RPM") != nullptr)
    t = INST_PKG_FILE_RPM;
  *mounted = 0;
  Status st;
  BundleResult r;
  const bool new_fmt = g_inst_pkg_fmt_info.new_fmt == 1;
  if (t == INST_PKG_FILE_ISO) {
    if (yaml != nullptr && new_fmt) {
      uint8_t found = 1;
      char *meta = nullptr, *vm = nullptr;
      // The two kinds of ISO need different arguments: the second also passes the vm string
      // obtained by its check. If neither check accepts the file, meta stays null and the caller's
      // *yaml is kept.
      if (instcomm_is_supported_bundle_iso(pkg) != 0) {
        (void)instcomm_get_bundle_meta(pkg, &found, &meta, 1, nullptr, &text_err);
      } else if (instcomm_is_vexil_iso(pkg, &vm) != 0) {
        (void)instcomm_get_bundle_meta(pkg, &found, &meta, 0, vm, &text_err);
      }
      free(vm);
      if (meta != nullptr) {
        // The old text is released first, so *yaml must be null or heap memory on entry. It is
        // replaced even if reading the ISO information fails afterwards.
        free(*yaml);
        *yaml = meta;
      }
    }
    st = Status::Code(instcomm_get_iso_info_from_iso(pkg, iso_dir, iso, mounted, &text_err));
    if (!st.ok()) {
      BUNDLE_LOG("ss", "%s: failed to extract meta-data information from ISO file %s\n", fn, pkg);
    } else if (*iso == nullptr) {
      BUNDLE_LOG("ss", "%s: no meta-data information obtained from ISO file %s\n", fn, pkg);
      st = Status::PlainErrno(EINVAL);
    }
  } else if (t == INST_PKG_FILE_TAR || t == INST_PKG_FILE_RPM) {
    // Unlike FilePackageType, this passes bundle_dir and asks for the package lists for RPMs as
    // well as tar files.
    st = Status::Code(instcomm_get_bundle_info_all(pkg, bundle_dir, &r.found, &r.count, &r.names, &r.md5s,
                                                   &r.bundle_md5, &r.info, nullptr, &text_err));
    if (!st.ok()) {
      BUNDLE_LOG("ss",
                 t == INST_PKG_FILE_TAR ? "%s: failed to get information for tar file %s\n"
                                        : "%s: failed to get information for rpm file %s\n",
                 fn, pkg);
    } else if (r.found == 0) {
      BUNDLE_LOG("ss",
                 t == INST_PKG_FILE_TAR ? "%s: no meta-data file found for tar file %s\n"
                                        : "%s: no meta-data file found for rpm file %s\n",
                 fn, pkg);
    } else {
      *has_mdata = 1;
      // Only a tar file gets a narrower type from its metadata; an RPM stays INST_PKG_FILE_RPM.
      if (t == INST_PKG_FILE_TAR) t = static_cast<int32_t>(BundleType(fn, pkg, r));
    }
  } else if (t == INST_PKG_FILE_SP) {
    if (yaml != nullptr && new_fmt) {
      uint8_t found = 1;
      char *meta = nullptr;
      (void)instcomm_get_bundle_meta(pkg, &found, &meta, 1, nullptr, &text_err);
      if (meta != nullptr) {
        free(*yaml);
        *yaml = meta;
      }
    } else {
      // Reached when the caller gave no yaml pointer or when the new package format is off; the
      // word "doesn't" appears in the message only in the first case.
      BUNDLE_LOG("s", "SPERROR: Failed to get info.Buffer %s exist\n", yaml != nullptr ? "" : "doesn't");
      st = Status::Failed();
    }
  }
  free(text_err);
  *type = t;
  // On failure r keeps the record and the lists and frees them on return. On success the count is
  // given even if rpm_names is null, in which case the names themselves are freed with r.
  if (st.ok()) {
    *info = std::exchange(r.info, nullptr);
    if (rpm_names != nullptr) {
      *rpm_names = std::exchange(r.names, nullptr);
      *rpm_count = r.count;
    } else {
      *rpm_count = r.count;
    }
  }
  return st;
}

}  // namespace

extern "C" {

uint64_t instcomm_get_file_package_type(const char *path, uint32_t *type, int32_t *subtype, char **bundle_md5,
                                        bundle_info **info, char **err) {
  // Only these three pointers are required; bundle_md5 and info may be null. Whichever of type and
  // subtype is present is set to 0, so a caller that ignores the status does not read an
  // uninitialised value.
  if (path == nullptr || type == nullptr || subtype == nullptr) {
    BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "instcomm_get_file_package_type", __LINE__);
    if (type != nullptr) *type = 0;
    if (subtype != nullptr) *subtype = 0;
    return Status::Invalid().code();
  }
  char *text_err = nullptr;
  // Results are gathered in locals and copied out whatever the status. If a tar file's metadata
  // cannot be read, the caller gets an error together with INST_PKG_FILE_TAR and subtype 0.
  uint32_t t = 0;
  int32_t sub = 0;
  const uint64_t st = inst::CallGuarded(Status::NoMemory(), Status::Failed(),
                                        [&] { return FilePackageType(path, t, sub, bundle_md5, info, &text_err); });
  *type = t;
  *subtype = sub;
  inst_errmsg_hand_over(err, text_err);
  return st;
}

// Rewrites os in upper case in the caller's buffer, so it must be writable and not a string
// literal. For example, "ykv" becomes "YKV" and gives 3. Null and unlisted names give 0.
uint32_t instcomm_get_vm_type_from_os_type(char *os) {
  const inst::CancelHold exported;
  if (os == nullptr) return 0;
  instcomm_convert_to_uppercase(os);
  if (strcasecmp(os, "HOST") == 0) return 1;
  if (strcasecmp(os, "YKV") == 0) return 3;
  if (strcasecmp(os, "TESSARIN") == 0) return 2;
  return 0;
}

// Translates the ISO's own type number into the codes of instcomm_get_vm_type_from_os_type, plus
// 6, which that function never returns. ISO type 4, for instance, gives 1, the code for "HOST". A
// result of 0 covers a null path, unreadable metadata and an unmapped type alike; the log tells
// them apart.
uint32_t instcomm_get_iso_vm_type(const char *path) {
  if (path == nullptr) {
    BUNDLE_LOG("", "To get ISO vm type: ISO is empty\n");
    return 0;
  }
  return inst::CallGuarded(0u, [&]() -> uint32_t {
    iso_info *raw = nullptr;
    char *err = nullptr;
    const uint64_t st = instcomm_get_iso_info_from_iso(path, nullptr, &raw, nullptr, &err);
    free(err);
    std::unique_ptr<iso_info, IsoFree> iso(raw);
    if (st != 0) {
      BUNDLE_LOG("sD", "Failed to extract meta-data for ISO %s: %ld\n", path, static_cast<long>(st));
      return 0;
    }
    if (!iso) {
      BUNDLE_LOG("s", "No meta-data information obtained from ISO file %s\n", path);
      return 0;
    }
    switch (iso->type) {
      case 2:
        return 2;
      case 3:
        return 3;
      case 4:
        return 1;
      case 5:
        return 6;
      default:
        BUNDLE_LOG("sd", "No corresponding vm type found for ISO %s: type=%d\n", path, static_cast<int>(iso->type));
        return 0;
    }
  });
}

uint32_t instcomm_get_bundle_vm_type(const char *path) {
  if (path == nullptr) {
    BUNDLE_LOG("", "To get bundle vm type: bundle is empty\n");
    return 0;
  }
  return inst::CallGuarded(0u, [&]() -> uint32_t {
    char *err = nullptr;
    InfoPtr info = ReadBundleInfo(path, &err);
    free(err);
    // The os string belongs to the record, so converting it in place is harmless: the record is
    // freed when the lambda returns.
    return info ? instcomm_get_vm_type_from_os_type(info->os) : 0;
  });
}

// Answers 7 for a kernel SMU, 4 for another SMU, 1 for "HOST-ISO" and 0 for the rest, including
// "PACKAGE" and failures. Callers who must tell a failure from an ordinary 0 need the err text.
uint32_t instcomm_get_bundle_package_type(const char *path, char **err) {
  if (path == nullptr) {
    BUNDLE_LOG("", "To get bundle vm type: bundle is empty\n");
    return 0;
  }
  char *text_err = nullptr;
  const uint32_t kind = inst::CallGuarded(0u, [&]() -> uint32_t {
    InfoPtr info = ReadBundleInfo(path, &text_err);
    if (!info || info->package_type == nullptr) return 0;
    instcomm_convert_to_uppercase(info->package_type);
    // The kernel test looks at the bundle's own name here, whereas BundleType looks at the names
    // of the packages inside, so the two can differ for one bundle.
    if (strcmp(info->package_type, "SMU") == 0) return instcomm_is_kernel_pkg(info->name) != 0 ? 7 : 4;
    return strcmp(info->package_type, "HOST-ISO") == 0 ? 1 : 0;
  });
  inst_errmsg_hand_over(err, text_err);
  return kind;
}

// Maps the declared restart to 3 for "reboot", 2 for "manual-reload" and 1 for "dependent". The
// comparison is case-sensitive and the field is not converted first, so "Reboot" gives 0, the same
// answer as missing metadata.
uint32_t instcomm_check_reload_type(const char *path) {
  if (path == nullptr) {
    BUNDLE_LOG("", "Error, pkg name is Empty\n");
    return 0;
  }
  return inst::CallGuarded(0u, [&]() -> uint32_t {
    char *err = nullptr;
    InfoPtr info = ReadBundleInfo(path, &err);
    free(err);
    if (!info || info->restart_type == nullptr) return 0;
    if (strcmp(info->restart_type, "reboot") == 0) return 3;
    if (strcmp(info->restart_type, "manual-reload") == 0) return 2;
    return strcmp(info->restart_type, "dependent") == 0 ? 1 : 0;
  });
}

const char *kernel_smu_type_name(int32_t type) {
  const inst::CancelHold exported;
  static const char *const kNames[] = {"Rovozaza Kernel base", "Rovozaza Kernel libexec ", "Rovozaza Kernel qemu",
                                       "YKV Kernel base",      "YKV Kernel libexec",       "YKV Kernel qemu"};
  // The bound 6 is the number of entries in kNames and must change with it. Type 3 gives "YKV
  // Kernel base", while -1 and 6 give "unknown". The strings are static, so callers must not free
  // them.
  return type >= 0 && type < 6 ? kNames[type] : "unknown";
}

uint64_t instcomm_get_package_content_details(const char *pkg, const char *iso_dir, const char *bundle_dir,
                                              uint8_t *mounted, int32_t *type, uint8_t *has_mdata, iso_info **iso,
                                              bundle_info **info, char **yaml, char ***rpm_names, uint32_t *rpm_count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // yaml and rpm_names are left out of the test because they are optional for most files, though
    // an SP file fails later without yaml. On this path none of the outputs is written.
    if (pkg == nullptr || iso_dir == nullptr || bundle_dir == nullptr || mounted == nullptr || type == nullptr ||
        has_mdata == nullptr || iso == nullptr || info == nullptr || rpm_count == nullptr) {
      BUNDLE_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", "instcomm_get_package_content_details",
                 __LINE__);
      return Status::Invalid();
    }
    return ContentDetails(pkg, iso_dir, bundle_dir, mounted, type, has_mdata, iso, info, yaml, rpm_names, rpm_count);
  });
}

}  // extern "C"
