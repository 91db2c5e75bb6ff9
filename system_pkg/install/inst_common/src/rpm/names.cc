// Package, RPM and image names split into their fields without asking rpm.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "instcomm_status.h"
#include "rpm/arch_suffix.h"
#include "rpm/rpm_log.h"

namespace {

// Splits package and image names into a record of name, version, release and related parts. The
// two exported parsers clear the record, copy the input into md->text and usually cut that copy
// from the right, turning separators into terminators so that fields point into it. A defaulted
// extension points at the constant here instead, and some image fields point into the exported
// buffers, where they last until a later image name overwrites them. The record goes back through
// free_rpm_mdata, after a failed parse too.
char kRpmExtension[] = "rpm";

// The text after the last '.' of s (s cut there when cut is set), or nullptr.
char *AfterLastDot(char *s) {
  char *dot = strrchr(s, '.');
  return dot == nullptr ? nullptr : dot + 1;
}

void CutBefore(char *field) { field[-1] = '\0'; }

// Writes text into one of the exported 50-byte buffers, cut to fit.
void PutBounded(char (&buf)[INST_IMG_NAME_SIZE], const std::string &text) {
  snprintf(buf, sizeof buf, "%s", text.c_str());
}

// "r" and the characters of text without its dots.
std::string Dotless(const std::string &text) {
  std::string r = "r";
  for (char c : text) {
    if (c != '.') r += c;
  }
  return r;
}

int32_t FromFileName(const char *name, rpm_name_mdata *md, uint32_t file_type) {
  char *t = md->text;
  // A name with no dot is still a success: the record then holds just its text, and the other
  // fields stay null.
  char *ext = AfterLastDot(t);
  if (ext == nullptr) return 0;
  md->extension = ext;
  if (strcasecmp(ext, "rpm") == 0) {
    CutBefore(ext);
  } else if (strstr(ext, "rpm") != nullptr) {
    return -1;
  } else if (file_type != INST_FILE_TYPE_RPM) {
    return 0;
  } else {
    md->extension = kRpmExtension;
  }

  char *last = AfterLastDot(t);
  if (last == nullptr) return -1;
  for (const std::string &s : inst::rpm::ArchSuffixList(name)) {
    if (strcasecmp(last, s.c_str()) == 0) {
      md->arch = last;
      CutBefore(last);
      break;
    }
  }
  // Looked up afresh because the text may now end earlier: foo-1-2.x86_64 has become foo-1-2,
  // which has no dot and fails with arch already set.
  last = AfterLastDot(t);
  if (last == nullptr) return -1;
  if (strcasecmp(last, "ykv") == 0 || strcasecmp(last, "host") == 0 || strcasecmp(last, "admin") == 0) {
    md->vm = last;
    CutBefore(last);
    last = AfterLastDot(t);
    if (last == nullptr) return -1;
  }
  if (strstr(last, "QMT") != nullptr) {
    md->ddts = last;
    CutBefore(last);
  }
  // Release is taken first, then version, so hyphens inside the name survive: selmo-base-1.0-r1
  // gives r1, 1.0 and selmo-base.
  char *hyphen = strrchr(t, '-');
  if (hyphen == nullptr) return -1;
  md->release = hyphen + 1;
  *hyphen = '\0';
  hyphen = strrchr(t, '-');
  if (hyphen == nullptr) return -1;
  md->version = hyphen + 1;
  *hyphen = '\0';
  md->name = t;
  return 0;
}

int32_t FromGoldenName(const char *name, rpm_name_mdata *md) {
  std::vector<std::string> tokens;
  std::string cur;
  for (const char *p = name;; ++p) {
    if (*p == '-' || *p == '\0') {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  // Without a version token there is nothing to fill the record from.
  if (tokens.size() < 4) return -1;
  PutBounded(img_name, tokens[0] + "-" + tokens[1] + "-" + tokens[2]);
  PutBounded(img_version, tokens[3]);
  PutBounded(release, Dotless(tokens[3]));
  if (tokens.size() > 4) {
    // selmo-golden-x86_64-7.3.2-v1 has r732 in release and gets r732.v1 here. Tokens after the
    // fifth are ignored.
    PutBounded(new_release, std::string(release) + "." + tokens[4]);
    md->release = new_release;
  } else {
    md->release = release;
  }
  md->name = img_name;
  md->version = img_version;
  return 0;
}

int32_t FromRpmName(const char *name, rpm_name_mdata *md) {
  char *t = md->text;
  const uint32_t hyphens = check_hypen_count(name);
  if (strstr(name, "-golden") != nullptr) return FromGoldenName(name, md);
  const bool tp = instcomm_is_tp_pkg(name, 0) != 0;
  // Two hyphens are enough for another vendor's foo-1.0-r1, while other names need three, as in
  // selmo-base-1.0-r1. What fails this test is split as an image name without a release of its
  // own.
  const bool rpm_name = (tp && hyphens > 1) || (!tp && hyphens > 2 && instcomm_is_supported_bundle_iso(name) == 0 &&
                                                instcomm_is_sp(name) == 0 && strstr(name, "-initrd.img") == nullptr);
  char *hyphen = strrchr(t, '-');
  if (hyphen == nullptr) return -1;
  if (rpm_name) {
    char *rel = hyphen + 1;
    char *qmt = strstr(rel, "QMT");
    // Searching from QMT onwards keeps r612.QMT12345 whole; a search from rel would take QMT12345
    // for the architecture.
    char *dot = strrchr(qmt != nullptr ? qmt : rel, '.');
    if (dot != nullptr) {
      char *suffix = dot + 1;
      const bool domain =
          strstr(suffix, "host") != nullptr || strstr(suffix, "admin") != nullptr || strstr(suffix, "ykv") != nullptr;
      // After a QMT part, a host, admin or ykv suffix is no architecture, so r612.QMT12345.host
      // stays whole as the release.
      if (qmt == nullptr || !domain) {
        md->arch = suffix;
        *dot = '\0';
      }
    }
    md->release = rel;
    *hyphen = '\0';
    hyphen = strrchr(t, '-');
    if (hyphen == nullptr) return -1;
    md->version = hyphen + 1;
    *hyphen = '\0';
    md->name = t;
    return 0;
  }
  // The version ends an image name and the release is made from it: selmo-mini-x86_64-7.3.2 gives
  // 7.3.2 and r732.
  md->version = hyphen + 1;
  PutBounded(release, Dotless(md->version));
  md->release = release;
  *hyphen = '\0';
  md->name = t;
  return 0;
}

}  // namespace

extern "C" {

char img_name[INST_IMG_NAME_SIZE] = "";
char img_version[INST_IMG_NAME_SIZE] = "";
char release[INST_IMG_NAME_SIZE] = "";
char new_release[INST_IMG_NAME_SIZE] = "";

int32_t instcomm_get_rpm_mdata_from_filename(const char *name, rpm_name_mdata *md, uint32_t file_type) {
  if (name == nullptr || md == nullptr) {
    RPM_UTIL_LOG("", "Some of the argument could be NULL\n");
    return -1;
  }
  memset(md, 0, sizeof *md);
  md->text = strdup(name);
  if (md->text == nullptr) return -1;
  return inst::CallGuarded(int32_t{-1}, int32_t{-1}, [&] { return FromFileName(name, md, file_type); });
}

int32_t instcomm_get_rpm_mdata_from_rpmname(const char *name, rpm_name_mdata *md) {
  if (name == nullptr || md == nullptr) {
    RPM_UTIL_LOG("", "Some of the argument could be NULL\n");
    return -1;
  }
  memset(md, 0, sizeof *md);
  md->text = strdup(name);
  if (md->text == nullptr) {
    RPM_UTIL_LOG("", "ERROR: failed to allocate memory\n");
    return -1;
  }
  return inst::CallGuarded(int32_t{-1}, int32_t{-1}, [&] { return FromRpmName(name, md); });
}

uint32_t instcomm_get_vm_type_for_repo(const rpm_name_mdata *md, uint32_t *vm_kind) {
  const inst::ExportedCall exported;
  if (md == nullptr || vm_kind == nullptr) return 0;
  // The name is tested before the vm field, so selmo-rovozaza-1.0-r1.host gives 2, not 1.
  if (md->name != nullptr && strstr(md->name, "rovozaza") != nullptr)
    *vm_kind = 2;
  else if (md->vm == nullptr)
    *vm_kind = 3;
  else if (strstr(md->vm, "ykv") != nullptr)
    *vm_kind = 3;
  else if (strstr(md->vm, "admin") != nullptr)
    *vm_kind = 2;
  else if (strstr(md->vm, "host") != nullptr)
    *vm_kind = 1;
  else
    *vm_kind = 0;
  return 0;
}

void free_rpm_mdata(rpm_name_mdata *md) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (md == nullptr || md->text == nullptr) return;
  free(md->text);
  // Fields may point into the freed text, so the whole record is cleared; a second call then finds
  // text null and returns.
  memset(md, 0, sizeof *md);
}

uint32_t check_hypen_count(const char *text) {
  const inst::CancelHold exported;
  if (text == nullptr) return 0;
  uint32_t n = 0;
  for (const char *p = text; *p != '\0'; ++p) n += *p == '-' ? 1 : 0;
  return n;
}

void replace_dots(char *text) {
  const inst::CancelHold exported;
  if (text == nullptr) return;
  const size_t len = strlen(text);
  const std::string r = Dotless(text);
  // Without a dot the result is one longer than the text: left as it is.
  if (r.size() > len) return;
  // The r takes the room one dot leaves: 7.3 becomes r73 in the same three bytes. The extra byte
  // copied is the terminator.
  memcpy(text, r.c_str(), r.size() + 1);
}

uint64_t instcomm_rpm_get_name_version_from_rpm(const char *rpm_in, char *rpm_name_out, char *rpm_version_out) {
  const inst::ExportedCall exported;
  const char *missing = rpm_in == nullptr            ? "rpm_in"
                        : rpm_name_out == nullptr    ? "rpm_name_out"
                        : rpm_version_out == nullptr ? "rpm_version_out"
                                                     : nullptr;
  if (missing != nullptr) {
    inst_debug_echo(1, "instcomm_rpm_get_name_version_from_rpm", __LINE__, "Error! Parameter %s is NULL", missing);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  const char *dash = strrchr(rpm_in, '-');
  if (dash != nullptr && dash > rpm_in) {
    // No output length is passed in, so the caller must bring enough room; strlen(rpm_in) + 1
    // bytes will do for either buffer.
    const size_t n = static_cast<size_t>(dash - rpm_in);
    memcpy(rpm_name_out, rpm_in, n);
    rpm_name_out[n] = '\0';
    strcpy(rpm_version_out, dash + 1);
  } else {
    rpm_name_out[0] = '\0';
    // With no hyphen, or just a leading one, the first character is skipped: abc gives bc and -x
    // gives x. Empty input is copied as it is, since a skip would step past its terminator.
    strcpy(rpm_version_out, rpm_in[0] != '\0' ? rpm_in + 1 : rpm_in);
  }
  return 0;
}

}  // extern "C"
