/* The install log: one text file per program in "/var/log/install/", rotated
 * into numbered gzip archives past 256 KiB, the 16 newest kept. */
#ifndef INSTCOMM_LOG_H
#define INSTCOMM_LOG_H
#ifdef __cplusplus
extern "C" {
#endif

/* Appends the local time ("YYYY-MM-DD hh:mm:ss.uuuuuu ") and the formatted text
 * as one entry and flushes it. No newline is added. Returns 0, or the error
 * number when the log's lock could not be taken (nothing written). Any thread,
 * any time; takes no lock of the caller's and never waits for a compression. */
int instcomm_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
#endif
