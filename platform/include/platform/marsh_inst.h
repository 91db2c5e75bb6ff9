/* Message codec: install records naming a node, an operation's progress and a
 * software profile's package, with their accessors and their encode, decode,
 * free and duplicate functions. Layout and common
 * rules: platform/marsh.h; the functions behave as those of marsh_pkgdist.h. */
#ifndef PLATFORM_MARSH_INST_H
#define PLATFORM_MARSH_INST_H
#include <stddef.h>
#include <stdint.h>

#include "platform/marsh.h"
#ifdef __cplusplus
extern "C" {
#endif

/* A node's location. */
typedef struct inst_node_location {
  uint32_t rack;     /* bit 0 */
  uint32_t slot;     /* bit 1 */
  uint32_t instance; /* bit 2 */
  uint8_t presence[1];
} inst_node_location;
MARSH_ACCESS_SCALAR(inst_node_location, rack, uint32_t, 0)
MARSH_ACCESS_SCALAR(inst_node_location, slot, uint32_t, 1)
MARSH_ACCESS_SCALAR(inst_node_location, instance, uint32_t, 2)

/* A node's identity: the same three numbers. */
typedef struct inst_node_id {
  uint32_t rack;     /* bit 0 */
  uint32_t slot;     /* bit 1 */
  uint32_t instance; /* bit 2 */
  uint8_t presence[1];
} inst_node_id;
MARSH_ACCESS_SCALAR(inst_node_id, rack, uint32_t, 0)
MARSH_ACCESS_SCALAR(inst_node_id, slot, uint32_t, 1)
MARSH_ACCESS_SCALAR(inst_node_id, instance, uint32_t, 2)

/* Progress of an operation. Presence bits 0, 2 and 3 belong to members that
 * nothing here uses; this record leaves them out, and a decoder refuses them.
 * inst_op_progress_set_action stores the caller's pointer without copying it:
 * the text must outlive the record's use, and such a record must not be given
 * to the free function. A decoded record owns its action text. */
typedef struct inst_op_progress {
  uint32_t percent_complete; /* bit 1 */
  uint32_t op_state;         /* bit 4 */
  char *action;              /* bit 5 */
  uint8_t presence[1];
} inst_op_progress;
MARSH_ACCESS_SCALAR(inst_op_progress, percent_complete, uint32_t, 1)
MARSH_ACCESS_SCALAR(inst_op_progress, op_state, uint32_t, 4)
MARSH_ACCESS_TEXT(inst_op_progress, action, 5)

/* A package of a software profile. Members 7 and 8 (presence bits 7 and 8)
 * are left out, as nothing here uses them, and a decoder refuses them. Members
 * 9 to 12 hold the package's signing-key identity; which attribute of the key
 * each carries is up to the script that reports them. */
typedef struct inst_swp_package {
  char *name;  /* bit 0 */
  char **rpms; /* bit 1: names of its RPMs */
  uint32_t rpms_count;
  char *md5;             /* bit 2 */
  uint64_t build_time;   /* bit 3: seconds since the epoch */
  uint32_t pkg_type;     /* bit 4: 5 for a host package */
  uint8_t is_superseded; /* bit 5 */
  char **sup_pkgs;       /* bit 6: the SMUs it supersedes */
  uint32_t sup_pkgs_count;
  char *key_field_1; /* bit 9 */
  char *key_field_2; /* bit 10 */
  char *key_field_3; /* bit 11 */
  char *key_header;  /* bit 12 */
  uint8_t presence[2];
} inst_swp_package;
MARSH_ACCESS_TEXT(inst_swp_package, name, 0)
MARSH_ACCESS_LIST(inst_swp_package, rpms, char *, 1)
MARSH_ACCESS_TEXT(inst_swp_package, md5, 2)
MARSH_ACCESS_SCALAR(inst_swp_package, build_time, uint64_t, 3)
MARSH_ACCESS_SCALAR(inst_swp_package, pkg_type, uint32_t, 4)
MARSH_ACCESS_SCALAR(inst_swp_package, is_superseded, uint8_t, 5)
MARSH_ACCESS_LIST(inst_swp_package, sup_pkgs, char *, 6)
MARSH_ACCESS_TEXT(inst_swp_package, key_field_1, 9)
MARSH_ACCESS_TEXT(inst_swp_package, key_field_2, 10)
MARSH_ACCESS_TEXT(inst_swp_package, key_field_3, 11)
MARSH_ACCESS_TEXT(inst_swp_package, key_header, 12)

/* The name as stored, without a presence test (NULL when never set). */
static inline char *inst_swp_package_get_name(const struct inst_swp_package *r) { return r->name; }
/* The RPM names (stored in *rpms when rpms is given) and their count, without a
 * presence test. */
static inline uint32_t inst_swp_package_get_rpms(const struct inst_swp_package *r, char ***rpms) {
  if (rpms != NULL) *rpms = r->rpms;
  return r->rpms_count;
}
static inline uint64_t inst_swp_package_get_build_time(const struct inst_swp_package *r) { return r->build_time; }

/* One service pack: its name and the names of its RPMs. Members 2 and up are
 * left out, as nothing here uses them, and a decoder refuses them. */
typedef struct sp_detail {
  char *name;  /* bit 0 */
  char **rpms; /* bit 1 */
  uint32_t rpm_count;
  uint8_t presence[1];
} sp_detail;
MARSH_ACCESS_TEXT(sp_detail, name, 0)

/* A list of service packs, only built and read in memory (it has no wire form
 * here). */
typedef struct service_pack {
  sp_detail *sp_details; /* bit 0 */
  uint32_t count;
  uint8_t presence[1];
} service_pack;

int64_t marsh_inst_node_location_encode_ext(const inst_node_location *rec, uint8_t *out, size_t room, void *reserved1,
                                            void *reserved2, void *reserved3);
int marsh_inst_node_location_decode_ext(inst_node_location *rec, const uint8_t *in, size_t len, marsh_alloc_fn alloc,
                                        void *ctx, uint32_t flags);
void marsh_inst_node_location_free_ext(inst_node_location *rec, marsh_free_fn dealloc, void *ctx, uint32_t flags);

int64_t marsh_inst_node_id_encode_ext(const inst_node_id *rec, uint8_t *out, size_t room, void *reserved1,
                                      void *reserved2, void *reserved3);
int marsh_inst_node_id_decode_ext(inst_node_id *rec, const uint8_t *in, size_t len, marsh_alloc_fn alloc, void *ctx,
                                  uint32_t flags);
void marsh_inst_node_id_free_ext(inst_node_id *rec, marsh_free_fn dealloc, void *ctx, uint32_t flags);

int64_t marsh_inst_op_progress_encode_ext(const inst_op_progress *rec, uint8_t *out, size_t room, void *reserved1,
                                          void *reserved2, void *reserved3);
int marsh_inst_op_progress_decode_ext(inst_op_progress *rec, const uint8_t *in, size_t len, marsh_alloc_fn alloc,
                                      void *ctx, uint32_t flags);
void marsh_inst_op_progress_free_ext(inst_op_progress *rec, marsh_free_fn dealloc, void *ctx, uint32_t flags);

int64_t marsh_inst_swp_package_encode_ext(const inst_swp_package *rec, uint8_t *out, size_t room, void *reserved1,
                                          void *reserved2, void *reserved3);
int marsh_inst_swp_package_decode_ext(inst_swp_package *rec, const uint8_t *in, size_t len, marsh_alloc_fn alloc,
                                      void *ctx, uint32_t flags);
void marsh_inst_swp_package_free_ext(inst_swp_package *rec, marsh_free_fn dealloc, void *ctx, uint32_t flags);
/* Deep copy of src into dst (whatever dst held is overwritten, not freed), the
 * copied texts from alloc. 0, MARSH_ERR_INVALID for a NULL dst, src or alloc
 * (dst left all zero), or MARSH_ERR_NOMEM, when the texts copied so far stay in
 * dst with their bits set for the free function to release. */
int marsh_inst_swp_package_duplicate(inst_swp_package *dst, const inst_swp_package *src, marsh_alloc_fn alloc,
                                     uint32_t flags);

int64_t marsh_sp_detail_encode_ext(const sp_detail *rec, uint8_t *out, size_t room, void *reserved1, void *reserved2,
                                   void *reserved3);
int marsh_sp_detail_decode_ext(sp_detail *rec, const uint8_t *in, size_t len, marsh_alloc_fn alloc, void *ctx,
                               uint32_t flags);
void marsh_sp_detail_free_ext(sp_detail *rec, marsh_free_fn dealloc, void *ctx, uint32_t flags);
/* Deep copy, as marsh_inst_swp_package_duplicate. */
int marsh_sp_detail_duplicate(sp_detail *dst, const sp_detail *src, marsh_alloc_fn alloc, uint32_t flags);

#ifdef __cplusplus
}
#endif
#endif
