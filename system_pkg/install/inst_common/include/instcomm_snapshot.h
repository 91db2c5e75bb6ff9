/* Snapshots of the files a directory tree holds, and what changed between two
 * snapshots. A snapshot file holds the time of the snapshot (seconds since the
 * epoch) on its first line, then "./<path>" of every regular file below the
 * directory, sorted, one per line. */
#ifndef INSTCOMM_SNAPSHOT_H
#define INSTCOMM_SNAPSHOT_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Writes the snapshot of dir into snapshot_file (a relative name is taken from
 * the current directory), replacing it. 0; 0x803 for NULL; -1 when dir is not
 * accessible; 0x801 when the listing fails. */
uint64_t instcomm_take_snapshot(const char *dir, const char *snapshot_file);

/* Compares two snapshot files with the installation scripts (param is handed to
 * them) and hands back the changed and deleted files as string lists (count 0
 * and NULL when empty). The outputs are written only on success. Uses the fixed
 * work files "/install/changed_file_list" and "/install/deleted_file_list", so
 * two comparisons must not run at once on one machine. */
uint64_t instcomm_compute_snapshot_diff(const char *before, const char *after, const char *param, char ***deleted,
                                        uint32_t *n_deleted, char ***changed, uint32_t *n_changed);

#ifdef __cplusplus
}
#endif
#endif
