/* A program built only from an installed tree, with the flags pkg-config gives.
 * WITH_<LIBRARY> picks the libraries it calls, so each one can also be linked
 * alone with its own pkg-config file. WITH_LDPATH calls the load path, which
 * morvane and belkamir both export: linked with either alone or with both in
 * either order, its globals must be one set, filled by instcomm_ldpath_init.
 * Every answer goes to stdout; the test compares them. argv[1]: a file whose
 * MD5 morvane computes; argv[2]: a root whose card-instance file the load path
 * reads. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/strcopy.h"
#ifdef WITH_MORVANE
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_compat.h"
#include "instcomm_fileutil.h"
#include "instcomm_swprofile.h"
#include "instcomm_sp.h"
#include "instcomm_verify.h"
#endif
#ifdef WITH_BELKAMIR
#include "instcomm_ldpath.h"
#endif
#ifdef WITH_LDPATH
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "inst_strlist.h"
#endif
#ifdef WITH_TARSOVEL
#include "instcomm_pkgdist_data_send.h"
#endif
#ifdef WITH_TARSOMIN
#include "instcomm_pkgdist_data_recv.h"
#endif

#ifdef WITH_LDPATH
static char *copy(const char *text) {
  char *c = malloc(strlen(text) + 1);
  if (c != NULL) strcpy(c, text);
  return c;
}

/* One call of each group of the load path's changes, diffs, processes and
 * lookups, on arguments that need no installed package. */
static void ldpath_changes(void) {
  installed_rpm_entry *list = NULL;
  uint32_t n = 0;
  char *replaced = NULL;
  uint64_t st = instcomm_ldpath_replace_pkg_list(NULL, 0, "", &list, &n, &replaced, NULL, 0, NULL, NULL);
  printf("replace: %#" PRIx64 " %" PRIu32 "\n", st, n);
  instcomm_ldpath_pkg_list_delete(&list, n);
  st = instcomm_ldpath_add_pkg_list(NULL, 0, "a-1.0:b-2.0", &list, &n, NULL, 0, NULL);
  printf("add: %#" PRIx64 " %" PRIu32 " %s\n", st, n, n == 2 ? list[1].pkg_name : "-");
  instcomm_ldpath_pkg_list_delete(&list, n);
  char **names = calloc(1, sizeof *names);
  uint32_t count = 1;
  if (names == NULL) return;
  names[0] = copy("a-1.0.0-r1");
  st = instcomm_ldpath_mod_pkg_list(&names, &count);
  printf("mod: %#" PRIx64 " %s\n", st, count == 1 ? names[0] : "-");
  char *next = NULL, *removed = NULL;
  st = instcomm_ldpath_deacti_create_ldpath(names, count, NULL, "z-1:a-1.0-r1", &next, &removed, NULL, NULL);
  printf("deacti: %#" PRIx64 " %s %s\n", st, next != NULL ? next : "-", removed != NULL ? removed : "-");
  free(next);
  free(removed);
  inst_free_string_list(count, &names);
  printf("relink: %#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64 "\n",
         instcomm_ldpath_update_pkg_symlinks("a-1", NULL, NULL, 3, 1),
         instcomm_ldpath_add_ldpath_from_rpm_list(NULL, 0, NULL, 3, 1, 1),
         instcomm_ldpath_update_symlinks_from_ldpath_str(NULL, NULL, 3, 1, NULL),
         instcomm_ldpath_update_symlinks_from_rpm_list(NULL, 0, NULL, 3, 1, NULL));
  inst_file_table *table = NULL;
  inst_file_diff *diffs = NULL;
  st = inst_file_table_new(&table, 1, 8, 8, NULL);
  if (st == 0) st = instcomm_ldpath_get_files_diff(table, table, table, NULL, &diffs, &n, NULL);
  printf("diff: %#" PRIx64 " %" PRIu32 " %s %#" PRIx64 "\n", st, n,
         instcomm_ldpath_find_file_by_view_path(table, "/pkg/x") == NULL ? "none" : "found",
         instcomm_ldpath_update_changed_symlinks(diffs, n, NULL));
  instcomm_ldpath_free_file_diff_list(&diffs, n);
  instcomm_file_table_delete(&table);
  inst_impacted_proc *procs = NULL;
  st = instcomm_ldpath_get_impacted_procs(NULL, 0, &procs, &n);
  printf("procs: %#" PRIx64 " %" PRIu32 "\n", st, n);
  instcomm_ldpath_free_impacted_proc_list(&procs, n);
  install_free_inst_proc_info_list(NULL, 0);
  char *root = NULL;
  st = instcomm_get_package_root_path(3, &root);
  printf("root: %#" PRIx64 " %s\n", st, root != NULL ? root : "-");
  free(root);
  names = NULL;
  printf("names: %#" PRIx64 "\n", instcomm_ldpath_get_rpm_names_from_rpms(&names, &count, NULL, 0, NULL));
  inst_pkg_info **infos = NULL;
  printf("profile: %#" PRIx64 "\n", instcomm_ldpath_get_pkgs_info_from_swprofile(NULL, &infos, &n, NULL));
}

/* The globals as the program sees them after the library's init, the card
 * instances under root and the four functions of the load-path order. */
static void ldpath_answers(const char *root) {
  int64_t rc = instcomm_ldpath_init();
  printf("ldpath: %" PRId64 " %s %s %s %s\n", rc, ldpath_card_type_str[0] != NULL ? ldpath_card_type_str[0] : "NULL",
         ldpath_card_type_str[254] != NULL ? ldpath_card_type_str[254] : "NULL",
         icldph_rpm_op_counter_hdl != NULL ? "counters" : "NULL", icldph_rpm_op_time_hdl != NULL ? "timers" : "NULL");

  char instances[64] = "";
  uint64_t st = read_card_instance_from_file(root, instances, sizeof instances);
  printf("card instances: %#" PRIx64 " %s\n", st, instances);

  /* No files: no records, and no failure. */
  installed_rpm_entry *none = NULL;
  uint32_t none_count = 7;
  char *err = NULL;
  st = instcomm_ldpath_get_pkg_list_from_rpms(&none, &none_count, root, NULL, 0, &err);
  free(err);
  err = NULL;
  printf("no files: %#" PRIx64 " %s %" PRIu32 "\n", st, none == NULL ? "NULL" : "list", none_count);

  /* Two records already classified: the PI package goes last. */
  installed_rpm_entry *list = calloc(2, sizeof *list);
  if (list == NULL) return;
  list[0].pkg_name = copy("zeta");
  list[0].pkg_ver = copy("1.0");
  list[0].is_pi_pkg = 1;
  list[1].pkg_name = copy("alpha");
  list[1].pkg_ver = copy("2.0");
  list[0].valid = list[1].valid = 1;
  int cmp = inst_ldpath_pkg_package_compare(&list[0], &list[1]);
  st = instcomm_ldpath_sort_package_list(list, 2, root, &err);
  free(err);
  printf("order: %d %#" PRIx64 " %s %s\n", cmp > 0 ? 1 : cmp < 0 ? -1 : 0, st, list[0].pkg_name, list[1].pkg_name);
  instcomm_ldpath_pkg_list_delete(&list, 2);
  printf("deleted: %s\n", list == NULL ? "NULL" : "list");
  ldpath_changes();
}
#endif

int main(int argc, char **argv) {
  char text[6];
  (void)argc;
  (void)argv;
  tessarin_sstrncpy(text, "platform", sizeof text);
  printf("platform: %s\n", text);
#ifdef WITH_MORVANE
  {
    /* The digest comes from libcrypto, which only morvane names. */
    char digest[40] = "";
    uint64_t st = calculate_md5sum(digest, sizeof digest, argc > 1 ? argv[1] : "");
    printf("morvane: %#" PRIx64 " %s\n", st, digest);
  }
  {
    /* Package-set rules, on paths that write no install log. */
    char a[] = "b", b[] = "a", c[] = "cde";
    char *words[] = {a, b};
    char *pattern[] = {c};
    sort_ascending(words, 2);
    char *names1[] = {a}, *names2[] = {b};
    inst_one_to_n_mapping *m1 = NULL, *m2 = NULL;
    uint32_t n1 = 9, n2 = 9;
    uint64_t multi = instcomm_check_for_multiple_version_smu(names1, 1, names1, names2, 1, names2, &m1, &n1, &m2, &n2);
    inst_sw_profile_sdr_ext ext;
    memset(&ext, 0, sizeof ext);
    char text[16] = "x";
    uint64_t rendered = instcomm_get_swprofile_str(&ext.sdr.profile, text, sizeof text, 1);
    char **bundles = NULL;
    uint32_t bundle_count = 9;
    inst_node_id node;
    memset(&node, 0, sizeof node);
    uint64_t listed = instcomm_get_bundles_from_swprofile(&ext, &bundles, &bundle_count, &node);
    g_inst_pkg_fmt_info.new_fmt = 1;
    instcomm_need_sup_cache_refresh(); /* nothing to run in this format */
    g_inst_pkg_fmt_info.new_fmt = 0;
    printf("rules: %s %d %" PRIu64 " %u %u %u %" PRIu64 " [%s] %" PRIu64 " %u %s\n", words[0],
           (int)instcomm_get_sup_check_needed("abcdef", pattern, 1), multi, (unsigned)n1, (unsigned)n2,
           (unsigned)instcomm_compare_commitswp_activeswp(0, NULL, 0, NULL, 0), rendered, text, listed,
           (unsigned)bundle_count,
           instcomm_version_str_from_marsh_inst_sw_profile_sdr_ext(&ext) == NULL ? "NULL" : "set");
  }
  {
    /* Service packs and verification, on calls that write no log. */
    char *candidates[] = {"a-sp10-x", "a-sp2-x"};
    char *latest = NULL;
    find_latest_active_sp(NULL, 0, candidates, 2, &latest);
    char *pkgs_a[] = {"a-1-r1.x86_64", "b-1-r1"};
    char *pkgs_b[] = {"a-1-r1"};
    char **pa = pkgs_a, **pb = pkgs_b, **extra = NULL;
    int32_t extra_count = 0;
    uint64_t cmp = instcomm_compare_package_sets(&pa, 2, &pb, 1, &extra, &extra_count);
    instcomm_set_anomoly_found(1);
    int32_t count = 0;
    printf("verify: %s %u %#" PRIx64 " %d %s %#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64 "\n",
           latest != NULL ? latest : "NULL", (unsigned)instcomm_is_anomoly_found(), cmp, (int)extra_count,
           extra_count > 0 ? extra[0] : "NULL", instcomm_get_pkg_count_from_sp(NULL, &count, 1),
           instcomm_check_rpm_rpmdb_issues(NULL), instcomm_wrap_get_installed_rpms(NULL, NULL),
           verify_generate_err_string(NULL));
    free(latest);
    free(extra);
    instcomm_set_anomoly_found(0);
    free_service_pack(NULL);
  }
  {
    /* The version of a package file, the self test, the repository check and
     * a service-pack list's names and merged RPMs. They write the install
     * log: the test runs the program with a private /var/log. */
    char *version = NULL;
    uint64_t st[5];
    st[0] = instcomm_pkg_get_version(NULL, &version);
    st[1] = instcomm_do_self_test(NULL, NULL, NULL, NULL, NULL, 0);
    st[2] = instcomm_do_repo_verify(NULL, 0);
    char *rpms_a[] = {"r-1", "r-2"}, *rpms_b[] = {"r-2"};
    sp_detail details[2];
    memset(details, 0, sizeof details);
    details[0].name = "sp-a";
    details[0].rpms = rpms_a;
    details[0].rpm_count = 2;
    details[1].name = "sp-b";
    details[1].rpms = rpms_b;
    details[1].rpm_count = 1;
    service_pack sp;
    memset(&sp, 0, sizeof sp);
    sp.sp_details = details;
    sp.count = 2;
    marsh_presence_set(sp.presence, 0);
    char **names = NULL, **rpms = NULL;
    int32_t name_count = 0;
    uint32_t rpm_count = 0;
    st[3] = instcomm_get_sp_names_from_sp_list(&sp, &names, &name_count);
    st[4] = instcomm_get_rpms_from_sp_list(&sp, &rpms, &rpm_count, NULL, NULL);
    printf("checks:");
    for (int i = 0; i < 5; ++i) printf(" %#" PRIx64, st[i]);
    printf(" %s %d %s %u %s %s\n", version != NULL ? version : "NULL", (int)name_count,
           name_count == 2 ? names[1] : "-", (unsigned)rpm_count, rpm_count == 2 ? rpms[0] : "-",
           rpm_count == 2 ? rpms[1] : "-");
    inst_free_string_list((uint32_t)name_count, &names);
    inst_free_string_list(rpm_count, &rpms);
  }
  {
    /* One function of each group of the package-set rules. */
    uint8_t flag = 7;
    char *msg = NULL, *ddts = NULL, *ver = NULL;
    uint32_t n = 0;
    provide_info *provides = NULL;
    installed_rpm_entry *list = NULL;
    uint64_t st[8];
    st[0] = instcomm_pkg_compat_check(NULL, 0, NULL, NULL, &flag, NULL, NULL, NULL);
    st[1] = instcomm_get_provides_info_from_files(0, NULL, &provides, &n, NULL);
    st[2] = instcomm_pkg_compat_check_requires(0, NULL, 0, NULL, &flag, &msg, NULL, NULL);
    st[3] = instcomm_pkg_compat_check_requires2(0, NULL, NULL, 0, NULL, 0, NULL, &flag, &msg, NULL, NULL, 1);
    st[4] = instcomm_pkg_compat_check_conflicts(0, NULL, 0, NULL, &flag, &msg);
    st[5] = instcomm_get_installed_rpms_from_iso(NULL, NULL, &list, &n, NULL, NULL);
    st[6] = instcomm_get_ddts_and_version_from_smu("a-b", &ddts, &ver);
    st[7] = instcomm_pkg_compat_check_for_deact(0, NULL, 0, NULL, &flag, &msg, 0);
    printf("compat:");
    for (int i = 0; i < 8; ++i) printf(" %#" PRIx64, st[i]);
    printf(" %s %s %u\n", ddts, ver, (unsigned)flag);
    free(ddts);
    free(ver);
  }
#endif
#ifdef WITH_BELKAMIR
  instcomm_ldpath_set_debug_verbosity_level(1);
  printf("belkamir: %u\n", (unsigned)instcomm_ldpath_get_debug_verbosity_level());
  instcomm_ldpath_set_debug_verbosity_level(0);
#endif
#ifdef WITH_LDPATH
  ldpath_answers(argc > 2 ? argv[2] : "/nonexistent");
#endif
#ifdef WITH_TARSOVEL
  {
    uint32_t first = instcomm_pkgdist_get_send_xact_id();
    printf("tarsovel: %" PRIu32 " %" PRIu32 "\n", first, instcomm_pkgdist_get_send_xact_id());
  }
#endif
#ifdef WITH_TARSOMIN
  printf("tarsomin: %#" PRIx64 " %#" PRIx64 "\n", instcomm_pkgdist_set_recv_repository("/var/tmp/in/", 1, 0),
         instcomm_pkgdist_set_recv_repository("/var/tmp/in/", 7, 0));
#endif
  return 0;
}
