// The process-wide metadata cache and the metadata query behind it. A miss
// runs one rpm query (through the query wrapper, which serves the custom tags)
// that prints the scalar fields and the four dependency lists together; a
// list of package files is queried with one run for all of them.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/c_boundary.h"
#include "base/fork_locks.h"
#include "rpm/rpm_shared.h"
#include "base/file_ops.h"
#include "inst_strlist.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/regular_file.h"
#include "rpm/mdata_cache.h"
#include "rpm/mdata_internal.h"
#include "rpm/rpm_log.h"
#include "rpmcmd/rpm_args.h"
#include "rpmcmd/rpm_query.h"
#include "runner/rpm_policy.h"
#include "runner/runner_settings.h"
#include "base/shell_quote.h"
#include "base/unique_fd.h"

extern "C" {
rpm_mdata_info gl_mdata_info = {nullptr, PTHREAD_MUTEX_INITIALIZER};
}

namespace {

using inst::rpm::kWrapper;
constexpr const char kCaptureFsUsage[] = INSTCOMM_INSTALL_FUNCTIONS_SOURCE "capture_fs_usage";
constexpr int kAttempts = 3;
constexpr size_t kPieceMax = 2047;
// The largest requires or obsoletes output read into a list.
constexpr size_t kListFileMax = 64u << 20;

std::atomic<int64_t> g_lock_wait_ms{100'000};

using inst::Status;

// The end of a wait for the cache, as pthread's timed waits take it.
struct timespec LockDeadline() {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  const int64_t ms = g_lock_wait_ms.load();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1'000'000;
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  return deadline;
}

// The keys whose rpm query runs with the cache lock let go, so that lookups of
// other keys are answered meanwhile; a lookup of such a key waits for that
// answer rather than asking rpm a second time. Guarded by the cache lock.
std::unordered_set<std::string> g_asked;
pthread_cond_t g_answered = PTHREAD_COND_INITIALIZER;

// In a forked child nobody asks rpm for the parent's keys, nor waits.
void ResetAskedInChild() {
  g_asked.clear();
  g_answered = PTHREAD_COND_INITIALIZER;
}

// The exported lock, which callers may take themselves, under the fork
// handlers.
inst::ForkLock g_cache_lock(gl_mdata_info.lock, ResetAskedInChild);

// Takes the cache lock within the wait; 0 or the errno-form status.
Status LockCache() {
  const struct timespec deadline = LockDeadline();
  const int rc = g_cache_lock.LockBy(deadline);
  if (rc != 0) return Status::Errno(rc);
  inst::rpm::DebugLine("THRPMINFO: Locked by thread %ld\n", static_cast<long>(pthread_self()));
  return Status::OK();
}

void UnlockCache() {
  const int rc = g_cache_lock.Unlock();
  if (rc != 0) RPM_LOG("s", "RPMWARNING: Failed to unlock mutex %s\n", strerror(rc));
}

struct CacheLock {
  Status status = LockCache();
  ~CacheLock() {
    if (status.ok()) UnlockCache();
  }
};

// Marks keys as asked and lets the cache lock go (the caller holds it) while
// rpm runs; Back() takes the lock again to add the answers, and the end of the
// object unmarks the keys, with the lock held, and wakes who waits for them.
class Asking {
 public:
  explicit Asking(std::vector<std::string> keys) : keys_(std::move(keys)) {
    size_t marked = 0;
    try {
      for (; marked < keys_.size(); ++marked) g_asked.insert(keys_[marked]);
    } catch (...) {
      for (size_t i = 0; i < marked; ++i) g_asked.erase(keys_[i]);
      throw;
    }
    (void)g_cache_lock.Unlock();
  }
  ~Asking() {
    Back();
    for (const std::string &k : keys_) g_asked.erase(k);
    pthread_cond_broadcast(&g_answered);
  }
  Asking(const Asking &) = delete;
  Asking &operator=(const Asking &) = delete;

  void Back() {
    if (back_) return;
    // Nothing holds the lock for long: no rpm runs under it.
    (void)g_cache_lock.Lock();
    back_ = true;
  }

 private:
  std::vector<std::string> keys_;
  bool back_ = false;
};

// With the cache lock held: waits while key is being asked. False when the
// cache's wait ran out first.
bool WaitWhileAsked(const std::string &key) {
  const struct timespec deadline = LockDeadline();
  while (g_asked.count(key) != 0) {
    if (pthread_cond_timedwait(&g_answered, g_cache_lock.native_handle(), &deadline) == ETIMEDOUT) {
      return g_asked.count(key) == 0;
    }
  }
  return true;
}

bool SameRoot(const char *a, const char *b) { return a == nullptr || b == nullptr || strcmp(a, b) == 0; }

// The path rpm is given for a package file.
std::string PackageFilePath(const char *pkg, const char *root) {
  const bool rooted = root != nullptr && root[0] != '\0';
  return rooted ? std::string(root) + "/" + pkg : std::string(pkg);
}

// A package file that is there but is no regular file (a FIFO, a device, a
// directory) would hold rpm, and with it the cache lock, until the runner gives
// up: such a path is refused at once, before the lock. It is looked at, not
// opened: a warm lookup opens nothing. A path that is not there is left to the
// cache and to rpm, as a file name alone may name a cached package. 0, or
// EINVAL or EISDIR.
int NonRegularPackageFile(const std::string &path) { return inst::RefusedAsRegularFile(path.c_str()); }

// The cache's nodes by key, oldest first, kept beside the exported list under
// its lock: a hit costs one hash look-up instead of a walk of every node.
std::unordered_map<std::string, std::vector<rpm_mdata_node *>> g_index;

rpm_mdata *FindNode(const char *key, const char *root) {
  if (inst::rpm::MdataDebugOn()) {
    // The walk that writes a debug line for every node it passes.
    for (rpm_mdata_node *n = gl_mdata_info.head; n != nullptr; n = n->next) {
      inst::rpm::DebugLine("Searching for %s Comparing with %s", key, n->name_with_arch);
      if (strcmp(n->name_with_arch, key) == 0 && SameRoot(root, n->root)) {
        inst::rpm::DebugLine("RPMINFO: Element found in rpm install database");
        return n->mdata;
      }
    }
    return nullptr;
  }
  const auto it = g_index.find(key);
  if (it == g_index.end()) return nullptr;
  for (auto n = it->second.rbegin(); n != it->second.rend(); ++n) {
    if (SameRoot(root, (*n)->root)) return (*n)->mdata;
  }
  return nullptr;
}

using inst::rpm::LogErrorOutput;
using inst::rpm::ProgramFor;
using inst::rpm::QueryProgram;

// The query's words, the operands behind "--"; none when the root is refused.
std::optional<std::vector<std::string>> QueryArgv(const QueryProgram &where, bool installed,
                                                  const std::vector<std::string> &operands) {
  return inst::rpm::RpmQueryArgv(where.root.c_str(), inst::rpm::RootForm::kChroot, installed ? "-q" : "-qp",
                                 {"--queryformat", inst::rpm::MdataQueryFormat()}, operands, where.program);
}

// Operand bytes per run: far below the kernel's limit for one argument list,
// so any number of names can be asked, in as few runs as fit.
constexpr size_t kOperandBytesPerRun = 96u << 10;

enum class Outcome { kDone, kRetry, kFail };

// One run of the metadata query for args (package files, or installed names).
// On kDone, recs holds one record per argument, in order.
Outcome QueryOnce(const std::vector<std::string> &args, bool installed, const char *root,
                  std::vector<inst::rpm::MdataPtr> &recs, Status &st, bool one_each = false) {
  recs.clear();
  const bool rooted = root != nullptr && root[0] != '\0';
  // The names go to rpm as words of its own, without a shell: nothing in a
  // name is read by anything but rpm.
  std::vector<std::string> operands;
  std::vector<inst::rpm::RpmFileArg> files;
  for (const std::string &a : args) {
    if (installed) {
      operands.push_back(a);
      continue;
    }
    files.emplace_back(rooted ? std::string(root) + "/" + a : a);
    if (!files.back().ok()) {
      RPM_LOG("ss", "RPMERROR: %s cannot hand %s to rpm\n", "do_rpm_query", a.c_str());
      st = Status::Invalid();
      return Outcome::kFail;
    }
    operands.push_back(files.back().arg());
  }
  const QueryProgram where = ProgramFor(installed, root);
  std::string text;
  for (size_t from = 0; from < operands.size();) {
    size_t to = from;
    for (size_t bytes = 0; to < operands.size() && (to == from || bytes + operands[to].size() < kOperandBytesPerRun);
         ++to) {
      bytes += operands[to].size() + 1;
    }
    auto argv = QueryArgv(where, installed, {operands.begin() + from, operands.begin() + to});
    if (!argv) {
      st = Status::Invalid();
      return Outcome::kFail;
    }
    inst::runner::RpmJob job;
    job.argv = std::move(*argv);
    inst::runner::RpmOutput out;
    std::string errors;
    job.out = &out;
    job.err = &errors;
    job.sync_after = false;
    // The whole output of all runs is held to the reader's bound.
    job.out_max = inst::rpm::kMdataOutputMax - text.size();
    const uint64_t rc = inst::runner::RpmRun(job);
    LogErrorOutput(errors);
    if (rc != 0) {
      RPM_LOG("ssD", "RPMERROR: %s Failed to execute %src = %ld\n", "do_rpm_query", job.Text().c_str(),
              static_cast<long>(rc));
      st = Status::Failed();
      return Outcome::kFail;
    }
    text += out.text;
    from = to;
  }
  const std::string out_path = "rpm query output";
  const inst::rpm::ParsedOutput parsed = inst::rpm::ParseMdataOutput(text);
  if (!parsed.error.empty()) {
    RPM_LOG("sss", "RPMERROR: %s Failed to parse %s: %s\n", "do_rpm_query", out_path.c_str(), parsed.error.c_str());
    st = Status::Failed();
    return Outcome::kRetry;
  }
  // A package file gives exactly one record; an installed name may match
  // several installed packages, and the first one answers.
  // A batch of installed names needs one record per name to pair them.
  const bool count_ok =
      installed && !one_each ? parsed.records.size() >= args.size() : parsed.records.size() == args.size();
  if (parsed.records.empty() || !count_ok) {
    RPM_LOG("s", "RPMWARNING: %s file is empty. Retrying ...\n", out_path.c_str());
    st = Status::Failed();
    return Outcome::kRetry;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const inst::rpm::ParsedMdata &p = parsed.records[i];
    RPM_LOG("s", "RPMINFO: Output from rpm query \n %s\n", inst::rpm::ScalarLine(p).c_str());
    if (p.provides_lines.empty()) {
      RPM_LOG("s", "RPMERROR: In %s failed to get rpms provides list from the system", "do_rpm_query");
      st = Status::PlainErrno(EINVAL);
      return Outcome::kRetry;
    }
    inst::rpm::MdataPtr md = inst::rpm::NewFullRecord(&st);
    if (!md) {
      RPM_LOG("sD", "RPMERROR: %s Failed to allocate memory for rpm_mdata rc = %ld\n", "do_rpm_query",
              static_cast<long>(st.code()));
      return Outcome::kFail;
    }
    if (st = Status::Code(inst::rpm::FillRecord(md.get(), p, args[i].c_str())); !st.ok()) {
      RPM_LOG("sD", "RPMERROR: %s Failed to create package meta-datacontainer: Not enough space rc = %ld\n",
              "do_rpm_query", static_cast<long>(st.code()));
      return Outcome::kFail;
    }
    recs.push_back(std::move(md));
  }
  st = Status::OK();
  return Outcome::kDone;
}

// The query of one package with its retries; the record or NULL with st set.
inst::rpm::MdataPtr QueryPackage(const char *pkg, bool installed, const char *root, Status &st) {
  std::vector<inst::rpm::MdataPtr> recs;
  const std::vector<std::string> args{pkg};
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) inst::SleepCancellably(std::chrono::seconds(2));
    const Outcome o = QueryOnce(args, installed, root, recs, st);
    if (o == Outcome::kDone) return std::move(recs[0]);
    if (o == Outcome::kFail) return nullptr;
    char out[256] = "";
    (void)inst_runcmd_outbuff(out, sizeof out, "%s", kCaptureFsUsage);
  }
  return nullptr;
}

Status AddNode(rpm_mdata *md, const char *pkg, const char *root) {
  char key[RPM_MDATA_KEY_SIZE];
  if (const uint64_t st = add_arch_to_rpm_name(pkg, key); st != 0) {
    RPM_LOG("D", "RPMERROR: %ld\n", static_cast<long>(st));
    return Status::Code(st);
  }
  rpm_mdata_node *node = static_cast<rpm_mdata_node *>(calloc(1, sizeof(rpm_mdata_node)));
  if (node == nullptr) {
    RPM_LOG("sD", "RPMERROR: %s Failed to allocate memory for rpm mdata list rc = %ld\n", "add_to_rpm_mdata_list",
            static_cast<long>(Status::NoMemory().code()));
    return Status::NoMemory();
  }
  if (root != nullptr && (node->root = strdup(root)) == nullptr) {
    RPM_LOG("sD", "RPMERROR: %s Failed to allocate memory for root rc = %ld\n", "add_to_rpm_mdata_list",
            static_cast<long>(Status::NoMemory().code()));
    free(node);
    return Status::NoMemory();
  }
  if ((node->name_with_arch = strdup(key)) == nullptr) {
    RPM_LOG("sD", "RPMERROR: %s Failed to allocate memory for rpmmdata node rc = %ld\n", "add_to_rpm_mdata_list",
            static_cast<long>(Status::NoMemory().code()));
    free(node->root);
    free(node);
    return Status::NoMemory();
  }
  node->mdata = md;
  try {
    g_index[key].push_back(node);
  } catch (...) {
    free(node->name_with_arch);
    free(node->root);
    free(node);
    return Status::NoMemory();
  }
  node->next = gl_mdata_info.head;
  gl_mdata_info.head = node;
  inst::rpm::DebugLine("Successfully added mdata for %s", key);
  display_list();
  return Status::OK();
}

// The query of pkg and its record added to the cache (the caller holds the
// lock); with asked_key the lock is let go while rpm runs.
rpm_mdata *QueryAndAdd(const char *pkg, bool installed, const char *root, const char *asked_key) {
  RPM_LOG("s", "INFO: Executing: %s \n", "do_rpm_query");
  Status st = Status::Invalid();
  inst::rpm::MdataPtr md;
  {
    std::optional<Asking> asking;
    if (asked_key != nullptr) asking.emplace(std::vector<std::string>{asked_key});
    // A name that begins with '-' would reach rpm as an option.
    if (pkg != nullptr && pkg[0] != '-') md = QueryPackage(pkg, installed, root, st);
    if (asking) asking->Back();
    if (md) {
      st = AddNode(md.get(), pkg, root);
      if (st.ok()) {
        RPM_LOG("", "RPMINFO: RPM added to install rpm mdata list\n");
        return md.release();
      }
      RPM_LOG("sD", "RPMERROR: %s Unable to add the package to rpm_mdata list rc = %ld\n", "do_rpm_query",
              static_cast<long>(st.code()));
    }
  }
  RPM_LOG("sD", "RPMERROR: %s: failed to get rpm informationrc=%ld\n", "do_rpm_query", static_cast<long>(st.code()));
  return nullptr;
}

// Pieces of up to 2047 characters, each a line with its line feed or a part
// of a longer line. A file of more than kListFileMax bytes is refused (false,
// *too_large set) rather than held whole.
bool ReadPieces(FILE *f, std::vector<std::string> &out, bool *too_large) {
  char buf[kPieceMax + 1];
  size_t total = 0;
  while (fgets(buf, sizeof buf, f) != nullptr) {
    total += strlen(buf);
    if (total > kListFileMax) {
      *too_large = true;
      return false;
    }
    out.emplace_back(buf);
  }
  return ferror(f) == 0;
}

}  // namespace

namespace inst::rpm {

std::string QueryDirTemplate() { return inst::runner::InstallTmpDir() + "/rpm_query.XXXXXX"; }

void LogErrorOutput(const std::string &text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    RPM_LOG("s", "RPMWARNING: rpm: %s\n", text.substr(pos, nl - pos).c_str());
    pos = nl + 1;
  }
}

QueryProgram ProgramFor(bool installed, const char *root) {
  QueryProgram where;
  if (root == nullptr || root[0] == '\0' || !installed) return where;
  PutWrapperIntoRoot(root);
  where.root = root[0] == '-' ? std::string("./") + root : std::string(root);
  where.program = "root/rpm_query_wrapper";
  return where;
}

void PutWrapperIntoRoot(const std::string &root) {
  const std::string v2 = root + "/usr/bin/rpm_query_wrapper";
  const bool own = inst::Exists(v2);
  RPM_LOG("s", "INFO: Using %s rpm_query_wrapper\n", own ? "V2" : "V1");
  // As "cp SRC DIR". A failure only shows in the log; the query then finds
  // no wrapper and fails.
  const std::string src = own ? v2 : std::string(kWrapper);
  if (const int err = inst::CopyFile(src, root + "/root"); err != 0) {
    RPM_LOG("ss", "cp: cannot copy %s: %s\n", src.c_str(), strerror(err));
  }
}

bool ReadWholeFile(const std::string &path, size_t max_size, std::string &out, bool *too_large) {
  const int e = inst::ReadRegularFile(path.c_str(), out, max_size);
  if (e == EFBIG && too_large != nullptr) *too_large = true;
  errno = e;
  return e == 0;
}

void PrefetchPackageFiles(const std::vector<std::string> &paths) {
  std::vector<std::string> keys;
  for (const std::string &p : paths) {
    char key[RPM_MDATA_KEY_SIZE];
    if (p.empty() || p[0] == '-' || add_arch_to_rpm_name(p.c_str(), key) != 0) return;
    // The single lookups then refuse it.
    if (NonRegularPackageFile(p) != 0) return;
    keys.emplace_back(key);
  }
  CacheLock lock;
  if (!lock.status.ok()) return;
  std::vector<std::string> misses;
  std::vector<std::string> miss_keys;
  for (size_t i = 0; i < paths.size(); ++i) {
    bool seen = false;
    for (const std::string &k : miss_keys) seen = seen || k == keys[i];
    if (seen || g_asked.count(keys[i]) != 0 || FindNode(keys[i].c_str(), nullptr) != nullptr) continue;
    misses.push_back(paths[i]);
    miss_keys.push_back(keys[i]);
  }
  if (misses.size() < 2) return;
  RPM_LOG("sd", "INFO: Executing: %s for %d package files\n", "do_rpm_query", static_cast<int>(misses.size()));
  std::vector<MdataPtr> recs;
  Status st;
  Asking asking(std::move(miss_keys));
  const Outcome outcome = QueryOnce(misses, false, nullptr, recs, st);
  asking.Back();
  if (outcome != Outcome::kDone) return;
  for (size_t i = 0; i < misses.size(); ++i) {
    if (!AddNode(recs[i].get(), misses[i].c_str(), nullptr).ok()) return;
    RPM_LOG("", "RPMINFO: RPM added to install rpm mdata list\n");
    (void)recs[i].release();
  }
}

void PrefetchInstalled(const std::vector<std::string> &names, const char *root) {
  std::vector<std::string> keys;
  for (const std::string &n : names) {
    char key[RPM_MDATA_KEY_SIZE];
    if (n.empty() || n[0] == '-' || add_arch_to_rpm_name(n.c_str(), key) != 0) return;
    keys.emplace_back(key);
  }
  CacheLock lock;
  if (!lock.status.ok()) return;
  std::vector<std::string> misses;
  std::vector<std::string> miss_keys;
  std::unordered_map<std::string, bool> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!seen.emplace(keys[i], true).second || g_asked.count(keys[i]) != 0 ||
        FindNode(keys[i].c_str(), root) != nullptr) {
      continue;
    }
    misses.push_back(names[i]);
    miss_keys.push_back(keys[i]);
  }
  if (misses.size() < 2) return;
  RPM_LOG("sd", "INFO: Executing: %s for %d installed packages\n", "do_rpm_query", static_cast<int>(misses.size()));
  std::vector<MdataPtr> recs;
  Status st;
  Asking asking(std::move(miss_keys));
  const Outcome outcome = QueryOnce(misses, true, root, recs, st, true);
  asking.Back();
  if (outcome != Outcome::kDone) return;
  for (size_t i = 0; i < misses.size(); ++i) {
    if (!AddNode(recs[i].get(), misses[i].c_str(), root).ok()) return;
    RPM_LOG("", "RPMINFO: RPM added to install rpm mdata list\n");
    (void)recs[i].release();
  }
}

namespace testing {
void SetCacheLockWait(std::chrono::milliseconds wait) { g_lock_wait_ms = wait.count(); }
}  // namespace testing

}  // namespace inst::rpm

extern "C" {

void RPM_PRINT_DEBUGI(const char *text) {
  const inst::CancelHold logging(inst::CancelHold::kNotAPoint);
  if (text == nullptr || !inst::rpm::MdataDebugOn()) return;
  RPM_LOG("s", "RPMDEBUG: %s\n", text);
}

uint64_t add_arch_to_rpm_name(const char *pkg, char *key) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (pkg == nullptr) {
      RPM_LOG("", "RPMERROR: rpm_name is NULL\n");
      return Status::Invalid();
    }
    if (key == nullptr) {
      RPM_LOG("", "RPMERROR: copy_bundle_file is NULL\n");
      return Status::Invalid();
    }
    const char *slash = strrchr(pkg, '/');
    const std::string comp = slash != nullptr ? slash + 1 : pkg;
    inst::rpm::SetText(key, RPM_MDATA_KEY_SIZE, comp);
    inst::rpm::DebugLine("RPMDEBUG: Argument rpm_name %s changed to %s", pkg, key);
    const char *dot = strrchr(key, '.');
    if (dot == nullptr) return Status::OK();
    if (strcasecmp(dot, ".rpm") == 0) {
      inst::rpm::DebugLine("Argument %s is in rpm_format", key);
      return Status::OK();
    }
    std::string k = key;
    if (instcomm_get_arch_from_pkg_name(k.data()) != nullptr) {
      if (k.size() + 4 > RPM_MDATA_KEY_SIZE - 1) {
        RPM_LOG("", "RPMWARNING: Not enough space to add .rpm\n");
        return Status::PlainErrno(ENOMEM);
      }
      inst::rpm::SetText(key, RPM_MDATA_KEY_SIZE, k + ".rpm");
      return Status::OK();
    }
    char *arch = nullptr;
    // The test marker stands for a card whose architecture cannot be had.
    if (!inst::runner::RootMarkerPresent("/tmp/inst_ut_stub_arch_suffix")) (void)instcomm_get_local_card_arch(&arch);
    if (arch == nullptr || arch[0] == '\0') {
      // Without the card's architecture the key stays the bare component.
      free(arch);
      RPM_LOG("", "Failed to get architecture suffix\n");
      return Status::OK();
    }
    const std::string full = k + "." + arch + ".rpm";
    free(arch);
    if (full.size() > RPM_MDATA_KEY_SIZE - 1) {
      RPM_LOG("", "RPMWARNING: Not enough space to add arch_suffix\n");
      return Status::PlainErrno(ENOMEM);
    }
    inst::rpm::SetText(key, RPM_MDATA_KEY_SIZE, full);
    return Status::OK();
  });
}

uint64_t search_in_list(const char *pkg, uint8_t installed, rpm_mdata **out, const char *root) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (pkg == nullptr) {
      RPM_LOG("", "RPMERROR: rpm_name is empty\n");
      return Status::Invalid();
    }
    if (out == nullptr) {
      RPM_LOG("", "RPMERROR: bundle_mdata_p is NULL\n");
      return Status::Invalid();
    }
    const inst::rpm::DebugScope debug;
    char key[RPM_MDATA_KEY_SIZE];
    if (const uint64_t st = add_arch_to_rpm_name(pkg, key); st != 0) {
      RPM_LOG("sD", "RPMERROR: %s rc = %ld\n", "search_in_list", static_cast<long>(st));
      return Status::Code(st);
    }
    if (installed == 0) {
      const std::string path = PackageFilePath(pkg, root);
      if (const int e = NonRegularPackageFile(path); e != 0) {
        RPM_LOG("sss", "RPMERROR: %s Package file %s is not a regular file: %s\n", "search_in_list", path.c_str(),
                strerror(e));
        return Status::Invalid();
      }
    }
    CacheLock lock;
    if (!lock.status.ok()) {
      RPM_LOG("ss", "RPMERROR: %s Failed to lock mutex %s\n", "search_in_list",
              strerror(static_cast<int>(lock.status.code() & 0xFFFF)));
      return lock.status;
    }
    rpm_mdata *md = nullptr;
    if (gl_mdata_info.head == nullptr && g_asked.empty()) {
      RPM_LOG("", "RPMINFO: Rpm install database is empty. Do rpm query\n");
    } else {
      md = FindNode(key, root);
      // Another thread's query of the same key answers this lookup.
      while (md == nullptr && g_asked.count(key) != 0) {
        if (!WaitWhileAsked(key)) {
          RPM_LOG("ss", "RPMERROR: %s Failed to lock mutex %s\n", "search_in_list", strerror(ETIMEDOUT));
          return Status::Errno(ETIMEDOUT);
        }
        md = FindNode(key, root);
      }
    }
    Status st;
    if (md == nullptr) {
      RPM_LOG("s", "RPMINFO: %s not found in rpm install database Do rpm query\n", key);
      md = QueryAndAdd(pkg, installed != 0, root, key);
      if (md == nullptr) st = Status::Invalid();
    }
    *out = md;
    return st;
  });
}

rpm_mdata *do_rpm_query(const char *pkg, uint8_t installed, const char *root) {
  return inst::CallGuarded(static_cast<rpm_mdata *>(nullptr),
                           [&]() -> rpm_mdata * { return QueryAndAdd(pkg, installed != 0, root, nullptr); });
}

uint64_t add_to_rpm_mdata_list(rpm_mdata *md, const char *pkg, const char *root) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (md == nullptr || pkg == nullptr) return Status::Invalid();
    return AddNode(md, pkg, root);
  });
}

uint64_t get_manual_input_pkgs(uint32_t count, char **in, uint32_t *out_count, char ***out) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&, func = __func__] {
    if (out_count == nullptr || out == nullptr) {
      RPM_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
      return Status::Invalid();
    }
    if (count == 0 || in == nullptr) {
      *out_count = 0;
      *out = nullptr;
      return Status::OK();
    }
    char **list = static_cast<char **>(calloc(count, sizeof(char *)));
    if (list == nullptr) return Status::NoMemory();
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (in[i] == nullptr || !inst::rpm::IsManualInputPkg(in[i])) continue;
      if ((list[n] = strdup(in[i])) == nullptr) {
        inst_free_string_list(n, &list);
        return Status::NoMemory();
      }
      ++n;
    }
    *out_count = n;
    *out = list;
    return Status::OK();
  });
}

uint64_t read_prereq_n_obsoletes_outfile(rpm_mdata_str_list *all, rpm_mdata_str_list *kept, const char *path) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (all == nullptr || kept == nullptr || path == nullptr) return Status::Invalid();
    all->count = 0;
    inst::UniqueFd fd = inst::OpenRegularFile(path);
    const inst::UniqueFile f(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!f) {
      RPM_LOG("sss", "RPMERROR: %s Failed to open file %s error %s\n", "read_prereq_n_obsoletes_outfile", path,
              strerror(errno));
      return Status::OK();
    }
    (void)fd.release();  // the stream owns it now
    std::vector<std::string> pieces;
    bool too_large = false;
    if (!ReadPieces(f.get(), pieces, &too_large)) {
      if (too_large) {
        RPM_LOG("ssd", "RPMERROR: %s File %s holds more than %d bytes\n", "read_prereq_n_obsoletes_outfile", path,
                static_cast<int>(kListFileMax));
      }
      return Status::Failed();
    }
    char **list = nullptr;
    if (!pieces.empty()) {
      list = static_cast<char **>(calloc(pieces.size(), sizeof(char *)));
      if (list == nullptr) {
        RPM_LOG("sDd", "RPMERROR: %s Failed to calloc info_allrc = %ld count = %u\n", "read_prereq_n_obsoletes_outfile",
                static_cast<long>(Status::NoMemory().code()), static_cast<unsigned>(pieces.size()));
        return Status::NoMemory();
      }
      for (size_t i = 0; i < pieces.size(); ++i) {
        if ((list[i] = strdup(pieces[i].c_str())) == nullptr) {
          RPM_LOG("sD", "RPMERROR: %s Failed to allocate memory for prereq/obsoletes data rc = %ld\n",
                  "read_prereq_n_obsoletes_outfile", static_cast<long>(Status::NoMemory().code()));
          inst_free_string_list(static_cast<uint32_t>(i), &list);
          return Status::NoMemory();
        }
      }
    }
    all->list = list;
    all->count = static_cast<uint32_t>(pieces.size());
    uint32_t n = 0;
    char **kept_list = nullptr;
    if (const uint64_t st = get_manual_input_pkgs(all->count, all->list, &n, &kept_list); st != 0) {
      RPM_LOG("sD", "RPMERROR: %s Failed to get manual input prerequisitesrc = %ld\n",
              "read_prereq_n_obsoletes_outfile", static_cast<long>(st));
      return Status::Code(st);
    }
    kept->count = n;
    kept->list = kept_list;
    return Status::OK();
  });
}

void instcomm_rpm_cleanup_rpm_mdata_list_td_node(rpm_mdata_node *node) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (node == nullptr) return;
  // The index must not keep a node that is gone.
  if (node->name_with_arch != nullptr) {
    if (auto it = g_index.find(node->name_with_arch); it != g_index.end()) {
      std::erase(it->second, node);
      if (it->second.empty()) g_index.erase(it);
    }
  }
  instcomm_rpm_cleanup_package_mdata(&node->mdata);
  free(node->name_with_arch);
  free(node->root);
  free(node);
}

void instcomm_rpm_cleanup_rpm_mdata_list(void) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  inst::CallGuardedVoid([] {
    const Status st = LockCache();
    if (!st.ok()) {
      RPM_LOG("s", "RPMERROR: Failed to lock mutex %s\n", strerror(static_cast<int>(st.code() & 0xFFFF)));
      return;
    }
    if (gl_mdata_info.head != nullptr) {
      display_list();
      rpm_mdata_node *n = gl_mdata_info.head;
      while (n != nullptr) {
        rpm_mdata_node *next = n->next;
        instcomm_rpm_cleanup_rpm_mdata_list_td_node(n);
        n = next;
      }
    }
    gl_mdata_info.head = nullptr;
    g_index.clear();
    RPM_LOG("", "RPMINFO: RPM mdata list cleaned\n");
    UnlockCache();
  });
}

void display_list(void) {
  inst::CallGuardedVoid([] {
    if (gl_mdata_info.head == nullptr) {
      RPM_LOG("", "RPMINFO: RPM DB is empty\n");
      return;
    }
    if (!inst::rpm::MdataDebugOn()) return;
    inst::rpm::DebugLine("----------Printing rpm mdata info-----------");
    for (rpm_mdata_node *n = gl_mdata_info.head; n != nullptr; n = n->next) {
      inst::rpm::DebugLine("RPM info for %s\n", n->name_with_arch);
      print_package_mdata(n->mdata);
    }
    inst::rpm::DebugLine("----------Ending -----------------");
  });
}

uint64_t get_rpm_field(const char *pkg, const char *tag, uint8_t installed, char **value, const char *root) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (tag == nullptr || value == nullptr) return Status::Invalid();
    rpm_mdata *md = nullptr;
    Status st = Status::Code(search_in_list(pkg, installed, &md, root));
    const char *field = nullptr;
    if (!st.ok() || md == nullptr) {
      st = Status::PlainErrno(EIO);
    } else {
      static constexpr struct {
        const char *tag;
        char *rpm_mdata::*member;
      } kTags[] = {{"restarttype", &rpm_mdata::restart_type},
                   {"release", &rpm_mdata::release},
                   {"packagetype", &rpm_mdata::package_type},
                   {"license", &rpm_mdata::license},
                   {"vmtype", &rpm_mdata::os},
                   {"name", &rpm_mdata::name},
                   {"arch", &rpm_mdata::arch},
                   {"packagepresence", &rpm_mdata::package_presence}};
      for (const auto &t : kTags) {
        if (strcmp(t.tag, tag) == 0) field = md->*t.member;
      }
      if (field == nullptr) {
        RPM_LOG("s", "RPMERROR: Rpm tag %s handling not found\n", tag);
        st = Status::PlainErrno(EINVAL);
      } else if ((*value = strdup(field)) == nullptr) {
        st = Status::NoMemory();
      }
    }
    if (st.ok()) {
      RPM_LOG("sss", "RPMINFO: Rpm %s Tag %s Tag Value %s\n", pkg, tag, *value);
    } else {
      RPM_LOG("sDs", "RPMERROR: %s Failed to get rpm tag value rc=%ld rpm %s\n", "get_rpm_field",
              static_cast<long>(st.code()), pkg != nullptr ? pkg : "(null)");
    }
    return st;
  });
}

}  // extern "C"

extern "C" void morvane_private_rpm_prefetch_installed(const char *const *names, uint32_t count, const char *root) {
  // Only a shortcut: a batch that fails leaves each lookup to query alone.
  inst::CallGuardedVoid([&] {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (names[i] != nullptr) keys.emplace_back(names[i]);
    }
    inst::rpm::PrefetchInstalled(keys, root);
  });
}
