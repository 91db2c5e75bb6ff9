/* Bounded string copies. */
#ifndef PLATFORM_STRCOPY_H
#define PLATFORM_STRCOPY_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Copies at most room-1 characters and always terminates (room > 0). Returns dst. */
char *tessarin_sstrncpy(char *dst, const char *src, size_t room);
/* Appends at most room-1 characters; room is what is left after dst's text. */
char *tessarin_sstrncat(char *dst, const char *src, size_t room);

#ifndef __STDC_LIB_EXT1__
typedef int errno_t;
typedef size_t rsize_t;
/* C11 Annex K: copy at most count characters; a source that does not fit leaves
 * dst empty and fails (non-zero). */
errno_t strncpy_s(char *dst, rsize_t dsz, const char *src, rsize_t count);
errno_t strncat_s(char *dst, rsize_t dsz, const char *src, rsize_t count);
#endif

#ifdef __cplusplus
}
#endif
#endif
