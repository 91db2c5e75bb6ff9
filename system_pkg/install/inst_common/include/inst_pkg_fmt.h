/* The package-format record: which generation of packages the card runs. The
 * RPM layer of morvane owns the one instance; belkamir binds it from morvane. */
#ifndef INST_PKG_FMT_H
#define INST_PKG_FMT_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct inst_pkg_fmt_info {
  char group[16];  /* "rovozaza" or "OKM-YKV" once decided; empty before */
  uint8_t new_fmt; /* 1 new package format, 0 old */
  uint8_t async_a; /* option bytes of instcomm_rpm_set_async_options */
  uint8_t async_b;
} inst_pkg_fmt_info;

/* All zero (old format) until something sets it. */
extern inst_pkg_fmt_info g_inst_pkg_fmt_info;

/* Decides the format from the GROUP tag of the installed packages and passes it
 * to the three setters; every failure falls back to the new format with group
 * "rovozaza". out must not be NULL. Always 0. */
uint64_t instcomm_get_pkg_fmt_info(inst_pkg_fmt_info *out);

/* One setter per library layer, alike: new_fmt and group (at most 15
 * characters) of fmt go to the global record; NULL does nothing. */
void instcomm_rpm_set_pkg_fmt_info(const inst_pkg_fmt_info *fmt);
void instcomm_ldpath_set_pkg_fmt_info(const inst_pkg_fmt_info *fmt);
void instcomm_utils_set_pkg_fmt_info(const inst_pkg_fmt_info *fmt);

/* Copies new_fmt and group of the global record into out (its option bytes left
 * alone); NULL does nothing. */
void instcomm_rpm_get_pkg_fmt_info(inst_pkg_fmt_info *out);

/* Stores the two option bytes in the global record. */
void instcomm_rpm_set_async_options(uint8_t a, uint8_t b);

#ifdef __cplusplus
}
#endif
#endif
