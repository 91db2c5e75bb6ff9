/* Message codec: the software profile of an SDR as installation programs hand
 * it in, built and read in memory (no wire form here). Its packages are
 * inst_swp_package records (marsh_inst.h). Layout and common rules:
 * platform/marsh.h. Members that nothing here uses are left out. */
#ifndef PLATFORM_MARSH_SWP_H
#define PLATFORM_MARSH_SWP_H
#include <stdint.h>

#include "platform/marsh.h"
#include "platform/marsh_inst.h"
#ifdef __cplusplus
extern "C" {
#endif

/* A software profile. */
typedef struct inst_sw_profile {
  char *lv_name;              /* bit 0 */
  inst_swp_package image;     /* bit 1: the profile's image */
  inst_swp_package *packages; /* bit 2: heap array, each record's texts its own */
  uint32_t packages_count;
  char *version;         /* bit 3 */
  sp_detail *sp_details; /* bit 4: the service packs with their RPMs */
  uint32_t sp_details_count;
  char **sp_names; /* bit 5: names of service packs */
  uint32_t sp_names_count;
  uint8_t is_single_initrd_supported; /* bit 6 */
  char *label;                        /* bit 7 */
  uint8_t presence[1];
} inst_sw_profile;
MARSH_ACCESS_TEXT(inst_sw_profile, lv_name, 0)
MARSH_ACCESS_LIST(inst_sw_profile, packages, inst_swp_package, 2)
MARSH_ACCESS_TEXT(inst_sw_profile, version, 3)
MARSH_ACCESS_LIST(inst_sw_profile, sp_details, sp_detail, 4)
/* An embedded record counts as set when its own bit or any of its members is. */
static inline int inst_sw_profile_has_image(const inst_sw_profile *r) {
  return marsh_presence_test(r->presence, 1) || r->image.presence[0] != 0 || r->image.presence[1] != 0;
}
static inline void inst_sw_profile_mark_image(inst_sw_profile *r) { marsh_presence_set(r->presence, 1); }
MARSH_ACCESS_LIST(inst_sw_profile, sp_names, char *, 5)
MARSH_ACCESS_SCALAR(inst_sw_profile, is_single_initrd_supported, uint8_t, 6)
MARSH_ACCESS_TEXT(inst_sw_profile, label, 7)

/* A profile for some nodes only: where it applies, and the profile. */
typedef struct inst_location_profile {
  inst_node_location *locations; /* bit 0 */
  uint32_t locations_count;
  inst_sw_profile profile; /* bit 1 */
  uint8_t presence[1];
} inst_location_profile;
MARSH_ACCESS_LIST(inst_location_profile, locations, inst_node_location, 0)
static inline void inst_location_profile_mark_profile(inst_location_profile *r) { marsh_presence_set(r->presence, 1); }

/* The profile of one SDR: its VM kind, its key, the profile for every node and
 * the location-specific profiles. */
typedef struct inst_sw_profile_sdr {
  uint32_t vm_type;                         /* bit 0 */
  char *sdr_key;                            /* bit 1 */
  inst_sw_profile profile;                  /* bit 2 */
  inst_location_profile *location_profiles; /* bit 3 */
  uint32_t location_profiles_count;
  uint8_t presence[1];
} inst_sw_profile_sdr;
MARSH_ACCESS_SCALAR(inst_sw_profile_sdr, vm_type, uint32_t, 0)
MARSH_ACCESS_TEXT(inst_sw_profile_sdr, sdr_key, 1)
MARSH_ACCESS_LIST(inst_sw_profile_sdr, location_profiles, inst_location_profile, 3)

/* The record installation programs pass: the SDR profile first. */
typedef struct inst_sw_profile_sdr_ext {
  inst_sw_profile_sdr sdr; /* bit 0 */
  char *checksum;          /* bit 1 */
  uint32_t length;         /* bit 2 */
  uint8_t presence[1];
} inst_sw_profile_sdr_ext;
MARSH_ACCESS_TEXT(inst_sw_profile_sdr_ext, checksum, 1)
MARSH_ACCESS_SCALAR(inst_sw_profile_sdr_ext, length, uint32_t, 2)

static inline inst_sw_profile_sdr *inst_sw_profile_sdr_ext_get_sdr(inst_sw_profile_sdr_ext *r) { return &r->sdr; }
static inline int inst_sw_profile_sdr_ext_has_sdr(const inst_sw_profile_sdr_ext *r) {
  return marsh_presence_test(r->presence, 0) || r->sdr.presence[0] != 0;
}
static inline void inst_sw_profile_sdr_ext_mark_sdr(inst_sw_profile_sdr_ext *r) { marsh_presence_set(r->presence, 0); }
static inline inst_sw_profile *inst_sw_profile_sdr_get_profile(inst_sw_profile_sdr *r) { return &r->profile; }
static inline int inst_sw_profile_sdr_has_profile(const inst_sw_profile_sdr *r) {
  return marsh_presence_test(r->presence, 2);
}
static inline void inst_sw_profile_sdr_mark_profile(inst_sw_profile_sdr *r) { marsh_presence_set(r->presence, 2); }

#ifdef __cplusplus
}
#endif
#endif
