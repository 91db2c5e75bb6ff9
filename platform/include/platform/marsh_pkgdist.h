/* Message codec of package distribution: the control datagram records, the data
 * datagram records and the file-control record, with their accessors and their
 * encode, decode and free functions. Layout and common rules: platform/marsh.h.
 *
 * The records are used as `struct pkgdist_...` (no typedefs): two of the names,
 * pkgdist_data_send_req_single and pkgdist_data_send_req_done, are also
 * functions of the receiver, and C++ code may write the bare names anyway.
 *
 * Encode functions write the set members into out[0..room) and return the
 * number of bytes written, or a negative marsh_result (MARSH_ERR_NOSPACE when
 * the encoding does not fit; nothing is written then).
 * Decode functions fill the caller's record from exactly in[0..len) and return
 * 0, or a negative marsh_result; texts, lists and bytes come from `alloc`. On
 * failure the record is left all zero with every bit clear, except after
 * MARSH_ERR_NOMEM, when the parts allocated so far stay in the record with their
 * bits set for the free function to release. A set byte array always decodes to
 * a non-NULL pointer, also when it holds no bytes; an empty list decodes to NULL
 * with count 0 and its bit set.
 * Free functions release the record's texts, lists and bytes with `dealloc`,
 * then clear those members and their bits (a second call does nothing); the
 * other members are left as they are. NULL record or deallocator: nothing.
 *
 * The trailing arguments are reserved: pass 0 or NULL. The control records take
 * three after the ones that matter, the data and file-control records take a
 * context and a flags word on decode and free (NULL, 0). */
#ifndef PLATFORM_MARSH_PKGDIST_H
#define PLATFORM_MARSH_PKGDIST_H
#include <stddef.h>
#include <stdint.h>

#include "platform/marsh.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Control datagrams ---------------------------------------------------- */

/* Header of every control datagram. */
struct pkgdist_ctrl_msg_hdr {
  uint32_t msg_id;          /* bit 0: datagram kind 1 to 5 */
  uint32_t node_ip;         /* bit 1: sender's IPv4 address, host order */
  uint32_t pid;             /* bit 2 */
  uint32_t sequence;        /* bit 3 */
  uint32_t card_class;      /* bit 4 */
  uint32_t segment;         /* bit 5 */
  uint8_t is_uc;            /* bit 6 */
  uint64_t timestamp;       /* bit 7 */
  uint32_t msg_nodeid;      /* bit 8: rack << 16 | slot << 8 | cpu */
  uint32_t mc_ack_sequence; /* bit 9 */
  uint8_t presence[2];
};
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, msg_id, uint32_t, 0)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, node_ip, uint32_t, 1)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, pid, uint32_t, 2)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, sequence, uint32_t, 3)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, card_class, uint32_t, 4)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, segment, uint32_t, 5)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, is_uc, uint8_t, 6)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, timestamp, uint64_t, 7)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, msg_nodeid, uint32_t, 8)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg_hdr, mc_ack_sequence, uint32_t, 9)

/* Body of a datagram of msg_id 3: one segment of a control message. */
struct pkgdist_ctrl_msg {
  uint32_t msg_class; /* bit 0 */
  uint32_t *dest_ids; /* bit 1: node addresses, host order */
  uint32_t dest_ids_count;
  uint32_t total_size;   /* bit 2 */
  uint32_t segment_size; /* bit 3 */
  uint8_t is_rxmt;       /* bit 4 */
  uint8_t *data;         /* bit 5 */
  uint64_t data_len;
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg, msg_class, uint32_t, 0)
MARSH_ACCESS_LIST(pkgdist_ctrl_msg, dest_ids, uint32_t, 1)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg, total_size, uint32_t, 2)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg, segment_size, uint32_t, 3)
MARSH_ACCESS_SCALAR(pkgdist_ctrl_msg, is_rxmt, uint8_t, 4)
MARSH_ACCESS_BYTES(pkgdist_ctrl_msg, data, 5)

int64_t marsh_pkgdist_ctrl_msg_hdr_encode_ext(const struct pkgdist_ctrl_msg_hdr *rec, uint8_t *out, size_t room,
                                              void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_ctrl_msg_hdr_decode_ext(struct pkgdist_ctrl_msg_hdr *rec, const uint8_t *in, size_t len,
                                          marsh_alloc_fn alloc, void *reserved1, void *reserved2, void *reserved3);
void marsh_pkgdist_ctrl_msg_hdr_free_ext(struct pkgdist_ctrl_msg_hdr *rec, marsh_free_fn dealloc, void *reserved1,
                                         void *reserved2, void *reserved3);

int64_t marsh_pkgdist_ctrl_msg_encode_ext(const struct pkgdist_ctrl_msg *rec, uint8_t *out, size_t room,
                                          void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_ctrl_msg_decode_ext(struct pkgdist_ctrl_msg *rec, const uint8_t *in, size_t len, marsh_alloc_fn alloc,
                                      void *reserved1, void *reserved2, void *reserved3);
void marsh_pkgdist_ctrl_msg_free_ext(struct pkgdist_ctrl_msg *rec, marsh_free_fn dealloc, void *reserved1,
                                     void *reserved2, void *reserved3);

/* ---- Data datagrams --------------------------------------------------------- */

/* Header of every data datagram. */
struct pkgdist_data_msg_hdr {
  uint32_t msg_id;  /* bit 0: datagram kind 1 to 6 */
  uint32_t node_ip; /* bit 1 */
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_data_msg_hdr, msg_id, uint32_t, 0)
MARSH_ACCESS_SCALAR(pkgdist_data_msg_hdr, node_ip, uint32_t, 1)

/* msg_id 1: a receiver asks for one file. */
struct pkgdist_data_send_req {
  uint32_t file_type;   /* bit 0 */
  uint32_t storage_loc; /* bit 1 */
  uint32_t prio;        /* bit 2 */
  char *name;           /* bit 3 */
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_data_send_req, file_type, uint32_t, 0)
MARSH_ACCESS_SCALAR(pkgdist_data_send_req, storage_loc, uint32_t, 1)
MARSH_ACCESS_SCALAR(pkgdist_data_send_req, prio, uint32_t, 2)
MARSH_ACCESS_TEXT(pkgdist_data_send_req, name, 3)

/* msg_id 2: a receiver asks for a run of segments again. */
struct pkgdist_data_send_req_single {
  uint32_t file_id; /* bit 0 */
  uint32_t segment; /* bit 1 */
  uint32_t count;   /* bit 2 */
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_data_send_req_single, file_id, uint32_t, 0)
MARSH_ACCESS_SCALAR(pkgdist_data_send_req_single, segment, uint32_t, 1)
MARSH_ACCESS_SCALAR(pkgdist_data_send_req_single, count, uint32_t, 2)

/* msg_id 3: a receiver reports the end of one file. */
struct pkgdist_data_send_req_done {
  uint32_t file_id;     /* bit 0 */
  uint64_t status;      /* bit 1 */
  char *name;           /* bit 2 */
  uint32_t storage_loc; /* bit 3 */
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_data_send_req_done, file_id, uint32_t, 0)
MARSH_ACCESS_SCALAR(pkgdist_data_send_req_done, status, uint64_t, 1)
MARSH_ACCESS_TEXT(pkgdist_data_send_req_done, name, 2)
MARSH_ACCESS_SCALAR(pkgdist_data_send_req_done, storage_loc, uint32_t, 3)

/* msg_id 4: the lead describes a file. */
struct pkgdist_data_send_file_info {
  uint32_t file_id;      /* bit 0 */
  char *name;            /* bit 1 */
  uint32_t size;         /* bit 2 */
  uint32_t segment_size; /* bit 3 */
  uint64_t status;       /* bit 4 */
  uint32_t mode;         /* bit 5 */
  uint32_t mtime;        /* bit 6 */
  uint32_t *node_ips;    /* bit 7 */
  uint32_t node_ips_count;
  uint8_t is_symlink;   /* bit 8 */
  uint32_t storage_loc; /* bit 9 */
  uint8_t presence[2];
};
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, file_id, uint32_t, 0)
MARSH_ACCESS_TEXT(pkgdist_data_send_file_info, name, 1)
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, size, uint32_t, 2)
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, segment_size, uint32_t, 3)
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, status, uint64_t, 4)
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, mode, uint32_t, 5)
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, mtime, uint32_t, 6)
MARSH_ACCESS_LIST(pkgdist_data_send_file_info, node_ips, uint32_t, 7)
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, is_symlink, uint8_t, 8)
MARSH_ACCESS_SCALAR(pkgdist_data_send_file_info, storage_loc, uint32_t, 9)

/* msg_id 5: one segment of a file. */
struct pkgdist_data_send_segment {
  uint32_t file_id; /* bit 0 */
  uint32_t segment; /* bit 1 */
  uint8_t resend;   /* bit 2 */
  uint8_t *data;    /* bit 3 */
  uint64_t data_len;
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_data_send_segment, file_id, uint32_t, 0)
MARSH_ACCESS_SCALAR(pkgdist_data_send_segment, segment, uint32_t, 1)
MARSH_ACCESS_SCALAR(pkgdist_data_send_segment, resend, uint8_t, 2)
MARSH_ACCESS_BYTES(pkgdist_data_send_segment, data, 3)

/* msg_id 6: the lead asks for missing done reports. */
struct pkgdist_data_send_miss_done {
  uint32_t file_id;   /* bit 0 */
  char *name;         /* bit 1 */
  uint32_t *node_ips; /* bit 2 */
  uint32_t node_ips_count;
  uint32_t storage_loc; /* bit 3 */
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_data_send_miss_done, file_id, uint32_t, 0)
MARSH_ACCESS_TEXT(pkgdist_data_send_miss_done, name, 1)
MARSH_ACCESS_LIST(pkgdist_data_send_miss_done, node_ips, uint32_t, 2)
MARSH_ACCESS_SCALAR(pkgdist_data_send_miss_done, storage_loc, uint32_t, 3)

/* Payload of a control message of class 1: announce, cancel or delete files. */
struct pkgdist_file_send_ctrl {
  uint32_t op;          /* bit 0: 1 send, 2 cancel, 3 delete */
  uint32_t xact_id;     /* bit 1 */
  uint32_t file_type;   /* bit 2 */
  uint32_t storage_loc; /* bit 3 */
  uint32_t prio;        /* bit 4 */
  char **files;         /* bit 5 */
  uint32_t files_count;
  uint8_t presence[1];
};
MARSH_ACCESS_SCALAR(pkgdist_file_send_ctrl, op, uint32_t, 0)
MARSH_ACCESS_SCALAR(pkgdist_file_send_ctrl, xact_id, uint32_t, 1)
MARSH_ACCESS_SCALAR(pkgdist_file_send_ctrl, file_type, uint32_t, 2)
MARSH_ACCESS_SCALAR(pkgdist_file_send_ctrl, storage_loc, uint32_t, 3)
MARSH_ACCESS_SCALAR(pkgdist_file_send_ctrl, prio, uint32_t, 4)
MARSH_ACCESS_LIST(pkgdist_file_send_ctrl, files, char *, 5)

int64_t marsh_pkgdist_data_msg_hdr_encode_ext(const struct pkgdist_data_msg_hdr *rec, uint8_t *out, size_t room,
                                              void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_data_msg_hdr_decode_ext(struct pkgdist_data_msg_hdr *rec, const uint8_t *in, size_t len,
                                          marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_data_msg_hdr_free_ext(struct pkgdist_data_msg_hdr *rec, marsh_free_fn dealloc, void *ctx,
                                         uint32_t flags);

int64_t marsh_pkgdist_data_send_req_encode_ext(const struct pkgdist_data_send_req *rec, uint8_t *out, size_t room,
                                               void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_data_send_req_decode_ext(struct pkgdist_data_send_req *rec, const uint8_t *in, size_t len,
                                           marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_data_send_req_free_ext(struct pkgdist_data_send_req *rec, marsh_free_fn dealloc, void *ctx,
                                          uint32_t flags);

int64_t marsh_pkgdist_data_send_req_single_encode_ext(const struct pkgdist_data_send_req_single *rec, uint8_t *out,
                                                      size_t room, void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_data_send_req_single_decode_ext(struct pkgdist_data_send_req_single *rec, const uint8_t *in,
                                                  size_t len, marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_data_send_req_single_free_ext(struct pkgdist_data_send_req_single *rec, marsh_free_fn dealloc,
                                                 void *ctx, uint32_t flags);

int64_t marsh_pkgdist_data_send_req_done_encode_ext(const struct pkgdist_data_send_req_done *rec, uint8_t *out,
                                                    size_t room, void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_data_send_req_done_decode_ext(struct pkgdist_data_send_req_done *rec, const uint8_t *in, size_t len,
                                                marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_data_send_req_done_free_ext(struct pkgdist_data_send_req_done *rec, marsh_free_fn dealloc, void *ctx,
                                               uint32_t flags);

int64_t marsh_pkgdist_data_send_file_info_encode_ext(const struct pkgdist_data_send_file_info *rec, uint8_t *out,
                                                     size_t room, void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_data_send_file_info_decode_ext(struct pkgdist_data_send_file_info *rec, const uint8_t *in, size_t len,
                                                 marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_data_send_file_info_free_ext(struct pkgdist_data_send_file_info *rec, marsh_free_fn dealloc,
                                                void *ctx, uint32_t flags);

int64_t marsh_pkgdist_data_send_segment_encode_ext(const struct pkgdist_data_send_segment *rec, uint8_t *out,
                                                   size_t room, void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_data_send_segment_decode_ext(struct pkgdist_data_send_segment *rec, const uint8_t *in, size_t len,
                                               marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_data_send_segment_free_ext(struct pkgdist_data_send_segment *rec, marsh_free_fn dealloc, void *ctx,
                                              uint32_t flags);

int64_t marsh_pkgdist_data_send_miss_done_encode_ext(const struct pkgdist_data_send_miss_done *rec, uint8_t *out,
                                                     size_t room, void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_data_send_miss_done_decode_ext(struct pkgdist_data_send_miss_done *rec, const uint8_t *in, size_t len,
                                                 marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_data_send_miss_done_free_ext(struct pkgdist_data_send_miss_done *rec, marsh_free_fn dealloc,
                                                void *ctx, uint32_t flags);

int64_t marsh_pkgdist_file_send_ctrl_encode_ext(const struct pkgdist_file_send_ctrl *rec, uint8_t *out, size_t room,
                                                void *reserved1, void *reserved2, void *reserved3);
int marsh_pkgdist_file_send_ctrl_decode_ext(struct pkgdist_file_send_ctrl *rec, const uint8_t *in, size_t len,
                                            marsh_alloc_fn alloc, void *ctx, uint32_t flags);
void marsh_pkgdist_file_send_ctrl_free_ext(struct pkgdist_file_send_ctrl *rec, marsh_free_fn dealloc, void *ctx,
                                           uint32_t flags);

#ifdef __cplusplus
}
#endif
#endif
