#include "log_compressor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/c_boundary.h"
#include "base/fork_locks.h"

extern char** environ;

namespace instcomm::install_log {
namespace {

struct Job {
  std::string making;
  pid_t gzip;  // -1 when gzip could not be started (the file is already renamed)
};

struct Compressor {
  std::condition_variable_any work;  // a job was queued
  std::condition_variable_any idle;  // the queue drained
  std::deque<Job> queue;             // guarded by g_compressor_lock
  bool worker_started = false;       // guarded by g_compressor_lock
  bool busy = false;                 // guarded by g_compressor_lock
};

// Never destroyed: the worker may still run while the process exits. A forked
// child gets a fresh one (the parent's worker, queue and gzip children stay the
// parent's); the old object is left as it is.
std::atomic<Compressor*> g_compressor{new Compressor};
Compressor* g_retired = nullptr;  // the parent's, in a forked child

void FreshInChild() { g_retired = g_compressor.exchange(new Compressor); }

inst::ForkLock g_compressor_lock(inst::ForkLock::Kind::kPlain, FreshInChild);

std::string ArchiveOf(const std::string& making) { return making + ".gz"; }

// gzip's messages go where ours do (its standard error joins standard output).
pid_t SpawnGzip(const std::string& making) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "gzip";
  char arg1[] = "-f";
  std::string path = making;
  char* argv[] = {arg0, arg1, path.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "gzip", &actions, &attr, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for gzip; if some other part of the process reaped it first, waits
// until it is gone, so the fallback below never races a running gzip.
void AwaitGzip(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) return;
    if (errno != EINTR) break;
  }
  while (kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void Finish(const Job& job) {
  if (job.gzip > 0) AwaitGzip(job.gzip);
  sync();
  sync();
  const std::string archive = ArchiveOf(job.making);
  if (access(archive.c_str(), F_OK) != 0 && rename(job.making.c_str(), archive.c_str()) == 0) sync();
}

void Worker(Compressor* c) {
  std::unique_lock lock(g_compressor_lock);
  for (;;) {
    c->work.wait(lock, [c] { return !c->queue.empty(); });
    Job job = std::move(c->queue.front());
    c->queue.pop_front();
    c->busy = true;
    lock.unlock();
    Finish(job);
    lock.lock();
    c->busy = false;
    if (c->queue.empty()) c->idle.notify_all();
  }
}

// Starts the worker with every signal blocked, so the process's signals keep
// going to the threads that expect them.
bool StartWorker(Compressor* c) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool ok = inst::CallGuarded(false, [&] {
    std::thread(Worker, c).detach();
    return true;
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

void StartCompression(const std::string& making) {
  Job job{making, SpawnGzip(making)};
  // Without gzip the data goes under the archive name right away.
  if (job.gzip < 0) rename(making.c_str(), ArchiveOf(making).c_str());
  Compressor* c = g_compressor.load();
  {
    std::lock_guard lock(g_compressor_lock);
    if (!c->worker_started) c->worker_started = StartWorker(c);
    if (c->worker_started) {
      c->queue.push_back(std::move(job));
      c->work.notify_one();
      return;
    }
  }
  // No thread to be had: finish here rather than leave a child unreaped.
  Finish(job);
}

void WaitForCompressions() {
  Compressor* c = g_compressor.load();
  std::unique_lock lock(g_compressor_lock);
  c->idle.wait(lock, [c] { return c->queue.empty() && !c->busy; });
}

}  // namespace instcomm::install_log
