/* Tracing facility: per-component in-memory trace rings. */
#ifndef PLATFORM_KRONO_H
#define PLATFORM_KRONO_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct krono_handle *krono_hdl_t;
struct wheel;

/* Opens a trace ring of `entries` records for component `name`. 0 on success
 * with *hdl filled; non-zero on failure. */
int krono_open_internal(krono_hdl_t *hdl, const char *name, uint32_t entries, uint32_t trace_points,
                        const char *component_path, const char *catalogue_id, void *arg);

/* Enables run-time configuration of the handle on an event loop; 0 on success. */
int krono_enable_configuration(krono_hdl_t hdl, struct wheel *loop);

/* Writes one record. record_words = 4 + 1 per 'd' + 2 per 'D' in letters;
 * string_flag = 1 exactly when letters hold 's'. A NULL handle is accepted and
 * ignored. Never changes errno. */
void krono_internal(krono_hdl_t hdl, uint32_t tp_id, uint32_t record_words, int string_flag, const char *letters,
                    const char *fmt, ...) __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif
#endif
