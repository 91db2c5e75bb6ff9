// The plugs of descriptors 0, 1 and 2 (base/std_fds.h). Compiled into morvane
// only: one count and one set of plugs for the whole process, whichever
// library's thread holds them.
#include "base/std_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kStdFds = 3;

thread_local unsigned t_depth = 0;    // holds of this thread, nested
thread_local bool t_counted = false;  // its outermost hold is among g_users

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned g_users = 0;    // holds that keep the plugs; g_mutex
unsigned g_plugged = 0;  // bit n: a plug of ours stands at n; g_mutex
int g_source = -1;       // what plugs duplicate, above 2, close-on-exec; g_mutex
dev_t g_dev = 0;         // its identity; g_mutex
ino_t g_ino = 0;
// Odd while plugs may stand. A hold that reads one even value before and after
// finding 0, 1 and 2 open knows they are the caller's own: it takes no lock
// and keeps nothing.
std::atomic<unsigned> g_epoch{0};
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

bool AllOpen() {
  for (int fd = 0; fd < kStdFds; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) return false;
  }
  return true;
}

bool Ours(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

// The read end of a pipe of our own: no other descriptor shares its inode, so
// a plug is told from whatever the caller may put at that number later.
bool MakeSource() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  close(ends[1]);
  int fd = ends[0];
  if (fd < kStdFds) {
    fd = fcntl(ends[0], F_DUPFD_CLOEXEC, kStdFds);
    close(ends[0]);
    if (fd < 0) return false;
  }
  // While the write end stood at 1 or 2, another thread's text may have gone
  // into it: a plug must read nothing but end of file.
  char drain[512];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  g_source = fd;
  return true;
}

// Plugs fd if it is closed. Never dup2: the number may have been taken meanwhile
// by another thread, whose descriptor dup2 would close.
void Plug(int fd) {
  const unsigned bit = 1u << fd;
  if ((g_plugged & bit) != 0 || fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
  const bool first = g_plugged == 0;
  if (first) g_epoch.fetch_add(1);  // odd before the plug can be seen
  const int got = fcntl(g_source, F_DUPFD, fd);
  if (got == fd) {
    g_plugged |= bit;
    return;
  }
  if (got >= 0) close(got);
  if (first) g_epoch.fetch_add(1);
}

// Removes the plugs that are still ours: a descriptor the caller has put at
// that number meanwhile stays. The lock is held, or the process has one thread.
void Unplug() {
  for (int fd = 0; fd < kStdFds; ++fd) {
    if ((g_plugged & (1u << fd)) != 0 && Ours(fd)) close(fd);
  }
  g_plugged = 0;
}

// A forked child has one thread: the parent's other holds are not in it. Its
// lock starts afresh, and the plugs stay only for the forking thread's hold.
void AtForkChild() {
  pthread_mutex_init(&g_mutex, nullptr);
  if (g_source < 0) return;
  g_users = t_counted ? 1 : 0;
  g_plugged = 0;
  for (int fd = 0; fd < kStdFds; ++fd) {
    if (Ours(fd)) g_plugged |= 1u << fd;
  }
  if (g_users == 0) Unplug();
  const unsigned epoch = g_epoch.load();
  if (((epoch & 1) != 0) != (g_plugged != 0)) g_epoch.store(epoch + 1);
}

void InstallForkHandler() { pthread_atfork(nullptr, nullptr, AtForkChild); }

// close() is a cancellation point: a cancel acted on here would leave a
// destructor.
class CancelOff {
 public:
  CancelOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CancelOff() { pthread_setcancelstate(state_, nullptr); }

 private:
  int state_ = PTHREAD_CANCEL_ENABLE;
};

void Hold() {
  const CancelOff cancel_off;
  pthread_once(&g_fork_once, InstallForkHandler);
  pthread_mutex_lock(&g_mutex);
  // Without a source (no descriptor left for it) the call goes on as before.
  if (g_source >= 0 || MakeSource()) {
    ++g_users;
    t_counted = true;
    for (int fd = 0; fd < kStdFds; ++fd) Plug(fd);
  }
  pthread_mutex_unlock(&g_mutex);
}

void Release() {
  const CancelOff cancel_off;
  pthread_mutex_lock(&g_mutex);
  if (--g_users == 0 && g_plugged != 0) {
    Unplug();
    g_epoch.fetch_add(1);
  }
  pthread_mutex_unlock(&g_mutex);
}

}  // namespace

extern "C" void morvane_private_std_fds_hold(void) {
  if (t_depth++ != 0) return;
  const int saved_errno = errno;
  const unsigned before = g_epoch.load();
  if ((before & 1) == 0 && AllOpen() && g_epoch.load() == before) return;
  Hold();
  errno = saved_errno;
}

extern "C" void morvane_private_std_fds_release(void) {
  // The depth drops last, so a signal handler that calls in meanwhile is nested.
  if (t_depth == 1 && t_counted) {
    const int saved_errno = errno;
    t_counted = false;
    Release();
    errno = saved_errno;
  }
  --t_depth;
}
