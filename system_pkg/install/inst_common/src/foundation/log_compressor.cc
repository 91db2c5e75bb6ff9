#include "log_compressor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log_compressor_fork.h"

extern char** environ;

namespace instcomm::install_log {
namespace {

struct Compressor {
  std::mutex mu;
  std::condition_variable work;  // a file was queued
  std::condition_variable idle;  // the queue drained
  std::deque<std::string> queue;  // guarded by mu
  bool worker_started = false;    // guarded by mu
  bool busy = false;              // guarded by mu
};

// Never destroyed: the worker may still run while the process exits. A forked
// child gets a fresh one (the parent's worker does not exist there).
std::atomic<Compressor*> g_compressor{new Compressor};
Compressor* g_retired = nullptr;  // the parent's, in a forked child

// "gzip -f <making>" without a shell; gzip's messages go where ours do, on
// standard output. Afterwards the data is kept under the archive name even when
// gzip is missing or failed.
void Compress(const std::string& making) {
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
  if (posix_spawnp(&pid, "gzip", &actions, &attr, argv, environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  sync();
  sync();
  const std::string archive = making + ".gz";
  if (access(archive.c_str(), F_OK) != 0) {
    rename(making.c_str(), archive.c_str());
    sync();
  }
}

void Worker(Compressor* c) {
  std::unique_lock lock(c->mu);
  for (;;) {
    c->work.wait(lock, [c] { return !c->queue.empty(); });
    std::string making = std::move(c->queue.front());
    c->queue.pop_front();
    c->busy = true;
    lock.unlock();
    Compress(making);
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
  bool ok = true;
  try {
    std::thread(Worker, c).detach();
  } catch (...) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

void QueueCompression(std::string making) {
  Compressor* c = g_compressor.load();
  {
    std::lock_guard lock(c->mu);
    if (!c->worker_started) c->worker_started = StartWorker(c);
    if (c->worker_started) {
      c->queue.push_back(std::move(making));
      c->work.notify_one();
      return;
    }
  }
  // No thread to be had: compress here rather than lose the archive.
  Compress(making);
}

void WaitForCompressions() {
  Compressor* c = g_compressor.load();
  std::unique_lock lock(c->mu);
  c->idle.wait(lock, [c] { return c->queue.empty() && !c->busy; });
}

void CompressorAtForkPrepare() { g_compressor.load()->mu.lock(); }

void CompressorAtForkParent() { g_compressor.load()->mu.unlock(); }

void CompressorAtForkChild() {
  // The parent's worker and queue stay the parent's; the old object is left as it
  // is (its mutex is held by the forking thread).
  g_retired = g_compressor.exchange(new Compressor);
}

}  // namespace instcomm::install_log
