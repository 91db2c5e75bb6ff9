// Test helper: writes the preference file over and over and reports each
// return on standard output, so a test can kill it at any moment.
//   prefs_writer DIR NAME FIRST COUNT
// writes (old = v - 1, new = v) for v = FIRST .. FIRST + COUNT - 1 and prints
// "v\n" after each call returned 0.
#include <cstdio>
#include <cstdlib>

#include "instcomm_prefs.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s DIR NAME FIRST COUNT\n", argv[0]);
    return 2;
  }
  const int first = atoi(argv[3]);
  const int count = atoi(argv[4]);
  setvbuf(stdout, nullptr, _IONBF, 0);
  for (int v = first; v < first + count; ++v) {
    if (instcomm_write_preference_file(v - 1, v, argv[1], argv[2]) != 0) return 1;
    printf("%d\n", v);
  }
  return 0;
}
