/* A caller of the libraries as built, started by std_fds_test with some of
 * descriptors 0, 1 and 2 closed: with the debug echo on it logs, writes and
 * reads the load path, copies a file and verifies an image, then finds the
 * descriptors it started without still closed. Its exit status names the
 * first step that failed; it writes nothing itself.
 *
 * Usage: std_fds_caller ROOT COPY_FROM COPY_TO IMAGE CERT SIGNATURE */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "code_sign.h"
#include "instcomm_fileutil.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"

enum { kLogged = 10, kWritten, kRead, kCopied, kVerified, kLoggedAgain, kStillClosed };

int main(int argc, char **argv) {
  if (argc != 7) return 2;
  int closed[3];
  for (int fd = 0; fd < 3; ++fd) closed[fd] = fcntl(fd, F_GETFD) < 0 && errno == EBADF;

  instcomm_ldpath_set_debug_verbosity_level(4);
  if (instcomm_log("std_fds_caller: first line\n") != 0) return kLogged;
  char *err = NULL;
  if (instcomm_ldpath_write_local_ldpath("a-1:b-2", argv[1], 3, &err) != 0) return kWritten;
  free(err);
  char *ldpath = NULL;
  const int read_ok = instcomm_ldpath_get_local_ldpath_str(&ldpath, argv[1], 3, NULL) == 0 && ldpath != NULL &&
                      strcmp(ldpath, "a-1:b-2") == 0;
  free(ldpath);
  if (!read_ok) return kRead;
  if (instcomm_copy_text_file(argv[2], argv[3]) != 0) return kCopied;
  if (cs_verify_image_file(argv[4], argv[5], argv[6], 0) != 0) return kVerified;
  if (instcomm_log("std_fds_caller: last line\n") != 0) return kLoggedAgain;

  /* What the libraries keep open (the install log) is not at those numbers. */
  for (int fd = 0; fd < 3; ++fd) {
    if (closed[fd] && fcntl(fd, F_GETFD) >= 0) return kStillClosed;
  }
  return 0;
}
