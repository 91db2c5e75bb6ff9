// The key of the local tag: made once, where no root a call is given can
// reach, and read back only when it is still the file this system made.
#include "fileutil/local_tag.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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
// its bytes are then in key. Spoiled: something else that a fresh key may
// replace, with *why in the install log's words.
Found ReadKey(KeyBytes *key, std::string *why) {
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
    if (e == 0 && text.size() == kKeySize) return Found::kSound;
    snprintf(what, sizeof what, "not %zu bytes when read", kKeySize);
  }
  INST_DEBUG(2, "INFO: the local tag key %s is not a file of this system's own: %s\n", kKey, what);
  *why = what;
  return Found::kSpoiled;
}

std::string Remedy(int e) {
  return e == ENOSPC || e == EDQUOT ? "free space in " + KeyDir() : "make " + KeyDir() + " a writable folder";
}

// Writes a fresh key under a name of its own and puts it at the key's name:
// linked when there is none, which never replaces a key another process made
// meanwhile; renamed over a spoiled one, which replaces a link or a FIFO
// itself and writes nothing through it. A rename would replace another's
// fresh key too, so it is done under a lock on the key's folder, taken
// without waiting, after a look at the key again: of the processes meeting
// one spoiled key, one replaces it and the rest take its key, or do without
// one this time when they would have to wait. At boot the random pool may
// not be ready: no key then, and the caller does without. "" when there is a
// key to read now or none for a reason that passes; else the install log's
// words for why the key can be neither had nor made.
std::string MakeKey(Found found, std::string why) {
  KeyBytes fresh;
  if (!inst::PoolBytes(fresh.b, sizeof fresh.b, GRND_NONBLOCK)) {
    INST_DEBUG(2, "INFO: no local tag key made: the random pool is not ready (%s)\n", strerror(errno));
    return {};
  }
  const std::string dir = KeyDir();
  // The folder is there on a running system; a fresh one (a test bed, a
  // first boot) gets it as the load-path files get theirs.
  if (const int e = inst::MakeDirs(dir); e != 0)
    return std::string("cannot be made: ") + strerror(e) + "; " + Remedy(e);
  inst::UniqueFd lock;
  if (found == Found::kSpoiled) {
    lock = inst::UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock) return std::string("cannot be made: ") + strerror(errno) + "; " + Remedy(errno);
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      INST_DEBUG(2, "INFO: no local tag key made: %s is locked by another process replacing it\n", dir.c_str());
      return {};
    }
    KeyBytes seen;
    found = ReadKey(&seen, &why);
    if (found == Found::kSound) return {};
  }
  if (found == Found::kFolder) return "is a folder; remove it, and the next change of a load path makes a new key";
  char tmp[sizeof kKey + 32];
  snprintf(tmp, sizeof tmp, "%s.%ld", kKey, static_cast<long>(getpid()));
  (void)unlink(tmp);
  int e = 0;
  {
    inst::UniqueFd fd(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      e = errno;
    } else if (fchmod(fd.get(), 0600) != 0 || write(fd.get(), fresh.b, kKeySize) != static_cast<ssize_t>(kKeySize) ||
               fsync(fd.get()) != 0) {
      e = errno != 0 ? errno : EIO;
    }
  }
  if (e == 0 && found == Found::kMissing && link(tmp, kKey) != 0 && errno != EEXIST) e = errno;
  if (e == 0 && found == Found::kSpoiled && rename(tmp, kKey) != 0) e = errno;
  (void)unlink(tmp);
  if (e == 0) {
    // The name in the folder lasts too, not only the key's bytes.
    inst::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) (void)fsync(folder.get());
    return {};
  }
  INST_DEBUG(2, "INFO: no local tag key made in %s: %s\n", kKey, strerror(e));
  if (found == Found::kMissing)
    return std::string("cannot be made: ") + strerror(e) + "; " + Remedy(e) +
           ", and the next change of a load path makes the key";
  return "is " + why + " and cannot be replaced: " + strerror(e) + "; " + Remedy(e) +
         ", and the next change of a load path replaces the key";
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
    Found found = ReadKey(&key, &why);
    if (found != Found::kSound) {
      if (make == 0) return 0;
      const std::string off = MakeKey(found, why);
      if (!off.empty()) {
        // Asked with make once per call (when the owners are kept): one line
        // a call, and an operator can act on it.
        instcomm_log("Kept view owners are off: the local tag key %s %s\n", kKey, off.c_str());
        return 0;
      }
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
