/* Distribution protocol, data layer: what the lead's and the receivers' data
 * sides share in their interfaces: the status numbers of file transfers, the
 * value sets of a file transaction and the file-control operations. */
#ifndef INSTCOMM_PKGDIST_DATA_H
#define INSTCOMM_PKGDIST_DATA_H
#include <stdint.h>

#include "instcomm_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status numbers of the data layer (test a status by its low 11 bits). The
 * numbers 1000 to 1009 are shared with the control layer (instcomm_pkgdist.h). */
enum {
  PKGDIST_N_BAD_MSG = 1010,      /* the body of a control message could not be decoded */
  PKGDIST_N_FILE_IO = 1011,      /* a read or write of file data came up short */
  PKGDIST_N_SEND_FAILED = 1012,  /* a transaction no node accepted, or in which a node failed */
  PKGDIST_N_CANCELLED = 1013,    /* warning: the transaction or file was cancelled */
  PKGDIST_N_DELETED = 1015,      /* warning: a delete removed the file while it was sent */
  PKGDIST_N_FILE_UNKNOWN = 1016, /* warning: the receiver knows nothing of the file */
  PKGDIST_N_NOT_DONE = 1017      /* warning: the receiver is still receiving the file */
};

#define PKGDIST_DATA_ERR(n) INSTCOMM_ERROR(0x800u + (uint32_t)(n))
#define PKGDIST_DATA_WARN(n) INSTCOMM_WARNING(0x800u + (uint32_t)(n))
#define PKGDIST_ERR_BAD_MSG PKGDIST_DATA_ERR(PKGDIST_N_BAD_MSG)
#define PKGDIST_ERR_FILE_IO PKGDIST_DATA_ERR(PKGDIST_N_FILE_IO)
#define PKGDIST_ERR_SEND_FAILED PKGDIST_DATA_ERR(PKGDIST_N_SEND_FAILED)
#define PKGDIST_WARN_CANCELLED PKGDIST_DATA_WARN(PKGDIST_N_CANCELLED)
#define PKGDIST_WARN_DELETED PKGDIST_DATA_WARN(PKGDIST_N_DELETED)
#define PKGDIST_WARN_FILE_UNKNOWN PKGDIST_DATA_WARN(PKGDIST_N_FILE_UNKNOWN)
#define PKGDIST_WARN_NOT_DONE PKGDIST_DATA_WARN(PKGDIST_N_NOT_DONE)

/* Value sets of a file transaction. */
enum {
  PKGDIST_STORAGE_LOC_MIN = 1,
  PKGDIST_STORAGE_LOC_MAX = 6,
  PKGDIST_FILE_TYPE_MIN = 1,
  PKGDIST_FILE_TYPE_MAX = 11,
  PKGDIST_FILE_PRIO_MIN = 1, /* served first */
  PKGDIST_FILE_PRIO_MAX = 4
};

/* Operations of a file-control message (message class 1). */
enum { PKGDIST_FILE_SEND = 1, PKGDIST_FILE_CANCEL = 2, PKGDIST_FILE_DELETE = 3 };

#ifdef __cplusplus
}
#endif
#endif
