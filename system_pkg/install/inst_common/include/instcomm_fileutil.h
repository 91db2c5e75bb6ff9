/* File, directory and symbolic-link helpers; file contents, tokens and digests.
 * Return conventions differ from helper to helper and are part of each
 * interface. */
#ifndef INSTCOMM_FILEUTIL_H
#define INSTCOMM_FILEUTIL_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* --- Directory chains and links (also exported by belkamir) --- */

/* Creates every missing directory (mode 0755) on the way to the last component
 * of path; the last component is never created, so "a/b/" creates a and a/b.
 * Empty and "." components are passed over; a symbolic link on the way is
 * replaced by a directory. 0 (also for NULL), or -1 with errno set: that of the
 * failing mkdir, EINVAL for a path with a ".." component, ENAMETOOLONG for a
 * path longer than 4096 characters. path is not modified. */
int instcomm_create_filepath_dirs(char *path);

/* Makes link_path a symbolic link to target, replacing a link or file there
 * (not a directory) and creating missing parent directories. 0, or the errno
 * form of a status with the errno of the last failed symlink (errno left so). */
uint64_t inst_symlink(const char *target, const char *link_path);

/* Creates one directory, mode 0755, unless it exists. 0 or a plain errno. */
int instcomm_create_dir(const char *path);

/* --- Listing and testing --- */

/* *is_regular = 1 when stat (following links) says regular file, else 0.
 * 0, 0x801 (stat failed), 0x803 (NULL argument); err gets error-text entries. */
uint64_t instcomm_check_regular_file(const char *path, uint8_t *is_regular, char **err);

/* Full paths "dir/name" of the regular files (or links to them) directly in
 * dir, in directory order; the caller frees each path and the array (NULL and 0
 * for none). A status, or the plain errno when dir cannot be opened. */
uint64_t instcomm_get_file_list_from_dir(const char *dir, uint32_t *count, char ***paths, char **err);

/* Bare names of the entries of dir except ".", ".." and ".CC"; the caller
 * frees each name and the array. A plain errno number: 0, 22, 5 or 12. */
int instcomm_orcdir(const char *dir, uint32_t *count, char ***names);

/* 1 when some line of the text file contains pattern, else 0. */
int instcomm_check_status_string(const char *pattern, const char *path);

/* --- Removing and clearing (symbolic links are removed, never followed) --- */

/* Removes path and everything below it. 0 also when path does not exist. */
uint64_t instcomm_remove(const char *path);

/* When path exists: removes it and creates it again, empty, mode 0755.
 * 0, -1 when the mkdir fails, 2 for a NULL path. */
int instcomm_clean_dir(const char *path);

/* Removes everything below dir and keeps dir. */
uint64_t instcomm_clear_dir_content(const char *dir);

/* Creates an empty label-suppression file and has the installation scripts
 * copy it into the other domains. */
void instcomm_create_empty_file(const char *path);

/* --- Paths and names --- */

/* Just after the last '/' of path; NULL for NULL or a path without '/'. */
char *instcomm_extract_file_name_from_path(char *path);
/* Just after the last '/', or path itself when it holds none. */
char *instcomm_get_file_basename(char *path);
/* toupper in place; returns the length. */
size_t instcomm_convert_to_uppercase(char *s);
/* The executable of process pid ("/proc/<pid>/exe") into buf; "UNKNOWN" and the
 * errno form of a status when it cannot be read. */
uint64_t instcomm_get_local_proc_exe(int pid, char *buf, int size);
/* strcmp(*a, *b): the qsort comparator for arrays of strings. */
int package_comp(char **a, char **b);

/* --- File contents, tokens and digests --- */

/* The whole file as one heap string (*content, caller frees). 0, -1 when the
 * file is not accessible, 0x802, 0x803 or 0x805. */
uint64_t instcomm_get_file_content_into_string(const char *path, char **content);

/* The file as a heap string without its final newline (one '\n' dropped when
 * present); NULL for an empty file or any failure. The caller frees it. */
char *instcomm_read_file_in_buff(const char *path);

/* Copies src to dst (created mode 0644, or truncated). 0 or 0x801. */
uint64_t instcomm_copy_text_file(const char *src, const char *dst);

/* The value after `separator` (blanks skipped) on the first line containing
 * pattern, into out (may be NULL). 0; 0x801 when no line matches or the file
 * cannot be opened; 0x803 for a NULL path or pattern. */
uint64_t instcomm_get_token_from_file(const char *path, const char *pattern, int separator, char *out, int out_size);

/* The tokens of s split at any of the delimiters, as a new heap array of heap
 * strings; nothing is handed over when s holds no token (still 0). */
uint64_t instcomm_split_string(const char *s, const char *delimiters, uint32_t *count, char ***tokens);

/* MD5 of the file as 32 lower-case hex characters in out (out_size > 32).
 * 0, 0x801 (too small a buffer, a name ending in ".tmp", open or read
 * failure) or 0x803. */
uint64_t calculate_md5sum(char *out, int out_size, const char *path);

/* The digest printed by "nice -20 md5sum" for path, into out (at most
 * out_size - 1 characters, terminated). 0, or -1 when md5sum failed. */
int inst_get_md5(const char *path, char *out, int out_size);

/* chmod of path to mode, an octal number as text ("755"). */
void instcomm_set_permissions(const char *path, const char *mode);

/* True when path is a mount point (its device differs from that of path/..). */
bool instcomm_is_this_mountpoint(const char *path);

/* True when path exists now or appears within about four seconds. */
bool instcomm_check_file_exists_wait(const char *path);

#ifdef __cplusplus
}
#endif
#endif
