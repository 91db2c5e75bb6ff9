/* String lists: a bare heap array of heap strings (entries may be NULL) with
 * its count beside it; number lists; one-to-n mapping lists. Failures come back
 * as status codes; nothing here logs. */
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

#ifdef __cplusplus
}
#endif
#endif
