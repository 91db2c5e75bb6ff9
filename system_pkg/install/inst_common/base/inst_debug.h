/* Debug echo to standard error behind the prefix that g_inst_common_debug_prefix
 * selects. Compiled into every library; the two globals are defined in
 * inst_debug_settings.cc (morvane and belkamir) and resolve from the process. */
#ifndef INST_DEBUG_H
#define INST_DEBUG_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

extern uint16_t g_inst_common_debug_verbosity_level;
extern uint32_t g_inst_common_debug_prefix;

/* Writes prefix and message with one formatted write when the verbosity is at
 * least `level`. */
void inst_debug_echo(uint32_t level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5), visibility("hidden")));

/* The local time as "%b %d %H:%M:%S" into when, and its milliseconds; when the
 * clock cannot be read, "<Unknown Time>       : " and 0. */
void inst_debug_clock_text(char *when, size_t size, long *msec) __attribute__((visibility("hidden")));

#define INST_DEBUG(level, ...) inst_debug_echo((level), __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
#endif
