// Runner functions the library uses internally (not exported).
#ifndef INST_RUNNER_RUNNER_INTERNAL_H
#define INST_RUNNER_RUNNER_INTERNAL_H
#include <stdint.h>

extern "C" {
// Writes every line of the file into the install log. 0, or 0x801 for a NULL
// path or a failed open.
uint64_t print_err_file(const char *path) __attribute__((visibility("hidden")));
}

#endif
