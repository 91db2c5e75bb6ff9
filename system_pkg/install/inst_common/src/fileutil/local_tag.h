/* A tag of data under a key that only this running system holds: a file the
 * library keeps for its own later use (the owners of a farm's view paths)
 * carries one, so a file forged, edited or carried in from another machine or
 * an image is known and not trusted. morvane holds the key; the load path in
 * belkamir reaches it through this name, exported by its exact name only for
 * that. This header is not installed. */
#ifndef INST_FILEUTIL_LOCAL_TAG_H
#define INST_FILEUTIL_LOCAL_TAG_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

/* Where the key lives: in the system's install database folder, never below
 * a root a call is given. Owned by the process's user, mode 0600. */
#define MORVANE_LOCAL_TAG_KEY "/install/instdb/local-tag.key"
#define MORVANE_LOCAL_TAG_SIZE 32

/* The HMAC-SHA256 of the count parts (parts[i], sizes[i] bytes) taken in
 * order, under the key; when make is set, a missing key is made first (32
 * bytes of the kernel's random pool, never waited for). 1 with tag filled; 0
 * when there is no sound key (none and none made, not a regular file of ours
 * with mode 0600, the wrong size) or the digest failed. */
int morvane_private_local_tag(const void *const *parts, const size_t *sizes, uint32_t count, int make,
                              unsigned char tag[MORVANE_LOCAL_TAG_SIZE]);

}  // extern "C"

#endif
