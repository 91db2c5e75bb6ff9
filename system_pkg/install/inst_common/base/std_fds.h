// Descriptors 0, 1 and 2 kept taken while the library works.
//
// A caller may run with standard input, output or error closed. A file the
// library opened would then take that number, and the debug echo, code
// signing's progress text or a command's output would be written into it. While
// a thread is inside the library, each closed one of the three holds a plug:
// the read end of an empty pipe whose write end is closed, so a write to it
// fails and a read sees end of file. The plugs go when the last such thread
// leaves, so the caller finds its descriptors as it left them.
//
// The state is the process's, not a library's: the two functions are
// morvane's, and the other libraries resolve them from the process, as they do
// the debug settings.
#ifndef INST_BASE_STD_FDS_H
#define INST_BASE_STD_FDS_H

#ifdef __cplusplus
extern "C" {
#endif

void morvane_private_std_fds_hold(void);
void morvane_private_std_fds_release(void);

#ifdef __cplusplus
}

namespace inst {

// Held by every exported call (base/c_boundary.h; an exported call outside it
// that opens files holds it itself) and around the opens of the distribution's
// own threads. Only a thread's outermost hold looks at the three descriptors
// (three fcntl calls); one nested in it costs nothing more.
class StdFdsHeld {
 public:
  StdFdsHeld() noexcept { morvane_private_std_fds_hold(); }
  ~StdFdsHeld() { morvane_private_std_fds_release(); }
  StdFdsHeld(const StdFdsHeld &) = delete;
  StdFdsHeld &operator=(const StdFdsHeld &) = delete;
};

}  // namespace inst
#endif

#endif
