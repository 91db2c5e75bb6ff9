/* Error-message text: a 2048-byte heap text of entries "E:<error>;" and
 * "R:<resolution>;", deepest failure first, that install operations hand up to
 * their callers through a last parameter char **err, and its renderer. */
#ifndef INST_ERRMSG_H
#define INST_ERRMSG_H
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef __cplusplus
extern "C" {
#endif

#define INST_ERRMSG_SIZE 2048u
#define INST_TRANSFER_MSG_SIZE 4096u

/* Renders err as a numbered error stack with troubleshooting tips into out
 * (size bytes); *is_new_format becomes 1 for "E:" texts, 0 for old plain texts.
 * err is consumed: each ';' that ends an entry becomes a NUL. Does nothing when
 * err, location or out is NULL. */
void inst_parse_n_dump_err_str(char *err, const char *location, char *out, uint32_t size, uint8_t *is_new_format);

/* Last non-overlapping occurrence of pattern in s, or NULL (also for a NULL
 * argument or an empty pattern). */
const char *inst_strrstr(const char *s, const char *pattern);

/* Rewrites or extends msg (a 4096-byte buffer with the error output of a
 * transfer between the admin plane and YKV). direction 0 download, 1 upload,
 * 2 adds the base-RPM note. peer may be NULL. 0, or 0x803 when dir or msg is NULL. */
uint64_t instcomm_error_message_formating(uint32_t direction, const char *peer, const char *dir, char *msg);

/* Producer side. An operation keeps `char *text = NULL`, adds entries as it
 * fails, and ends with inst_errmsg_hand_over(err, text). */

/* Adds one entry: marker is "E:" (an error) or "R:" (a resolution). The first
 * entry allocates the zeroed 2048-byte text; when that fails the text stays
 * NULL and the status stands alone. The last '\n' of the whole text becomes
 * ';' (or ';' is appended). Everything is bounded by the 2048 bytes. */
static inline void inst_errmsg_vadd(char **text, const char *marker, const char *fmt, va_list ap) {
  if (text == NULL || marker == NULL || fmt == NULL) return;
  if (*text == NULL) {
    *text = (char *)calloc(1, INST_ERRMSG_SIZE);
    if (*text == NULL) return;
  }
  char *t = *text;
  size_t len = strlen(t);
  if (len + 1 < INST_ERRMSG_SIZE) {
    snprintf(t + len, INST_ERRMSG_SIZE - len, "%s", marker);
    len = strlen(t);
  }
  if (len + 1 < INST_ERRMSG_SIZE) {
    vsnprintf(t + len, INST_ERRMSG_SIZE - len, fmt, ap);
    len = strlen(t);
  }
  char *nl = strrchr(t, '\n');
  if (nl != NULL)
    *nl = ';';
  else if (len + 1 < INST_ERRMSG_SIZE) {
    t[len] = ';';
    t[len + 1] = '\0';
  }
}

static inline void inst_errmsg_add_error(char **text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static inline void inst_errmsg_add_error(char **text, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  inst_errmsg_vadd(text, "E:", fmt, ap);
  va_end(ap);
}

static inline void inst_errmsg_add_resolution(char **text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static inline void inst_errmsg_add_resolution(char **text, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  inst_errmsg_vadd(text, "R:", fmt, ap);
  va_end(ap);
}

/* Gives text to the caller when err is non-NULL and *err still NULL (the caller
 * then owns it); otherwise frees it. A text already in *err is never replaced. */
static inline void inst_errmsg_hand_over(char **err, char *text) {
  if (err != NULL && *err == NULL)
    *err = text;
  else
    free(text);
}

#ifdef __cplusplus
}
#endif
#endif
