// The key of the local tag: made once, where no root a call is given can
// reach, and read back only when it is still the file this system made.
#include "fileutil/local_tag.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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

enum class Found { kSound, kMissing, kSpoiled, kFolder };

// The key as it stands. Sound: a regular file (no link followed, never
// waited on), ours, with no group or other bits, of exactly the key's size;
// its bytes are then in key and its count of names in *names. Spoiled:
// something else that a fresh key may replace, with *why in the install
// log's words.
Found ReadKey(KeyBytes *key, std::string *why, nlink_t *names = nullptr) {
  inst::UniqueFd fd = inst::OpenRegularFile(kKey, O_NOFOLLOW);
  if (!fd) {
    const int e = errno;
    struct stat st;
    if (e == EISDIR) return Found::kFolder;
    // Nothing there, or no way to it (the folder missing or not a folder):
    // making the key tells why.
    if (lstat(kKey, &st) != 0) return Found::kMissing;
    *why = S_ISLNK(st.st_mode)    ? "a symbolic link"
           : !S_ISREG(st.st_mode) ? "not a regular file"
                                  : std::string("not readable (") + strerror(e) + ")";
    return Found::kSpoiled;
  }
  struct stat st;
  char what[64] = "";
  if (fstat(fd.get(), &st) != 0) {
    snprintf(what, sizeof what, "not readable (%s)", strerror(errno));
  } else if (st.st_uid != geteuid()) {
    snprintf(what, sizeof what, "owned by user %u", static_cast<unsigned>(st.st_uid));
  } else if ((st.st_mode & 077) != 0) {
    snprintf(what, sizeof what, "open to its group or others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
  } else if (st.st_size != static_cast<off_t>(kKeySize)) {
    snprintf(what, sizeof what, "%lld bytes long, not %zu", static_cast<long long>(st.st_size), kKeySize);
  }
  if (what[0] == '\0') {
    std::string text;
    text.reserve(kKeySize);
    const int e = inst::ReadOpenedFile(fd.get(), text, kKeySize);
    if (e == 0 && text.size() == kKeySize) memcpy(key->b, text.data(), kKeySize);
    OPENSSL_cleanse(text.data(), text.size());
    if (e == 0 && text.size() == kKeySize) {
      if (names != nullptr) *names = st.st_nlink;
      return Found::kSound;
    }
    snprintf(what, sizeof what, "not %zu bytes when read", kKeySize);
  }
  INST_DEBUG(2, "INFO: the local tag key %s is not a file of this system's own: %s\n", kKey, what);
  *why = what;
  return Found::kSpoiled;
}

// Removes the named files of makers that are gone (killed before they
// removed theirs): a live maker holds a lock on its own, so only a file
// whose lock can be taken, and that is still the file at its name, goes.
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
    if (strncmp(d->d_name, kMakerPrefix, sizeof kMakerPrefix - 1) != 0) continue;
    inst::UniqueFd f(openat(folder.get(), d->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st, now;
    if (!f || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        flock(f.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    if (fstatat(folder.get(), d->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino && unlinkat(folder.get(), d->d_name, 0) == 0)
      INST_DEBUG(2, "INFO: removed %s/%s, left by a maker of the local tag key that is gone\n", dir.c_str(), d->d_name);
  }
}

// A maker's own file in the key's folder, holding the key whole before it
// is put in place, so no other maker can name, write or remove it: unnamed
// where the file system has such files; else under a random name, locked
// for as long as the maker lives and removed when it is done.
class MakersFile {
 public:
  MakersFile() = default;
  MakersFile(const MakersFile &) = delete;
  MakersFile &operator=(const MakersFile &) = delete;
  ~MakersFile() {
    if (!name_.empty()) (void)unlink(name_.c_str());
  }

  // Writes the key whole: 0, or the errno of what failed.
  int Make(const std::string &dir, const KeyBytes &key, bool named) {
    if (!named) {
      fd_ = inst::UniqueFd(open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
      // Without unnamed files the kernel or file system answers one of these.
      if (!fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    for (int tries = 0; !fd_; ++tries) {
      unsigned char word[8];
      if (!inst::PoolBytes(word, sizeof word, GRND_NONBLOCK)) return errno;
      char name[2 * sizeof word + 1];
      for (size_t i = 0; i < sizeof word; ++i) snprintf(name + 2 * i, 3, "%02x", word[i]);
      const std::string path = dir + "/" + kMakerPrefix + name;
      inst::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
      if (!fd) {
        if (errno == EEXIST && tries < 3) continue;
        return errno;
      }
      // A maker clearing leftovers may have taken the file between its
      // making and this lock: then it is gone, and another name is drawn.
      struct stat st;
      if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
        fd_ = std::move(fd);
        name_ = path;
      } else if (tries >= 3) {
        return EAGAIN;
      }
    }
    if (fchmod(fd_.get(), 0600) != 0) return errno;
    if (write(fd_.get(), key.b, kKeySize) != static_cast<ssize_t>(kKeySize)) return errno != 0 ? errno : EIO;
    if (fsync(fd_.get()) != 0) return errno;
    Stage(inst::testing::KeyStage::kWritten);
    return 0;
  }

  bool Named() const { return !name_.empty(); }

  // Gives the file the key's name, which never replaces a key there: 0,
  // EEXIST when one stands, else the errno of what failed.
  int PlaceAt(const char *key) {
    if (name_.empty()) {
      if (linkat(fd_.get(), "", AT_FDCWD, key, AT_EMPTY_PATH) == 0) return 0;
      if (errno != ENOENT && errno != EPERM) return errno;
      // Linking a descriptor needs a capability that a process may lack;
      // through /proc it needs none.
      char proc[48];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
      return linkat(AT_FDCWD, proc, AT_FDCWD, key, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (link(name_.c_str(), key) != 0) return errno;
    Stage(inst::testing::KeyStage::kPlaced);
    return 0;
  }

 private:
  inst::UniqueFd fd_;
  std::string name_;  // "" when unnamed
};

std::string Remedy(int e) {
  return e == ENOSPC || e == EDQUOT ? "free space in " + KeyDir() : "make " + KeyDir() + " a writable folder";
}

// The install log's words for a key that the folder keeps from being made,
// or from replacing the spoiled one (why).
std::string NotMade(int e) {
  return std::string("cannot be made: ") + strerror(e) + "; " + Remedy(e) +
         ", and the next change of a load path makes the key";
}
std::string NotReplaced(const std::string &why, int e) {
  return "is " + why + " and cannot be replaced: " + strerror(e) + "; " + Remedy(e) +
         ", and the next change of a load path replaces the key";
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
    kNotNow,   // none for a reason that passes: the random pool not ready, or
               // another process replacing the key this moment
    kOff,      // none: what is in the way, in the install log's words
  } what;
  std::string off;
};

// Makes a fresh key and puts it at the key's name: linked, which never
// replaces a key another maker put there meanwhile (that one is taken). A
// spoiled key is removed first under a lock on the key's folder, taken
// without waiting, after a look at the key again: of the makers meeting one
// spoiled key, one replaces it and the rest take its key, or do without one
// this time when they would have to wait. At boot the random pool may not be
// ready: no key then, and the caller does without.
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
      return {Made::kOff, "cannot be made: " + in_the_way +
                              " is not a folder; remove it, and the next change of a load path makes the key"};
    return {Made::kOff, NotMade(e)};
  }
  RemoveMakersLeftovers(dir);
  inst::UniqueFd lock;
  if (found == Found::kSpoiled) {
    lock = inst::UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock) return {Made::kOff, NotReplaced(why, errno)};
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      INST_DEBUG(2, "INFO: no local tag key made: %s is locked by another process replacing it\n", dir.c_str());
      return {Made::kNotNow, {}};
    }
    KeyBytes seen;
    found = ReadKey(&seen, &why);
    if (found == Found::kSound) return {Made::kInPlace, {}};
  }
  if (found == Found::kFolder)
    return {Made::kOff, "is a folder; remove it, and the next change of a load path makes a new key"};
  MakersFile file;
  int e = file.Make(dir, fresh, g_named_only.load());
  // The folder takes files, so what stops a replacement is the thing at the
  // key's name itself (a mount point, an immutable file).
  if (e == 0 && found == Found::kSpoiled && unlink(kKey) != 0 && errno != ENOENT) {
    const int u = errno;
    INST_DEBUG(2, "INFO: cannot remove the spoiled local tag key %s: %s\n", kKey, strerror(u));
    return {Made::kOff, "is " + why + " and cannot be removed: " + strerror(u) +
                            "; remove it, and the next change of a load path makes a new key"};
  }
  if (e == 0) e = file.PlaceAt(kKey);
  if (e == ENOENT && !file.Named()) {
    // Neither way of linking an unnamed file is open here: a named one.
    MakersFile named;
    if ((e = named.Make(dir, fresh, true)) == 0) e = named.PlaceAt(kKey);
  }
  if (e == 0 || e == EEXIST) {
    // The name in the folder lasts too, not only the key's bytes.
    inst::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)fsync(folder.get());
    return {Made::kInPlace, {}};
  }
  INST_DEBUG(2, "INFO: no local tag key made in %s: %s\n", kKey, strerror(e));
  return {Made::kOff, found == Found::kMissing ? NotMade(e) : NotReplaced(why, e)};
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
    // A maker's named file left by one that is gone: once a process (an
    // earlier release left them too), and whenever the key has a second name.
    static std::atomic<pid_t> cleared_by{0};
    if (make != 0 && found == Found::kSound && (names > 1 || cleared_by.exchange(getpid()) != getpid()))
      RemoveMakersLeftovers(KeyDir());
    if (found != Found::kSound) {
      if (make == 0) return 0;
      const Made made = MakeKey(found, why);
      if (made.what == Made::kOff) {
        // Asked with make once per call (when the owners are kept): one line
        // a call, and an operator can act on it.
        instcomm_log("Kept view owners are off: the local tag key %s %s\n", kKey, made.off.c_str());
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
void SetNamedKeyFilesOnly(bool named) { g_named_only.store(named); }
}  // namespace inst::testing
