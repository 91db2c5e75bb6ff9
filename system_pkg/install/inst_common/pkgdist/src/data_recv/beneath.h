// File operations of a receiver beneath the root directory of a storage
// location, never following a symbolic link.
//
// A path is a location's prefix followed by a name from the network (and maybe
// ".tmp"). The prefix is local configuration: its directory part, up to its
// last '/', is the root; it is created when missing and may be reached through
// links. Everything after that '/' (the rest of the prefix, then the name) is
// resolved beneath the root with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS),
// so no component may be a link: not one planted by someone else, not one the
// lead sent earlier. The last component is acted on with the *at() calls and
// AT_SYMLINK_NOFOLLOW / O_NOFOLLOW, so a link there is replaced or refused,
// never followed.
//
// Every function returns 0 or an errno value and leaves errno alone otherwise.
// Names are expected to have passed the checks of recv_names.h first.
#ifndef PKGDIST_DATA_RECV_BENEATH_H
#define PKGDIST_DATA_RECV_BENEATH_H
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace pkgdist::data_recv {

// The directory that holds a path, opened beneath the root, and the path's last
// component in it.
struct Place {
  inst::UniqueFd dir;
  std::string leaf;
};

// Resolves prefix + name + suffix. With `create` the root and every missing
// directory on the way are made (mode 0755); otherwise a missing one is ENOENT.
// A link on the way is ELOOP, a non-directory ENOTDIR.
int ResolvePlace(std::string_view prefix, std::string_view name, std::string_view suffix, bool create, Place *out);

// Creates `leaf` afresh for reading and writing with permissions mode & 0777
// (exactly, whatever the umask): a stale file or link of that name is removed
// first and the create is exclusive, so nothing that was there is opened.
int CreateExclusive(const Place &at, mode_t mode, inst::UniqueFd *fd);

// Opens the regular file `leaf` for writing again (no create, no link).
int OpenExisting(const Place &at, inst::UniqueFd *fd);

// Status of `leaf` itself (a link is not followed).
int StatLeaf(const Place &at, struct stat *st);

// Removes `leaf` (a file or link; a directory is EISDIR).
int UnlinkLeaf(const Place &at);

// Renames `from_leaf` to `leaf` in the same directory, replacing a file or
// link there in one step.
int RenameInto(const Place &at, const std::string &from_leaf);

// Makes `leaf` a link to target, replacing a file or link of that name.
int SymlinkLeaf(const Place &at, const char *target);

// Access and modification time of `leaf` itself (a link's own times).
int SetLeafTimes(const Place &at, time_t when);

}  // namespace pkgdist::data_recv
#endif
