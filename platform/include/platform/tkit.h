/* Unit-check framework: folders of check cases with set-up and tear-down
 * fixtures, run in the order they were created, one case at a time on the
 * calling thread.
 *
 * Command line of tkit_run (argv[0] is the program):
 *   NAME=VALUE   sets the integer variable NAME (tkit_get_int_var); VALUE is
 *                decimal, or hexadecimal with 0x, and fits an int
 *   PATTERN      runs only the cases whose name, folder name or FOLDER/CASE
 *                matches one of the patterns (shell wildcards); a pattern that
 *                matches nothing is an error
 *   -l, --list   prints the folders and cases and runs nothing
 *   -h, --help   prints the usage
 * Without patterns every enabled case runs.
 *
 * Report, on standard output, flushed line by line:
 *   "RUN  FOLDER/CASE - description"
 *   "CHECK FAILED FOLDER/CASE at FILE:LINE (FUNCTION): message"
 *   "PASS FOLDER/CASE (S.mmm s)" or "FAIL FOLDER/CASE (S.mmm s): first failure"
 *   and at the end "N passed, N failed".
 * A process that aborts while a case runs (the usual reaction to a failed
 * check) still prints the case's FAIL line and the closing line. */
#ifndef PLATFORM_TKIT_H
#define PLATFORM_TKIT_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct tkit tkit;
/* A folder or a case. */
typedef struct tkit_item tkit_item;
/* Bodies and fixtures take no arguments. */
typedef void (*tkit_fn)(void);

/* A new, empty framework in *handle. 0, or EINVAL, ENOMEM. */
int tkit_create(tkit **handle);

/* A new folder at the end of the handle's folders; flags must be 0. NULL when
 * an argument is missing or the name is taken. */
tkit_item *tkit_create_test_folder(tkit *handle, uint32_t flags, const char *name, const char *description);

/* A new case at the end of the folder. A case created with enabled 0 runs only
 * when a pattern names it. NULL when an argument is missing or the folder
 * already holds the name. */
tkit_item *tkit_create_test_case(tkit *handle, tkit_item *folder, const char *name, const char *description,
                                 tkit_fn body, int enabled);

/* Adds a fixture pair to a folder or a case; either function may be NULL, not
 * both. Set-ups run in the order added (a folder's before its first case that
 * runs, a case's before its body); tear-downs run in the opposite order (a
 * case's after its body, a folder's after its last case that runs), for every
 * set-up that ran. 0, or EINVAL, ENOMEM. */
int tkit_add_fixture(tkit_item *item, tkit_fn setup, tkit_fn teardown);

/* Runs the cases as the command line says. 0 when every case that ran passed
 * (or with --list / --help), 1 when one failed, 2 for a bad command line. */
int tkit_run(int argc, char **argv, tkit *handle);

/* Frees the framework and sets *handle to NULL. */
void tkit_destroy(tkit **handle);

/* Records one check of the running case: a zero condition is a failure with
 * the formatted message. flags must be 0. Returns the condition as 0 or 1. */
int tkit_check_(uint32_t flags, int condition, const char *file, const char *function, int line, const char *format,
                ...) __attribute__((format(printf, 6, 7)));
#define tkit_check(cond, ...) tkit_check_(0, (cond) ? 1 : 0, __FILE__, __func__, __LINE__, __VA_ARGS__)

/* Marks the running case as passed (a case without a failed check passes in
 * any case). */
void tkit_pass(void);

/* printf to the report. */
int tkit_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Sleeps at least ms milliseconds. */
void tkit_sleep(uint32_t ms);

/* The integer variable NAME of the command line, or dflt when it is not set.
 * flags must be 0. */
int tkit_get_int_var(const char *name, uint32_t flags, int dflt);

/* A zero-filled block of size bytes belonging to the running case, replacing
 * any earlier one; freed by tkit_destroy_cookie or when the case ends. NULL
 * outside a case or when memory runs out. */
void *tkit_create_cookie(size_t size);
/* The running case's block; NULL (and a failed check naming the caller) when
 * it has none. */
void *tkit_get_cookie_(const char *file, const char *function, int line);
#define tkit_get_cookie() tkit_get_cookie_(__FILE__, __func__, __LINE__)
void tkit_destroy_cookie(void);

#ifdef __cplusplus
}
#endif
#endif
