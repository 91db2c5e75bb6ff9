// The key of the local tag: made once, where no root a call is given can
// reach, and read back only when it is still the file this system made.
#include "fileutil/local_tag.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "base/inst_debug.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "fileutil/random_bytes.h"
#include "instcomm_log.h"

namespace {

constexpr size_t kKeySize = MORVANE_LOCAL_TAG_SIZE;
constexpr char kKey[] = MORVANE_LOCAL_TAG_KEY;
// A named maker's file: the key's name, a dot and a random word.
constexpr char kMakerPrefix[] = "local-tag.key.";
// Beside the key: what a replacer of a spoiled key locks.
constexpr char kReplacersLock[] = "local-tag.lock";

std::atomic<void (*)(inst::testing::KeyStage)> g_stage_hook{nullptr};
std::atomic<bool> g_named_only{false};

void Stage(inst::testing::KeyStage stage) {
  if (auto *hook = g_stage_hook.load()) hook(stage);
}

// The key's bytes, wiped however the scope is left.
struct KeyBytes {
  unsigned char b[kKeySize];
  ~KeyBytes() { OPENSSL_cleanse(b, sizeof b); }
};

std::string KeyDir() {
  const std::string key(kKey);
  return key.substr(0, key.rfind('/'));
}

enum class Found {
  kSound,
  kMissing,
  kSpoiled,
  kFolder,
  kNotNow,  // its status sound, but not read this time: kept, and no tag now
};

// Errors that pass (out of descriptors or memory, a call interrupted, a
// resource busy): the caller does without a tag this time, nothing is
// removed, and the install log is not troubled.
bool Passes(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS || e == EINTR || e == EAGAIN; }

// What the status of the key (or of the replacers' lock, of any size: size
// -1) shows wrong with it, in the install log's words; "" when nothing does.
std::string StatusFault(const struct stat &st, off_t size) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  char what[64] = "";
  if (st.st_uid != geteuid()) {
    snprintf(what, sizeof what, "owned by user %u", static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & 077) != 0) {
    snprintf(what, sizeof what, "open to its group or others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
  } else if (size >= 0 && st.st_size != size) {
    snprintf(what, sizeof what, "%lld bytes long, not %lld", static_cast<long long>(st.st_size),
             static_cast<long long>(size));
  }
  return what;
}

// The key as it stands. Only what the key's own status shows spoils it (a
// link, not a regular file, another owner, group or other bits, another
// size), with *why in the install log's words. Sound: a regular file (no link
// followed, never waited on) of that status whose bytes were read; they are
// then in key, and its count of names in *names. Not now: its status is
// sound, but opening or reading it failed this time (out of descriptors or
// memory, an I/O error, a security module's refusal).
Found ReadKey(KeyBytes *key, std::string *why, nlink_t *names = nullptr) {
  for (int look = 1;; ++look) {
    inst::UniqueFd fd = inst::OpenRegularFile(kKey, O_NOFOLLOW);
    const int opened = fd ? 0 : errno;
    struct stat st;
    if (fd ? fstat(fd.get(), &st) != 0 : lstat(kKey, &st) != 0) {
      // Nothing there, or no way to it (the folder missing, not a folder or
      // not searchable): making the key tells why.
      if (!fd && !Passes(errno)) return Found::kMissing;
      INST_DEBUG(2, "INFO: the local tag key %s cannot be looked at now: %s\n", kKey, strerror(errno));
      return Found::kNotNow;
    }
    if (S_ISDIR(st.st_mode)) return Found::kFolder;
    std::string fault = StatusFault(st, kKeySize);
    if (fault.empty() && opened == EACCES && (st.st_mode & S_IRUSR) == 0) {
      char what[64];
      snprintf(what, sizeof what, "not readable by its owner (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
      fault = what;
    }
    if (fault.empty() && !fd) {
      // The name held something else when it was opened: a maker of a
      // missing key linked its key in between (read as "No such file or
      // directory"), or a spoiled one was just replaced. Taking either as
      // spoiled would leave only the look under the replacers' lock to keep
      // that key: look again instead.
      if ((opened == ENOENT || opened == ELOOP || opened == EINVAL) && look < 3) continue;
      INST_DEBUG(2, "INFO: the local tag key %s cannot be read now: %s\n", kKey, strerror(opened));
      return Found::kNotNow;
    }
    if (fault.empty()) {
      std::string text;
      text.reserve(kKeySize);
      const int e = inst::ReadOpenedFile(fd.get(), text, kKeySize);
      const bool whole = e == 0 && text.size() == kKeySize;
      if (whole) memcpy(key->b, text.data(), kKeySize);
      OPENSSL_cleanse(text.data(), text.size());
      if (whole) {
        if (names != nullptr) *names = st.st_nlink;
        return Found::kSound;
      }
      // Read otherwise than its status said: spoiled only when its status
      // now says so.
      if (fstat(fd.get(), &st) == 0) fault = StatusFault(st, kKeySize);
      if (fault.empty()) {
        INST_DEBUG(2, "INFO: the local tag key %s cannot be read now: %s\n", kKey,
                   e != 0 ? strerror(e) : "fewer bytes than its size");
        return Found::kNotNow;
      }
    }
    INST_DEBUG(2, "INFO: the local tag key %s is not a file of this system's own: %s\n", kKey, fault.c_str());
    *why = fault;
    return Found::kSpoiled;
  }
}

// The names a maker makes: the key's name, a dot and 16 lowercase hex digits;
// or, in an earlier release, a dot and its pid in decimal. An operator's copy
// (".bak", ".orig", ".rpmsave", a date) is none of these.
bool IsMakersName(const char *name) {
  if (strncmp(name, kMakerPrefix, sizeof kMakerPrefix - 1) != 0) return false;
  const char *word = name + sizeof kMakerPrefix - 1;
  const size_t n = strlen(word);
  if (n == 16 && strspn(word, "0123456789abcdef") == n) return true;
  // No pid is above the kernel's limit of 4194304, nor written with a
  // leading zero.
  return n >= 1 && n <= 7 && word[0] != '0' && strspn(word, "0123456789") == n && atol(word) <= 4194304;
}

// Removes the named files of makers that were killed before they removed
// their own (a maker removes its own when it is done): a live maker holds a
// lock on its own, so only a file at a maker's name whose lock can be taken,
// and that is still the file at its name, goes. Only a regular file of ours
// is ever opened: its type read from the folder first, then again on the
// descriptor, opened without waiting so that one put there meanwhile (a FIFO)
// is never waited on.
void RemoveMakersLeftovers(const std::string &dir) {
  inst::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  const int listed = dup(folder.get());
  std::unique_ptr<DIR, int (*)(DIR *)> list(listed >= 0 ? fdopendir(listed) : nullptr, closedir);
  if (!list) {
    if (listed >= 0) close(listed);
    return;
  }
  while (const dirent *d = readdir(list.get())) {
    if (!IsMakersName(d->d_name) || (d->d_type != DT_REG && d->d_type != DT_UNKNOWN)) continue;
    struct stat st, now;
    if (fstatat(folder.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    inst::UniqueFd f(openat(folder.get(), d->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        flock(f.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    if (fstatat(folder.get(), d->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino && unlinkat(folder.get(), d->d_name, 0) == 0)
      INST_DEBUG(2, "INFO: removed %s/%s, left by a maker of the local tag key that is gone\n", dir.c_str(), d->d_name);
  }
}

// What MakersFile::Make gives besides an errno (never negative): every name
// drawn for a named file was taken, or a write of the key's bytes wrote none.
constexpr int kNamesTaken = -1;
constexpr int kNothingWritten = -2;
constexpr int kNameDraws = 4;

// A maker's own file in the key's folder, holding the key whole before it
// is put in place. Unnamed where the file system has such files: no other
// maker can name, write or remove it. Else under a random name, which other
// makers clearing leftovers list and open, and may remove in the moment
// before the maker locks it (it then draws another name); once locked, for as
// long as the maker lives, none removes it, and the maker removes it when it
// is done.
class MakersFile {
 public:
  MakersFile() = default;
  MakersFile(const MakersFile &) = delete;
  MakersFile &operator=(const MakersFile &) = delete;
  ~MakersFile() {
    if (!name_.empty()) (void)unlink(name_.c_str());
  }

  // Writes the key whole, in a named file only when named_only: 0,
  // kNamesTaken, kNothingWritten, or the errno of what failed.
  int Make(const std::string &dir, const KeyBytes &key, bool named_only) {
    if (!named_only) {
      fd_ = inst::UniqueFd(open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
      // Without unnamed files the kernel or file system answers one of these.
      if (!fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    for (int draws = 0; !fd_; ++draws) {
      if (draws == kNameDraws) return kNamesTaken;
      unsigned char word[8];
      if (!inst::PoolBytes(word, sizeof word, GRND_NONBLOCK)) return errno;
      char name[2 * sizeof word + 1];
      for (size_t i = 0; i < sizeof word; ++i) snprintf(name + 2 * i, 3, "%02x", word[i]);
      const std::string path = dir + "/" + kMakerPrefix + name;
      inst::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;
      if (!fd) return errno;
      // A maker clearing leftovers may have taken the file between its
      // making and this lock: then it is gone, and another name is drawn.
      struct stat st;
      if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
        fd_ = std::move(fd);
        name_ = path;
      }
    }
    if (fchmod(fd_.get(), 0600) != 0) return errno;
    // A short write goes on from where it stopped, so the write that fails
    // says why (a full disk, the file size limit).
    for (size_t done = 0; done < kKeySize;) {
      const ssize_t n = write(fd_.get(), key.b + done, kKeySize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return kNothingWritten;
      done += static_cast<size_t>(n);
    }
    if (fsync(fd_.get()) != 0) return errno;
    Stage(inst::testing::KeyStage::kWritten);
    return 0;
  }

  bool Named() const { return !name_.empty(); }

  // Gives the file the name path, which never replaces a file there: 0,
  // EEXIST when one stands, else the errno of what failed.
  int PlaceAt(const char *path) {
    if (name_.empty()) {
      if (linkat(fd_.get(), "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
      if (errno != ENOENT && errno != EPERM) return errno;
      // Linking a descriptor needs a capability that a process may lack
      // (every kernel asks for it when the descriptor was opened under other
      // credentials); through /proc it needs none.
      char proc[48];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
      return linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (link(name_.c_str(), path) != 0) return errno;
    Stage(inst::testing::KeyStage::kPlaced);
    return 0;
  }

 private:
  inst::UniqueFd fd_;
  std::string name_;  // "" when unnamed
};

// What happened, in the install log's words: strerror's, but for the
// errors that this code gives a meaning of its own.
std::string Words(int e) {
  switch (e) {
    case kNamesTaken:
      return std::to_string(kNameDraws) + " names drawn in a row for its maker's file were taken";
    case kNothingWritten:
      return "its maker's file took none of the key's bytes";
    case ENOENT:
      return "its folder or a file in it was removed meanwhile";
    default:
      return strerror(e);
  }
}

// What an operator does about e: only the folder's permissions, a read-only
// file system or a full one are the folder's doing; "" for anything else.
std::string Remedy(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "make " + KeyDir() + " a writable folder";
    case ENOSPC:
    case EDQUOT:
      return "free space in " + KeyDir();
    default:
      return {};
  }
}

// The install log's words for a key that e keeps from being made, or from
// replacing the spoiled one (why).
std::string NotMade(int e) {
  const std::string remedy = Remedy(e);
  return "cannot be made: " + Words(e) + "; " +
         (remedy.empty() ? "the next change of a load path tries again"
                         : remedy + ", and the next change of a load path makes the key");
}
std::string NotReplaced(const std::string &why, int e) {
  const std::string remedy = Remedy(e);
  return "is " + why + " and cannot be replaced: " + Words(e) + "; " +
         (remedy.empty() ? "the next change of a load path tries again"
                         : remedy + ", and the next change of a load path replaces the key");
}

// The first name on the way to dir that is there but not a folder; "" when
// there is none.
std::string NotAFolderOnTheWay(const std::string &dir) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    struct stat st;
    if (stat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return part;
    if (at == std::string::npos) return {};
  }
}

// How a maker ends.
struct Made {
  enum What {
    kInPlace,  // a key stands at the key's name, ours or another maker's
    kNotNow,   // none for a reason that passes: the random pool not ready,
               // out of descriptors or memory, or another process replacing
               // the key this moment
    kInLog,    // none: what is in the way goes to the install log
  } what;
  std::string log_words;  // kInLog: what is in the way, in the install log's words
};

// No key made, for e: nothing said when e passes.
Made Refused(Found found, const std::string &why, int e) {
  if (Passes(e)) {
    INST_DEBUG(2, "INFO: no local tag key made in %s now: %s\n", kKey, strerror(e));
    return {Made::kNotNow, {}};
  }
  INST_DEBUG(2, "INFO: no local tag key made in %s: %s\n", kKey, Words(e).c_str());
  return {Made::kInLog, found == Found::kMissing ? NotMade(e) : NotReplaced(why, e)};
}

// The lock that a replacer of a spoiled key holds: a file beside the key,
// holding nothing, that only the key's owner can open (the key's folder
// itself any user can open and lock). Locked without waiting; an invalid
// descriptor with *e (EWOULDBLOCK: another replacer holds it), or with what
// is wrong with the file at its name in *fault.
inst::UniqueFd LockForReplacing(const std::string &path, int *e, std::string *fault) {
  const auto failed = [e] {
    *e = errno;
    return inst::UniqueFd();
  };
  for (int look = 0; look < 2; ++look) {
    inst::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st;
    if (fd) {
      // Made here: 0600 whatever the umask took (it never adds group or
      // other bits), so that its owner can open it again.
      if (fchmod(fd.get(), 0600) != 0) return failed();
    } else {
      if (errno != EEXIST) return failed();
      // Made before: looked at first, so that nothing but a regular file of
      // ours is opened; then again on the descriptor.
      if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        return failed();
      }
      if (!(*fault = StatusFault(st, -1)).empty()) return {};
      fd = inst::UniqueFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd) return failed();
    }
    if (fstat(fd.get(), &st) != 0) return failed();
    if (!(*fault = StatusFault(st, -1)).empty()) return {};
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failed();
    return fd;
  }
  *e = ENOENT;
  return {};
}

// Makes a fresh key and puts it at the key's name: linked, which never
// replaces a key another maker put there meanwhile (that one is taken). A
// spoiled key is removed first under the replacers' lock, taken without
// waiting, after a look at the key again: of the makers meeting one spoiled
// key, one replaces it and the rest take its key, or do without one this time
// when they would have to wait. At boot the random pool may not be ready: no
// key then, and the caller does without.
Made MakeKey(Found found, std::string why) {
  KeyBytes fresh;
  if (!inst::PoolBytes(fresh.b, sizeof fresh.b, GRND_NONBLOCK)) {
    INST_DEBUG(2, "INFO: no local tag key made: the random pool is not ready (%s)\n", strerror(errno));
    return {Made::kNotNow, {}};
  }
  const std::string dir = KeyDir();
  // The folder is there on a running system; a fresh one (a test bed, a
  // first boot) gets it as the load-path files get theirs.
  if (const int e = inst::MakeDirs(dir); e != 0) {
    const std::string in_the_way = e == ENOTDIR ? NotAFolderOnTheWay(dir) : std::string();
    if (!in_the_way.empty())
      return {Made::kInLog, "cannot be made: " + in_the_way +
                                " is not a folder; remove it, and the next change of a load path makes the key"};
    return Refused(Found::kMissing, why, e);
  }
  RemoveMakersLeftovers(dir);
  inst::UniqueFd lock;
  if (found == Found::kSpoiled) {
    const std::string lock_path = dir + "/" + kReplacersLock;
    int e = 0;
    std::string lock_fault;
    lock = LockForReplacing(lock_path, &e, &lock_fault);
    if (!lock_fault.empty())
      return {Made::kInLog, "is " + why + " and cannot be replaced: " + lock_path + " is " + lock_fault +
                                "; remove it, and the next change of a load path replaces the key"};
    if (!lock && e == EWOULDBLOCK) {
      INST_DEBUG(2, "INFO: no local tag key made: %s is held by another process replacing it\n", lock_path.c_str());
      return {Made::kNotNow, {}};
    }
    if (!lock) return Refused(found, why, e);
    // The key read as spoiled may since have been replaced by a maker that
    // held this lock: this look is what keeps that key from being removed.
    KeyBytes seen;
    found = ReadKey(&seen, &why);
    if (found == Found::kSound) return {Made::kInPlace, {}};
    if (found == Found::kNotNow) return {Made::kNotNow, {}};
  }
  if (found == Found::kFolder)
    return {Made::kInLog, "is a folder; remove it, and the next change of a load path makes a new key"};
  MakersFile file;
  if (const int made = file.Make(dir, fresh, g_named_only.load()); made != 0) return Refused(found, why, made);
  // The folder takes files, so what stops a replacement is the thing at the
  // key's name itself (a mount point, an immutable file).
  if (found == Found::kSpoiled && unlink(kKey) != 0 && errno != ENOENT) {
    const int u = errno;
    if (Passes(u)) return Refused(found, why, u);
    INST_DEBUG(2, "INFO: cannot remove the spoiled local tag key %s: %s\n", kKey, strerror(u));
    return {Made::kInLog, "is " + why + " and cannot be removed: " + strerror(u) +
                              "; remove it, and the next change of a load path makes a new key"};
  }
  int placed = file.PlaceAt(kKey);
  if (placed == ENOENT && !file.Named()) {
    // Neither way of linking an unnamed file is open here: a named one.
    MakersFile named;
    if (const int made = named.Make(dir, fresh, true); made != 0) return Refused(found, why, made);
    placed = named.PlaceAt(kKey);
  }
  // EEXIST from the link alone: another maker's key stands, and is taken.
  if (placed == 0 || placed == EEXIST) {
    // The name in the folder lasts too, not only the key's bytes.
    inst::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)fsync(folder.get());
    return {Made::kInPlace, {}};
  }
  return Refused(found, why, placed);
}

struct MacFree {
  void operator()(EVP_MAC *m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

extern "C" int morvane_private_local_tag(const void *const *parts, const size_t *sizes, uint32_t count, int make,
                                         unsigned char tag[MORVANE_LOCAL_TAG_SIZE]) {
  if ((count > 0 && (parts == nullptr || sizes == nullptr)) || tag == nullptr) return 0;
  return inst::CallGuarded(0, [&] {
    KeyBytes key;
    std::string why;
    nlink_t names = 1;
    Found found = ReadKey(&key, &why, &names);
    if (found == Found::kNotNow) return 0;
    // The named files of killed makers, cleared only by a call that may make
    // the key: the first such of a process (an earlier release left them
    // too), and each that finds the key with a second name (a maker killed
    // after putting its file in place).
    static std::atomic<pid_t> cleared_by{0};
    if (make != 0 && found == Found::kSound && (names > 1 || cleared_by.exchange(getpid()) != getpid()))
      RemoveMakersLeftovers(KeyDir());
    if (found != Found::kSound) {
      if (make == 0) return 0;
      const Made made = MakeKey(found, why);
      if (made.what == Made::kInLog) {
        // Asked with make once per call (when the owners are kept): one line
        // a call, and an operator can act on it.
        instcomm_log("Kept view owners are off: the local tag key %s %s\n", kKey, made.log_words.c_str());
        return 0;
      }
      // Not now: another process may have put its key in place meanwhile.
      if ((found = ReadKey(&key, &why)) != Found::kSound) return 0;
    }
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    bool ok = ctx && EVP_MAC_init(ctx.get(), key.b, sizeof key.b, params) == 1;
    for (uint32_t i = 0; ok && i < count; ++i)
      ok = EVP_MAC_update(ctx.get(), static_cast<const unsigned char *>(parts[i]), sizes[i]) == 1;
    size_t len = 0;
    return ok && EVP_MAC_final(ctx.get(), tag, &len, MORVANE_LOCAL_TAG_SIZE) == 1 && len == MORVANE_LOCAL_TAG_SIZE ? 1
                                                                                                                   : 0;
  });
}

namespace inst::testing {
void SetKeyStageHook(void (*hook)(KeyStage)) { g_stage_hook.store(hook); }
void SetNamedKeyFilesOnly(bool named_only) { g_named_only.store(named_only); }
}  // namespace inst::testing
