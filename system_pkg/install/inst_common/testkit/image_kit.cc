#include "image_kit.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace inst_test {
namespace {

constexpr const char kStandInDir[] = "/opt/vexil/image-kit/bin";
// Set as the last step of Enter, so it stays false until EnterImageKit has run and fallen back.
bool g_stand_in = false;

// Whether the kernel mounts a tiny ISO 9660 image.
bool KernelMountsIso() {
  const std::string dir = "/tmp/iso-probe";
  fs::remove_all(dir);
  fs::create_directories(dir + "/tree");
  fs::create_directories(dir + "/mnt");
  std::ofstream(dir + "/tree/probe.txt") << "probe\n";
  bool ok = false;
  // The full path bypasses PATH, so the answer is about the kernel and not about some other mount
  // program.
  if (MakeIso(dir + "/tree", dir + "/probe.iso").empty() &&
      Shell("/usr/bin/mount -o ro,loop " + dir + "/probe.iso " + dir + "/mnt 2>/dev/null") == 0) {
    ok = true;
    // Must precede the removal below, which would otherwise descend into the read-only image and
    // throw.
    umount((dir + "/mnt").c_str());
  }
  fs::remove_all(dir);
  return ok;
}

std::string Enter() {
  if (const std::string& e = EnterInstallKit(); !e.empty()) return e;
  if (KernelMountsIso()) return "";
  std::error_code ec;
  fs::create_directories(kStandInDir, ec);
  const std::string to = std::string(kStandInDir) + "/mount";
  // The source was staged by EnterInstallKit. A folder that could not be made above shows up here
  // as a failed copy.
  fs::copy_file(std::string(kToolDir) + "iso_mount_standin", to, fs::copy_options::overwrite_existing, ec);
  if (ec) return "cannot stage the mount stand-in: " + ec.message();
  fs::permissions(to, fs::perms(0755), ec);
  const char* path = getenv("PATH");
  setenv("PATH", (std::string(kStandInDir) + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  g_stand_in = true;
  return "";
}

// Newc headers hold each number as eight hex digits: mode 0100644 becomes "000081A4". Values must
// fit in 32 bits, since the buffer cuts off any further digit.
void Hex8(std::string& out, unsigned long v) {
  char buf[9];
  snprintf(buf, sizeof buf, "%08lX", v);
  out += buf;
}

// Pads by the size of the whole archive, which works because it starts empty and every member ends
// on a multiple of 4. A first member "etc" has 110 header bytes and 4 name bytes, 114 in all,
// padded to 116.
void Pad4(std::string& out) {
  while (out.size() % 4 != 0) out += '\0';
}

void NewcMember(std::string& out, unsigned long ino, unsigned long mode, const std::string& name,
                const std::string& data) {
  out += "070701";
  // In newc order: inode, mode, uid, gid, links, mtime, data size, four device numbers, name size,
  // checksum. The name size counts the NUL, and the fixed mtime keeps the bytes equal from run to
  // run.
  const unsigned long fields[] = {ino, mode, 0, 0, 1, 1600000000, data.size(), 0, 0, 0, 0, name.size() + 1, 0};
  for (unsigned long f : fields) Hex8(out, f);
  out += name;
  out += '\0';
  Pad4(out);
  out += data;
  Pad4(out);
}

}  // namespace

// Enter runs once per process; later calls get the same result, a failure included.
const std::string& EnterImageKit() {
  static const std::string result = Enter();
  return result;
}

bool IsoMountStandIn() { return g_stand_in; }

std::string WriteTree(const std::string& dir, const std::vector<TreeEntry>& entries) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const TreeEntry& e : entries) {
    // The path must be relative: joining an absolute one would discard dir.
    const fs::path p = fs::path(dir) / e.path;
    fs::create_directories(e.kind == TreeEntry::kDir ? p : p.parent_path(), ec);
    if (ec) return "mkdir " + p.string() + ": " + ec.message();
    if (e.kind == TreeEntry::kFile) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << e.data;
      if (!out) return "cannot write " + p.string();
    } else if (e.kind == TreeEntry::kLink) {
      // create_symlink fails on an existing name, so an earlier entry is cleared first. The target
      // need not exist.
      fs::remove(p, ec);
      fs::create_symlink(e.data, p, ec);
      if (ec) return "symlink " + p.string() + ": " + ec.message();
    }
  }
  return "";
}

std::string MakeIso(const std::string& dir, const std::string& iso) {
  std::string out;
  if (ShellOut("genisoimage -quiet -R -o " + ShQuote(iso) + " " + ShQuote(dir) + " 2>&1", out) != 0)
    return "genisoimage: " + out;
  return "";
}

std::string MakeInitrd(const std::vector<TreeEntry>& entries, const std::string& path, bool gzip) {
  std::string a;
  unsigned long ino = 100;
  for (const TreeEntry& e : entries) {
    // The high octal digits give the file type: 04 directory, 012 link, 010 regular file.
    const unsigned long mode = e.kind == TreeEntry::kDir ? 040755 : e.kind == TreeEntry::kLink ? 0120777 : 0100644;
    NewcMember(a, ino++, mode, e.path, e.kind == TreeEntry::kDir ? std::string() : e.data);
  }
  // Readers stop at this name, so it has to come last.
  NewcMember(a, 0, 0, "TRAILER!!!", "");
  while (a.size() % 512 != 0) a += '\0';
  const std::string raw = gzip ? path + ".raw" : path;
  {
    // The block closes the stream before gzip reads the file; otherwise buffered bytes could be
    // missing.
    std::ofstream out(raw, std::ios::binary | std::ios::trunc);
    out << a;
    if (!out) return "cannot write " + raw;
  }
  if (gzip && Shell("gzip -c " + ShQuote(raw) + " > " + ShQuote(path) + " && rm -f " + ShQuote(raw)) != 0)
    return "gzip failed";
  return "";
}

std::vector<std::string> MountsUnder(const std::string& prefix) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field. Spaces in it are written as \040, so it reads as one
    // word and is returned in that form.
    if (f >> id >> parent >> dev >> root >> point && point.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(point);
    }
  }
  return out;
}

// Names come in directory order, unsorted; a folder that cannot be opened gives an empty list.
std::vector<std::string> EntriesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string Md5Of(const std::string& path) {
  std::string out;
  if (ShellOut("md5sum " + ShQuote(path), out) != 0) return "";
  return out.substr(0, out.find(' '));
}

}  // namespace inst_test
