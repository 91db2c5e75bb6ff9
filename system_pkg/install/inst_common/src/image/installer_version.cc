// The installer version of an image: the build's version as it stands in the
// image's file name.
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "image/image_text.h"
#include "instcomm_runner.h"
#include "base/regular_file.h"
#include "base/shell_quote.h"

namespace inst::image {
namespace {

constexpr size_t kVersionSize = 50;

// The value after "YKV version =" of the first line that has one: the first
// blank-separated word between the line's first and second '='.
std::string BuildVersion(const std::string &text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("YKV version =") == std::string::npos) continue;
    const size_t eq = line.find('=');
    std::string field = line.substr(eq + 1);
    field = field.substr(0, field.find('='));
    // cut -d' ' -f2: the text after the first blank, up to the next.
    const size_t blank = field.find(' ');
    if (blank == std::string::npos) return std::string();
    std::string word = field.substr(blank + 1);
    return word.substr(0, word.find(' '));
  }
  return std::string();
}

Status InstallerVersion(const char *archive, const char *image, char *version) {
  static const char fn[] = "instcomm_get_installer_version";
  version[0] = '\0';
  WorkDir dir(ReportLeftDir);
  if (dir.Make(TempTemplate("installer")) != 0) {
    const int e = errno;
    IMG_LOG("sd", "ERROR: %s: mkdtemp failed, %d \n", fn, e);
    return Status::Errno(e);
  }
  const std::string cmd =
      "unzip -o " + runner::ShellQuotePath(archive) + " -d " + runner::ShellQuotePath(dir.path()) + " build-info.txt";
  if (const int rc = wsystem(cmd.c_str()); rc != 0) {
    IMG_LOG("s", "ERROR: Unable to extract build-info.txt from %s \n", archive);
    return Status::Code(static_cast<uint64_t>(static_cast<int64_t>(rc)));
  }
  IMG_LOG("s", "INFO: build-info.txt is extracted in %s\n", dir.path().c_str());
  std::string text;
  // The archive's file, not a link it carries to some file of this machine.
  UniqueFd fd = OpenRegularFile((dir.path() + "/build-info.txt").c_str(), O_NOFOLLOW);
  if (fd.valid()) {
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() < kMaxMetadataBytes;) {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string ver = BuildVersion(text);
  struct stat sb;
  if (lstat(image, &sb) != 0) {
    const int e = errno;
    IMG_LOG("sds", "ERROR: Could not stat %s, rc=%d (%s)\n", image, e, strerror(e));
    return Status::Errno(e);
  }
  std::string name = image;
  if (!S_ISLNK(sb.st_mode)) {
    IMG_LOG("", "Regular file \n");
  } else {
    char target[256] = "";
    if (readlink(image, target, sizeof target - 1) < 0) {
      const int e = errno;
      IMG_LOG("sds", "ERROR: Could not read the link %s, rc=%d (%s)\n", image, e, strerror(e));
      return Status::Errno(e);
    }
    IMG_LOG("s", "Symlink to %s\n", target);
    // A relative target is relative to the link's own directory.
    std::string resolved = target;
    if (target[0] != '/') {
      std::string copy = image;
      resolved = std::string(dirname(copy.data())) + "/" + target;
    }
    if (lstat(resolved.c_str(), &sb) != 0) {
      const int e = errno;
      IMG_LOG("sds", "ERROR: could not stat %s, rc=%d (%s)\n", image, e, strerror(e));
      return Status::Errno(e);
    }
    name = target;
  }
  // An empty version would match any name.
  const size_t at = ver.empty() ? std::string::npos : name.find(ver);
  if (at == std::string::npos) {
    IMG_LOG("ss", "ERROR: Version= %s, is not present in image %s\n", ver.c_str(), image);
    return Status::Failed();
  }
  const std::string rest = name.substr(at);
  // The caller's buffer holds 49 characters: a longer version part is a failed
  // copy, never an empty version handed over as found.
  if (rest.size() >= kVersionSize) {
    IMG_LOG("sd", "ERROR: %s:%d Failed to copy strings\n", fn, __LINE__);
    return Status::Invalid();
  }
  memcpy(version, rest.c_str(), rest.size() + 1);
  return Status::OK();
}

}  // namespace
}  // namespace inst::image

extern "C" uint64_t instcomm_get_installer_version(const char *archive, const char *image, char *version) {
  using namespace inst::image;
  using inst::Status;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (archive == nullptr || version == nullptr || image == nullptr) return Status::Invalid();
    return InstallerVersion(archive, image, version);
  });
}
