/* Verification of an installed node: the process-wide verification state and
 * its report, and the check of installed packages against the RPM database.
 *
 * In verify mode (gl_verify.verify_mode 1) every finding becomes a line of the
 * report stream and sets anomaly_found, and the status reports only failures
 * that kept a check from running; in normal mode the first finding ends the
 * check with a status that names it. One verification at a time per process. */
#ifndef INSTCOMM_VERIFY_H
#define INSTCOMM_VERIFY_H
#include <stdint.h>
#include <stdio.h>

#include "platform/marsh_swp.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Verification state and report ---- */

typedef struct inst_verify_info {
  FILE *report;        /* receives the report lines in verify mode; its opener's */
  char text[8192];     /* cleared by reset; read by nothing */
  uint8_t verify_mode; /* 1 verify mode, 0 normal mode */
  uint8_t aux_flag;
  uint8_t anomaly_found; /* 1 once a check found something */
  uint32_t vm_type;      /* VM type whose symlink farms and load path are checked */
  uint32_t aux_word;
} inst_verify_info;

extern inst_verify_info gl_verify;

/* Normal mode, no report (a stream set before stays open), every field 0. */
void instcomm_reset_gl_verify(void);
uint8_t instcomm_is_anomoly_found(void);
void instcomm_set_anomoly_found(uint8_t value);
/* A heap copy of the repository report "/tmp/instagt_verification_result.txt"
 * (the caller frees it); 0x803 for NULL, 0x801 when it cannot be read or is not
 * the file this process's last own-report verification made (a link, a FIFO,
 * another file at its name), *text untouched then. */
uint64_t verify_generate_err_string(char **text);

/* ---- RPM database verification ---- */

/* Classifies an rpm output file: 0 nothing found, 0x80d a file is missing,
 * 0x80a the database is damaged; in verify mode 0x801 when anything was found
 * (each finding a report line). A file that cannot be read is 0x801. */
uint64_t instcomm_check_rpm_rpmdb_issues(const char *path);
/* "rpm -V" of every RPM of the profile's packages (host packages left out),
 * service-pack RPMs together under their latest service pack. */
uint64_t instcomm_verify_rpm_rpmdb(inst_sw_profile_sdr_ext *profile);
/* "rpm -V" of every RPM of the profile's image; findings are only reported. */
uint64_t instcomm_verify_rpm_iso(inst_sw_profile_sdr_ext *profile);

/* ---- Symlink farms ---- */

/* The farm folders of VM type 2 (tessarin_symlink_farm) or 3 (ykv_symlink_farm)
 * as a one-entry heap list; NULL and 0 for another VM type. */
uint64_t instcomm_find_symlink_farms(uint32_t vm_type, char ***list, int32_t *count);
/* Every symbolic link of the VM type's farms must lead to an existing target
 * (a relative one from the link's folder). A finding is one report line: in a
 * link's name a backslash and every control byte are written "\ooo" (octal,
 * "\012" for a newline). 0x819 in verify mode without a report; 0x801 for a
 * VM type without farms or a farm that cannot be walked. */
uint64_t instcomm_symlink_verify(uint32_t vm_type);
/* The entries of A without a match in B once ".rpm" and an architecture
 * suffix are cut on both sides: two names match when equal, or when one is
 * the other followed by '-' and one component without '-' (a release, which
 * old-format load paths leave out). Pointers into A, handed over only
 * when there is one. 0, 0x803 for a NULL list or a negative count, all bits
 * set when the result cannot be allocated. */
uint64_t instcomm_compare_package_sets(char ***a, int32_t a_count, char ***b, int32_t b_count, char ***result,
                                       int32_t *result_count);

/* The domain's local load path (vm_type 2, 3, 4 or 6) against the local
 * profile's RPMs, both ways; 0x819 in verify mode without a report, the
 * failing step's status when one of the lists cannot be had. */
uint64_t instcomm_verify_ldpath(inst_sw_profile_sdr_ext *local, uint32_t vm_type);

/* ---- Self test ---- */

/* Checks that the node runs the master profile: the profiles compared, the
 * installed packages verified against the RPM database (within 600 s, 900 s
 * in verify mode: 0x80f past it), the installed set against the local
 * profile's RPMs, and in verify mode the symlink farms of info->vm_type. The
 * exemption text excuses profile RPMs it names; info NULL: normal mode. */
uint64_t instcomm_do_self_test(inst_sw_profile_sdr_ext *master, inst_sw_profile_sdr_ext *local, const char *exempt,
                               inst_verify_info *info, inst_node_id *node, uint8_t compare_flag);

/* ---- Repository verification ---- */

/* Checks the package files of dir: RPMs with "rpm -K", bundles against their
 * bundle information, service-pack RPMs per service pack. With shared_report 1
 * the lines go to gl_verify's report in verify mode and findings leave the
 * status alone; otherwise to "/tmp/instagt_verification_result.txt" (made
 * afresh; a link, a FIFO or a file of another user or with another name there
 * is refused and the call runs without a report), and any finding gives
 * 0x816. 0x814 when dir cannot be read. A file that begins with the RPM lead
 * is checked as an RPM whatever "file" says of it. Every finding sets
 * anomaly_found. */
uint64_t instcomm_do_repo_verify(const char *dir, uint8_t shared_report);

#ifdef __cplusplus
}
#endif
#endif
