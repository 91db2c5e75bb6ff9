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
 * a root a call is given. Made by the process's user with mode 0600; taken
 * when it is a regular file of that user with no group or other bits and
 * exactly 32 bytes. Only its status spoils it: anything else there but a
 * folder is replaced, while a key of sound status that cannot be read this
 * time (out of descriptors or memory, an I/O error) gives no tag that time
 * and is kept. A replacer holds a lock on "local-tag.lock" beside it, a file
 * only the key's user can open. A maker writes the key whole in a file of its
 * own before it gives it the key's name: an unnamed one where the file system
 * has such files, else one named "local-tag.key." and 16 hex digits, which
 * its maker removes when done, and a later maker only once it is left by a
 * maker that was killed. */
#define MORVANE_LOCAL_TAG_KEY "/install/instdb/local-tag.key"
#define MORVANE_LOCAL_TAG_SIZE 32

/* The HMAC-SHA256 of the count parts (parts[i], sizes[i] bytes) taken in
 * order, under the key. When make is set, a missing key is made first and a
 * spoiled one replaced (32 bytes of the kernel's random pool; nothing is ever
 * waited for: not the pool, not another process making the key); a key that
 * can be neither had nor made (a folder at its name, a read-only folder) is
 * named in the install log, once per asking with make set, with what to do;
 * a reason that passes (out of descriptors or memory) only means no tag that
 * time.
 * 1 with tag filled; 0 when there is no sound key or the digest failed. */
int morvane_private_local_tag(const void *const *parts, const size_t *sizes, uint32_t count, int make,
                              unsigned char tag[MORVANE_LOCAL_TAG_SIZE]);

}  // extern "C"

namespace inst::testing {
// Where a maker of the key stands, for a test that stops it there.
enum class KeyStage {
  kWritten,  // the key's bytes are in the maker's file, not yet in place
  kPlaced,   // in place, the maker's named file not yet removed
};
// Called at each stage (nullptr: nothing is).
void SetKeyStageHook(void (*hook)(KeyStage));
// Named files only, as on a file system without unnamed ones.
void SetNamedKeyFilesOnly(bool named_only);
}  // namespace inst::testing

#endif
