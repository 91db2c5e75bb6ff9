// Allocation checks of the pulse code: a pulse that cannot be recorded would be
// lost silently, so running out of memory ends the process, naming the variable.
#ifndef INST_PULSE_PULSE_CHECK_H
#define INST_PULSE_PULSE_CHECK_H

#include <cstdio>
#include <cstdlib>

#define INST_PULSE_CHECK_ALLOC(var)                                                                         \
  do {                                                                                                      \
    if ((var) == nullptr) {                                                                                 \
      fprintf(stderr, "%s:%d: %s: Assertion `(%s) != NULL' failed.\n", __FILE__, __LINE__, __func__, #var); \
      abort();                                                                                              \
    }                                                                                                       \
  } while (0)

#endif
