/* The package-format record that the RPM layer keeps and the foundation reads. */
#ifndef INST_PKG_FMT_H
#define INST_PKG_FMT_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct inst_pkg_fmt_info {
  char group[16];
  uint8_t new_fmt; /* 1 new package format, 0 old */
  uint8_t reserved[2];
} inst_pkg_fmt_info;

/* Set only by the RPM layer; 0 (old format) until then. */
extern inst_pkg_fmt_info g_inst_pkg_fmt_info;

#ifdef __cplusplus
}
#endif
#endif
