/* Command runners of the install libraries.
 *
 * Two result families: wsystem and wsystem_popen return a raw wait status (exit
 * code in bits 8 to 15) or -1; inst_runcmd_outbuff, inst_runcmd,
 * inst_runcmd_buffer and wsystem_debug return a status code that is 0 only for
 * exit code 0. Callers that splice a path, name or argument into a command line
 * must quote it; the runners run the line through the shell as given. */
#ifndef INSTCOMM_RUNNER_H
#define INSTCOMM_RUNNER_H
#include <stdbool.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Prefix of every command that calls a function of the installation scripts. */
#define INSTCOMM_INSTALL_FUNCTIONS_SOURCE "source /opt/vexil/tessarin/bin/install-functions.sh; "

/* Argument of the RPM layer's worker thread (body wsystem_wrap), owned by the
 * thread: it frees cmd and the record. */
typedef struct rpm_cmd_thread_arg {
  char *cmd;      /* heap copy of the command line */
  uint32_t debug; /* 1: standard error logged, status 0 or 0x801; 0: the wait status */
} rpm_cmd_thread_arg;

/* Runs cmd with "/bin/bash -c" in a process group of its own (SIGHUP when the
 * calling thread's process goes away) and waits for it, without time limit.
 * The raw wait status when the child exited, else -1. */
int wsystem(const char *cmd);

/* Runs cmd through the shell (as popen does), logs command, status and standard
 * output, and writes the output to out_path when given. The wait status; -1 when
 * cmd is NULL or nothing could be started, and -1 for a status of 0 whose output
 * file could not be written. */
int wsystem_popen(const char *cmd, const char *out_path);

/* Runs cmd with its standard error sent to a capture file of its own, copied
 * into the install log when the command fails. With out_path: the wsystem_popen
 * result widened with sign; without: the inst_runcmd_outbuff status. 0x801 for
 * a NULL cmd, 0x802 when memory runs out. */
uint64_t wsystem_debug(const char *cmd, const char *out_path);

/* Writes text (without its NUL) to path, truncating it. 0, or -1 for a NULL
 * argument or a failed open or write. */
int write_file(const char *text, const char *path);

/* Thread body of the RPM layer's worker (arg: rpm_cmd_thread_arg): one guarded
 * run of the rpm runner (the stall marker, the deadline, and after a failure a
 * check of the RPM database and one retry). The exit value is the last run's
 * result as a 64-bit integer (0x801 when the deadline ended it). The thread can
 * be cancelled while it waits for its command. */
void *wsystem_wrap(void *arg);

/* 0 when the RPM database environment files were not in use and have been
 * removed; 0x801 otherwise, with *in_use = 1 when some process holds them. */
uint64_t instcomm_check_rpmdb_sanity(uint8_t *in_use);

/* Starts start(arg) on a new detached thread. 0, or the error number of the
 * first step that failed. */
int inst_pthread_create(void *(*start)(void *), void *arg);

/* Formats the command line (at most 10239 characters) and runs it with
 * "/bin/bash -c" in a process group of its own, within a budget of 360 s for
 * the whole run (none while the marker "/tmp/wise" is a root-owned regular
 * file); at the budget's end the whole group is killed. Standard output and
 * standard error are logged; out (when non-NULL) receives standard output, at
 * most out_size - 1 characters, terminated, with only the final line end of the
 * whole output dropped. 0 only for exit code 0, else 0x801. */
uint64_t inst_runcmd_outbuff(char *out, int out_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* The next inst_runcmd_outbuff of the process (any thread) logs neither its
 * command line nor its standard output. */
void inst_runcmd_nologs(void);

/* Formats the command (at most 4094 characters) and runs it through the shell;
 * out (when non-NULL) receives standard output up to out_size - 1 characters.
 * 0 for a wait status of 0, else 0x801. */
uint64_t inst_runcmd(char *out, int out_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Runs cmd through the shell; *out (NULL, or a heap block that is replaced)
 * receives the whole standard output as a heap text the caller frees, and stays
 * as it was when nothing was printed. 0 for exit code 0, else 0x801. */
uint64_t inst_runcmd_buffer(const char *cmd, char **out);

/* Runs the installation scripts' clear_install_logs with arg. 0, the runner's
 * status, or the plain value 1 when arg is NULL. */
uint64_t instcomm_clear_install_logs(const char *arg);

/* True when the install tmpfs "/media/install_tmpfs" is mounted (asked afresh
 * at every call). Temporary files then go there instead of "/tmp". */
bool instcomm_is_tmpfs_mounted(void);

#ifdef __cplusplus
}
#endif
#endif
