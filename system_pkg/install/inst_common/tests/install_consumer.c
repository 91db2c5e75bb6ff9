/* A program built only from an installed tree, with the flags pkg-config gives.
 * WITH_<LIBRARY> picks the libraries it calls, so each one can also be linked
 * alone with its own pkg-config file. Every answer goes to stdout; the test
 * compares them. argv[1]: a file whose MD5 morvane computes. */
#include <inttypes.h>
#include <stdio.h>

#include "platform/strcopy.h"
#ifdef WITH_MORVANE
#include "instcomm_fileutil.h"
#endif
#ifdef WITH_BELKAMIR
#include "instcomm_ldpath.h"
#endif
#ifdef WITH_TARSOVEL
#include "instcomm_pkgdist_data_send.h"
#endif
#ifdef WITH_TARSOMIN
#include "instcomm_pkgdist_data_recv.h"
#endif

int main(int argc, char **argv) {
  char text[6];
  (void)argc;
  (void)argv;
  tessarin_sstrncpy(text, "platform", sizeof text);
  printf("platform: %s\n", text);
#ifdef WITH_MORVANE
  {
    /* The digest comes from libcrypto, which only morvane names. */
    char digest[40] = "";
    uint64_t st = calculate_md5sum(digest, sizeof digest, argc > 1 ? argv[1] : "");
    printf("morvane: %#" PRIx64 " %s\n", st, digest);
  }
#endif
#ifdef WITH_BELKAMIR
  instcomm_ldpath_set_debug_verbosity_level(1);
  printf("belkamir: %u\n", (unsigned)instcomm_ldpath_get_debug_verbosity_level());
  instcomm_ldpath_set_debug_verbosity_level(0);
#endif
#ifdef WITH_TARSOVEL
  {
    uint32_t first = instcomm_pkgdist_get_send_xact_id();
    printf("tarsovel: %" PRIu32 " %" PRIu32 "\n", first, instcomm_pkgdist_get_send_xact_id());
  }
#endif
#ifdef WITH_TARSOMIN
  printf("tarsomin: %#" PRIx64 " %#" PRIx64 "\n", instcomm_pkgdist_set_recv_repository("/var/tmp/in/", 1, 0),
         instcomm_pkgdist_set_recv_repository("/var/tmp/in/", 7, 0));
#endif
  return 0;
}
