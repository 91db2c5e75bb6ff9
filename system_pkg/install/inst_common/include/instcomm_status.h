/* 64-bit status codes of the install libraries, the VM-kind names, and the
 * statistics-cell helpers every source file carries its own copy of. */
#ifndef INSTCOMM_STATUS_H
#define INSTCOMM_STATUS_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* A status is 0 for success; otherwise
 *   bits 63..32  kind word
 *   bits 31..20  component (low 12 bits of error_module_id())
 *   bits 19..0   number: 0x800 + n for a component error or warning,
 *                errno & 0x7FF for the errno form. */
#define INSTCOMM_KIND_ERROR 0x40101278u
#define INSTCOMM_KIND_WARNING 0x30101278u
#define INSTCOMM_KIND_ERRNO 0x40001278u
#define INSTCOMM_COMPONENT_ID 0xCA1u

/* The component field of every status of the system. Each translation unit gets
 * its own copy. */
static inline uint32_t error_module_id(void) { return 3233u; }

static inline uint64_t instcomm_status_make(uint32_t kind, uint32_t number) {
  return ((uint64_t)kind << 32) | (uint64_t)(uint32_t)(error_module_id() << 20) | (uint64_t)number;
}
/* number is the full low value, e.g. INSTCOMM_E_FAILED (0x801). */
static inline uint64_t instcomm_status_error(uint32_t number) {
  return instcomm_status_make(INSTCOMM_KIND_ERROR, number);
}
static inline uint64_t instcomm_status_warning(uint32_t number) {
  return instcomm_status_make(INSTCOMM_KIND_WARNING, number);
}
/* The errno form; take the value right after the failing call. */
static inline uint64_t instcomm_status_errno(int err) {
  return instcomm_status_make(INSTCOMM_KIND_ERRNO, (uint32_t)err & 0x7FFu);
}

/* Constant-expression forms, for switch labels and static tables. */
#define INSTCOMM_STATUS(kind, number) \
  ((((uint64_t)(kind)) << 32) | (uint64_t)(uint32_t)(INSTCOMM_COMPONENT_ID << 20) | (uint64_t)(number))
#define INSTCOMM_ERROR(number) INSTCOMM_STATUS(INSTCOMM_KIND_ERROR, (number))
#define INSTCOMM_WARNING(number) INSTCOMM_STATUS(INSTCOMM_KIND_WARNING, (number))

/* Callers that only know n compare the low 11 bits: (st & 0x7FF) == 0x1D for 0x81D. */
#define INSTCOMM_STATUS_LOW11(st) ((uint32_t)((st)&0x7FFu))
#define INSTCOMM_STATUS_KIND(st) ((uint32_t)((uint64_t)(st) >> 32))
#define INSTCOMM_STATUS_NUMBER(st) ((uint32_t)((st)&0xFFFFFu))

/* Numbers of the install libraries (morvane and belkamir). */
#define INSTCOMM_E_FAILED 0x801u          /* command failed or timed out, parse error, not found, bad index */
#define INSTCOMM_E_NOMEM 0x802u           /* out of memory */
#define INSTCOMM_E_INVALID 0x803u         /* invalid argument (NULL pointer) or a failed string copy */
#define INSTCOMM_E_OPEN 0x805u            /* temporary directory not made, or a file not opened */
#define INSTCOMM_E_NOTHING_TO_DO 0x808u   /* load-path (de)activation of zero packages */
#define INSTCOMM_E_RPMDB_DAMAGED 0x80au   /* the RPM database is damaged */
#define INSTCOMM_E_PROFILE_DIFF 0x80bu    /* master and local software profiles differ */
#define INSTCOMM_E_PKGS_DIFF 0x80cu       /* installed packages differ from the software profile */
#define INSTCOMM_E_FILE_MISSING 0x80du    /* a file of an installed package is missing */
#define INSTCOMM_E_VERIFY_STALLED 0x80fu  /* the package verification thread stalled */
#define INSTCOMM_E_FORCED_SELFTEST 0x810u /* self-test failure forced through a marker file */
#define INSTCOMM_E_TRACE_OPEN 0x811u      /* a trace handle could not be opened */
#define INSTCOMM_E_TRACE_ENABLE 0x812u    /* run-time configuration of a trace handle failed */
#define INSTCOMM_E_RPM_RUNNING 0x813u     /* an rpm process is already running */
#define INSTCOMM_E_REPO_OPEN 0x814u       /* the package repository cannot be opened */
#define INSTCOMM_E_ACCESS 0x815u          /* a file or directory is not accessible */
#define INSTCOMM_E_REPO_INCONSISTENT 0x816u
#define INSTCOMM_E_NO_REPORT_FILE 0x819u  /* no report file open for the verification */
#define INSTCOMM_E_IMAGE_DIFF 0x81bu      /* master and local image differ */
#define INSTCOMM_E_NO_SPACE 0x81cu        /* not enough disk space */
#define INSTCOMM_E_IMAGE_VERSION 0x81du   /* image version mismatch */
#define INSTCOMM_E_PKG_NOT_IN_REPO 0x81eu /* a package is missing from the repository */
#define INSTCOMM_E_SIGNATURE 0x820u       /* a signature verification failed */
#define INSTCOMM_E_ISO_CORRUPT 0x821u     /* ISO initrd digest does not match */
#define INSTCOMM_E_NOT_TWO_OWNERS 0x82bu  /* changed file not owned by two packages */
#define INSTCOMM_E_BUNDLE_EXTRACT 0x82cu  /* a bundle could not be extracted */
#define INSTCOMM_E_LOW_SPACE 0x82du       /* free disk space below 10240 KB */

/* Printable name of a VM kind: 1 "Host", 2 "Admin", 3 "YKV", 4 "LC YKV",
 * 5 "Service VM", 6 "ZEB", anything else "unknown". Never NULL. */
const char *inst_ldpath_domain_name(uint32_t vm_kind);

#ifdef __cplusplus
}
#endif
#endif
