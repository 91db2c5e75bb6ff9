/* String lists: a bare heap array of heap strings (entries may be NULL) with
 * its count beside it; number lists; one-to-n mapping lists. Failures come back
 * as status codes; only the set operations log. */
#ifndef INST_STRLIST_H
#define INST_STRLIST_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* A head of the array, or a node of its chain; names point into other lists. */
typedef struct inst_one_to_n_mapping {
  char *name;
  struct inst_one_to_n_mapping *next;
} inst_one_to_n_mapping;

/* Frees the first count entries and the array, then sets *list to NULL. */
void inst_free_string_list(uint32_t count, char ***list);

/* Frees every chained node of the count heads, then the head array. Names are
 * not freed and *heads is left as it was. */
void inst_free_one_to_n_mapping_td_list(uint32_t count, inst_one_to_n_mapping **heads);

/* Deep copy of src into *out (NULL entries stay NULL). count 0 gives *out NULL
 * and 0. 0x803 for a NULL out (or a NULL src with count > 0), 0x802 when out of
 * memory. err is accepted and never written. */
uint64_t inst_dup_string_list(uint32_t count, char **src, char ***out, char **err);

/* Copy of count numbers into *out; same results as inst_dup_string_list. */
uint64_t inst_dup_uint32_list(uint32_t count, const uint32_t *src, uint32_t **out);

/* New list of copies of list1's entries followed by list2's. 0x803 when any
 * pointer is NULL (whatever the counts), 0x802 when out of memory; on failure
 * *n_out and *out are untouched. */
uint64_t inst_merge_2_string_lists(uint32_t count1, char **list1, uint32_t count2, char **list2, uint32_t *n_out,
                                   char ***out);

/* Renders "a,b,c," ("(nil)" for a NULL entry) into buf; a list that does not
 * fit ends in "...". Never writes outside the size bytes. */
void inst_print_list(char *buf, uint32_t size, char **list, uint32_t n);

/* Set operations. Lists hold no NULL entries here; entries compare with
 * strcmp. These log what they do to the install log. */

/* Appends copies of the add_count strings of add that no entry present at the
 * start of the call begins with (a prefix test), growing *list with realloc.
 * 0x803 for a NULL argument, an array that cannot grow or no memory for the
 * lookup (entries unchanged), or a copy that cannot be made (the entries added
 * before it stay). */
uint64_t instcomm_add_to_list(char ***list, uint32_t *count, char **add, uint32_t add_count);

/* Removes, for each string of remove, the first equal entry (order kept); the
 * slots past the new count are NULL. An emptied list is freed and *list set to
 * NULL. 0x803 for a NULL argument or when out of memory (list unchanged). */
uint64_t instcomm_remove_from_list(char ***list, uint32_t *count, char **remove, uint32_t remove_count);

/* The same set result by sorting: list and remove are both sorted ascending in
 * place, the kept entries end up ascending at the front, the slots past them
 * NULL. 0x803 for a NULL argument (an empty list or remove list: 0 first). */
uint64_t instcomm_remove_from_list_optimized(char **list, uint32_t *count, char **remove, uint32_t remove_count);

/* Leaves each distinct entry once, in descending order, freeing the others. */
void remove_duplicates_from_list(char **list, uint32_t *count);

/* The entries of list 1 that list 2 lacks, as a new array of pointers into
 * list 1 (the caller frees the array only). Nothing is written when there are
 * none. 0, or -1 when the result array cannot be allocated. */
int32_t instcomm_match_lists(char ***list1, int32_t count1, char ***list2, int32_t count2, char ***result,
                             int32_t *result_count);

/* Number of equal (list 1, list 2) entry pairs. 0x803 for a NULL list. */
uint64_t find_list1_in_list2_count(char **list1, uint32_t count1, char **list2, uint32_t count2, uint32_t *found);

/* In-place sorts in strcmp order; a count of 0 or less does nothing. */
void sort_ascending(char **list, int32_t count);
void sort_descending(char **list, int32_t count);

#ifdef __cplusplus
}
#endif
#endif
