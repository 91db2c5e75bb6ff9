/* Small text files that survive restarts: the preference file (the new value and
 * the one it replaced) and the rack serial file. Each is named by a directory part
 * ending in '/' and a file name, joined as they are. */
#ifndef INSTCOMM_PREFS_H
#define INSTCOMM_PREFS_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the preference file with the two lines
 *   "New Preference Val: <new>" and "Old Preference Val: <old>".
 * The file is written beside its final name, synced and renamed over it, so a
 * crash leaves the previous file or the new one, never a torn one. 0; the errno
 * form of the status when the file cannot be created or the path is too long;
 * 0x801 when writing, syncing or renaming fails; 0x803 for a NULL argument. */
uint64_t instcomm_write_preference_file(int old_value, int new_value, const char *dir, const char *name);

/* Reads the two values back. The errno form when the file cannot be opened;
 * 0x801 when a line is missing or does not parse (a value read before that stays
 * stored); 0x803 for a NULL argument. */
uint64_t instcomm_read_preference_file(int *old_value, int *new_value, const char *dir, const char *name);

/* Replaces the rack serial file with the line "Rack Serial No: <serial>", durably
 * as above. */
uint64_t instcomm_write_rack_sl_num(const char *serial, const char *dir, const char *name);

/* Reads the serial number (the first word after the prefix) into serial, which
 * holds 256 characters. The line is read into 256 bytes, so numbers of up to
 * 239 characters come back whole. */
uint64_t instcomm_read_rack_sl_num(char *serial, const char *dir, const char *name);

#ifdef __cplusplus
}
#endif
#endif
