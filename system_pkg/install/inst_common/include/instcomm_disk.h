/* Disk space and file sizes: free and total space of file systems, locally and
 * on another card, the partition best suited for a download, file sizes, the
 * least free space an install operation needs, and mount-point checks. Local
 * sizes come from statvfs/stat; another card is asked over ssh. */
#ifndef INSTCOMM_DISK_H
#define INSTCOMM_DISK_H
#include <stdbool.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* The least free space, in KB, an install operation needs. */
#define INSTCOMM_MIN_FREE_KB 10240

/* Partition indices of instcomm_find_available_space. */
enum {
  INSTCOMM_PART_ROOT = 0,    /* "/" */
  INSTCOMM_PART_REPO = 1,    /* "/install_repo" */
  INSTCOMM_PART_SCRATCH = 2, /* "/misc/scratch" */
  INSTCOMM_PART_DISK1 = 3    /* "/misc/disk1" */
};

/* Zip directories of instcomm_compare_file_size. */
enum {
  INSTCOMM_ZIP_INSTALL = 0,      /* "/install/zip/" */
  INSTCOMM_ZIP_INSTALL_REPO = 1, /* "/install_repo/zip/" */
  INSTCOMM_ZIP_SCRATCH = 2       /* "/misc/scratch/zip/" */
};

/* Bytes available to unprivileged users on the file system holding path; 0
 * when it cannot be measured. */
uint64_t instcomm_get_free_disk_space(const char *path);

/* Size of the file (links followed); -1 when stat fails or the size does not
 * fit an int. */
int instcomm_get_file_size_on_disk(const char *path);

/* base + unit * count. */
uint64_t instcomm_get_file_delta_size_on_disk(uint64_t base, uint64_t unit, uint32_t count);

/* Size of the largest regular file directly in dir (links not followed) and its
 * name, copied into name (name_size bytes, terminated; empty when dir holds no
 * regular file). Among equal non-zero sizes the first met stays. -1 on failure
 * or when the size does not fit an int. The working directory is not changed. */
int instcomm_retrieve_largest_file(const char *dir, int name_size, char *name);

/* Free 1K blocks of the file system holding path: locally when node_ip is 0,
 * else on that card (IPv4, host order) over ssh. -1 on failure. Sizes beyond
 * INT_MAX KB read as INT_MAX. */
int instcomm_get_part_free_size(uint32_t node_ip, const char *path);

/* Total 1K blocks of the file system holding path (locally); -1 on failure. */
int instcomm_get_part_total_size(const char *path);

/* Index of the partition whose size is the smallest that still holds
 * required_kb + 18 (the lower index on a tie), or -1. The scratch partition
 * counts with its total size when use_total is set, and not at all for the
 * kinds 1 and 4. */
int instcomm_find_available_space(int required_kb, bool use_total, int kind);

/* Apparent size in 1K blocks of a file on another card, asked over ssh behind
 * the platform's VRF command; -1 on failure. */
int instcomm_get_file_apparent_size(uint32_t node_ip, const char *path);

/* true when the apparent size in 1K blocks of the file of path's name in the
 * numbered zip directory equals expected_kb. */
bool instcomm_compare_file_size(const char *path, int zip_dir, int expected_kb);

/* Available 1K blocks at path into *avail_kb. 0 (also for a missing path, which
 * gives -1); 0x803 for a NULL argument; 0x801 when the file system cannot be
 * measured. */
uint64_t instcomm_get_avail_disk_space_in_kb(const char *path, int *avail_kb);

/* 0 when at least INSTCOMM_MIN_FREE_KB are free at path; 0x82d and the
 * operator's message in msg when less; 0x815 and a message when path does not
 * exist; 0x803 for a NULL argument. */
uint64_t instcomm_check_and_report_disk_space_err(const char *path, char *msg, int msg_size);

/* true when the installation scripts confirm disk1, retrying for about 20 s. */
bool instcomm_is_disk1_exists(void);

/* false for an inaccessible path or a stale mount point (whose directory was
 * removed; it is then unmounted); true otherwise, also for NULL. */
bool instcomm_is_mountpoint_valid(const char *path);

/* Removes the RPM layer's temporary outputs; the wait status of the removal. */
int instcomm_tmpfs_cleanup(void);

#ifdef __cplusplus
}
#endif
#endif
