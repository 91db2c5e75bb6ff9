// The lead's public operations on file transactions: send, cancel, delete,
// and transaction ids. Each checks its arguments, records what the completion
// needs and announces the transaction as a file-control message of class 1.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "data_send_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_trace.h"

using namespace pkgdist::data_send;
namespace wire = pkgdist::data;

namespace pkgdist::data_send {
// The last id handed out. The getter adds one before it returns, so the first id is 1 and 0 stays
// free to mean that there is no transaction.
uint32_t g_xact_counter = 0;
}  // namespace pkgdist::data_send

namespace {

// A file-control record that frees the names its setters were given.
class CtrlRecord {
 public:
  // Zeroed before any setter runs, so the destructor meets null pointers and zero counts when an
  // encode gives up early.
  CtrlRecord() { memset(&rec_, 0, sizeof rec_); }
  // free matches the calloc and strdup in EncodeFileCtrl; whatever is handed to the record's
  // setters must come from the malloc family.
  ~CtrlRecord() { marsh_pkgdist_file_send_ctrl_free_ext(&rec_, free, nullptr, 0); }
  CtrlRecord(const CtrlRecord &) = delete;
  CtrlRecord &operator=(const CtrlRecord &) = delete;
  pkgdist_file_send_ctrl *get() { return &rec_; }

 private:
  pkgdist_file_send_ctrl rec_;
};

// Encodes a file-control record into a zeroed buffer of `cap` bytes. names may
// be empty (cancel). 0, 1001 or 1007 (with the operation's message).
uint64_t EncodeFileCtrl(uint32_t op, uint32_t xact_id, uint32_t file_type, uint32_t loc, uint32_t prio, char **names,
                        uint32_t num, size_t cap, const char *who, const char *array_tag, const char *path_tag,
                        const char *buf_tag, const char *size_msg, std::vector<uint8_t> *out) {
  CtrlRecord holder;
  pkgdist_file_send_ctrl *rec = holder.get();
  pkgdist_file_send_ctrl_set_op(rec, op);
  pkgdist_file_send_ctrl_set_xact_id(rec, xact_id);
  // Type and priority travel only with a send. A delete passes values for them too, but they never
  // enter its message.
  if (op == PKGDIST_FILE_SEND) {
    pkgdist_file_send_ctrl_set_file_type(rec, file_type);
    pkgdist_file_send_ctrl_set_prio(rec, prio);
  }
  if (op != PKGDIST_FILE_CANCEL) {
    pkgdist_file_send_ctrl_set_storage_loc(rec, loc);
    // calloc leaves the slots null until they are filled. If strdup fails on the second of three
    // names, the array holds one name and two nulls and can be freed as it stands.
    auto **copy = static_cast<char **>(calloc(num, sizeof(char *)));
    if (copy == nullptr) {
      PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", sizeof(char *) * num, array_tag);
      return PKGDIST_ERR_NOMEM;
    }
    // The record takes the array before the names are copied, so the early return in the loop
    // gives back the array and the copies made so far through holder.
    pkgdist_file_send_ctrl_set_files(rec, copy, num);
    for (uint32_t i = 0; i < num; ++i) {
      copy[i] = strdup(names[i]);
      if (copy[i] == nullptr) {
        PD_ERR_FOR(who, "ERR:%s: stddup() for %s failed\n", path_tag);
        return PKGDIST_ERR_NOMEM;
      }
    }
  }
  std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(calloc(1, cap)), free);
  if (buf == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", cap, buf_tag);
    return PKGDIST_ERR_NOMEM;
  }
  const int64_t n = marsh_pkgdist_file_send_ctrl_encode_ext(rec, buf.get(), cap, nullptr, nullptr, nullptr);
  if (n < 0) {
    // Measured in a larger buffer for the message.
    std::vector<uint8_t> big(1u << 20);
    // This second encode only finds a size to print. The operation fails with the size status
    // whatever it returns, and nothing from the 1,048,576-byte buffer is sent.
    const int64_t need =
        marsh_pkgdist_file_send_ctrl_encode_ext(rec, big.data(), big.size(), nullptr, nullptr, nullptr);
    PD_ERR_FOR(who, size_msg, static_cast<ssize_t>(need), static_cast<ssize_t>(cap));
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  // Only the n bytes produced are handed over, not the whole of cap. On each failure above, out is
  // left as the caller passed it.
  out->assign(buf.get(), buf.get() + n);
  return 0;
}

// Adds the message, sends it once, and removes it again when that send fails,
// under one hold of control send's lock.
uint64_t AnnounceMessage(uint32_t ctrl_id, const std::vector<uint8_t> &bytes, uint32_t card_class,
                         const uint32_t *dest_ids, uint32_t dest_cnt) {
  return pkgdist_ctrl_send_msg_add_send(ctrl_id, bytes.data(), bytes.size(), PKGDIST_MSG_CLASS_FILE, card_class,
                                        dest_ids, dest_cnt, 1, 1);
}

// Has to pass before CheckNames runs, since that one indexes files up to num_files and measures
// each path for storage_loc.
uint64_t CheckFiles(const char *who, char **files, uint32_t num_files, uint32_t storage_loc) {
  if (files == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: file_path_list passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  if (num_files == 0) {
    PD_ERR_FOR(who, "ERR:%s: num_files '%d' is invalid\n", num_files);
    return PKGDIST_ERR_INVAL;
  }
  if (!wire::ValidStorageLoc(storage_loc)) {
    PD_ERR_FOR(who, "ERR:%s: storage loc '%d' is invalid\n", storage_loc);
    return PKGDIST_ERR_INVAL;
  }
  return 0;
}

// Every name must be a plain relative name whose path fits 255 characters, so
// no reader on either side ever works on a cut or escaping path.
uint64_t CheckNames(const char *who, char **files, uint32_t num_files, uint32_t storage_loc) {
  // Stops at the first bad name. The callers run this before they allocate or record anything, so
  // one bad name among a hundred refuses the whole list and leaves nothing to undo.
  for (uint32_t i = 0; i < num_files; ++i) {
    if (!wire::IsSafeName(files[i]) || !PathFits(storage_loc, files[i])) {
      PD_ERR_FOR(who, "ERR:%s: file name '%s' is invalid or too long\n", files[i] != nullptr ? files[i] : "(null)");
      return PKGDIST_ERR_INVAL;
    }
  }
  return 0;
}

// Zero is refused as an id because Opening uses a recorded_xact of 0 for a record that was never
// added.
uint64_t CheckDest(const char *who, uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids, uint32_t dest_cnt,
                   struct wheel *loop, pkgdist_data_send_status_cb cb) {
  if (xact_id == 0) {
    PD_ERR_FOR(who, "ERR:%s: xact id '%d' is invalid\n", xact_id);
    return PKGDIST_ERR_INVAL;
  }
  if (card_class == 0 || card_class > PKGDIST_CARD_CLASS_MAX) {
    PD_ERR_FOR(who, "ERR:%s: card class '%d' is invalid\n", card_class);
    return PKGDIST_ERR_INVAL;
  }
  // Only the node-list class needs destinations; with another class a null list and a count of 0
  // are accepted.
  if (card_class == PKGDIST_CARD_CLASS_NODE_LIST && (dest_ids == nullptr || dest_cnt == 0)) {
    PD_ERR_FOR(who, "ERR:%s: dest id '%p' or dest cnt '%d' is invalid\n", static_cast<void *>(dest_ids), dest_cnt);
    return PKGDIST_ERR_INVAL;
  }
  // A callback is registered together with its wheel in AllocStatusCtx. Without a callback no
  // status context is made, so a null wheel is then fine.
  if (cb != nullptr && loop == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: wheel cannot be NULL to specify cb_func\n");
    return PKGDIST_ERR_INVAL;
  }
  return 0;
}

// What an opening transaction has taken, given back unless it was announced:
// on a failed step and on an exception alike.
struct Opening {
  // Given to the control-send context as the argument of its completion callback. It must
  // therefore stay allocated once the message is announced.
  DATA_XACT_BOX *box = nullptr;
  uint32_t status_ctx = 0;
  uint32_t ctrl_id = 0;
  uint32_t recorded_xact = 0;  // its record in the transaction table
  // Set only when the announcement returned 0. From then on the completion may use the box, the
  // contexts and the table record, so the destructor must leave all of them alone.
  bool announced = false;
  Opening() = default;
  Opening(const Opening &) = delete;
  Opening &operator=(const Opening &) = delete;
  ~Opening() {
    if (announced) return;
    // A zero id means that the step was never reached or failed, so each resource is given back
    // only if this call took it.
    if (status_ctx != 0) FreeStatusCtx(status_ctx);
    // The control context holds the box's address, so it goes first and the box is freed last.
    if (ctrl_id != 0) pkgdist_ctrl_send_free_ctx(ctrl_id);
    if (recorded_xact != 0) pkgdist_data_send_file_remove(recorded_xact);
    free(box);
  }
};

// Send and delete share every step but the record's contents and the texts.
uint64_t OpenTransaction(const char *who, uint32_t op, char **files, uint32_t num_files, uint32_t storage_loc,
                         uint32_t file_type, uint32_t prio, uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids,
                         uint32_t dest_cnt, struct wheel *loop, pkgdist_data_send_status_cb cb, void *ctx) {
  // Selects the completion callback, the log line and the message texts; the order of the steps is
  // the same for both operations.
  const bool send = op == PKGDIST_FILE_SEND;
  Opening opening;
  opening.box = static_cast<DATA_XACT_BOX *>(calloc(1, sizeof(DATA_XACT_BOX)));
  if (opening.box == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", sizeof(DATA_XACT_BOX),
               send ? "DATA_XACT_CTX" : "DATA_DEL_XACT_CTX");
    return PKGDIST_ERR_NOMEM;
  }
  opening.box->xact_id = xact_id;
  if (cb != nullptr) {
    // Taken before anything is sent, so a completion that comes quickly already finds the callback
    // to report to. The second argument is 0 here and 1 for a cancel.
    const uint64_t st = AllocStatusCtx(loop, 0, static_cast<int>(file_type), cb, ctx, xact_id, &opening.status_ctx);
    if (st != 0) return st;
  }
  uint64_t st = pkgdist_ctrl_send_alloc_ctx(nullptr, nullptr,
                                            send ? pkgdist_data_send_file_msg_cb : pkgdist_data_send_file_delete_cb,
                                            nullptr, nullptr, opening.box, &opening.ctrl_id);
  if (st != 0) return st;
  {
    // Held for the add alone. It is released before the encoding and before any return, so
    // Opening's destructor calls the remove function without this lock held by its own thread.
    pkgdist::DbLock lock(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
    st = pkgdist_data_send_file_add(xact_id, files, num_files, storage_loc, file_type, prio, card_class, dest_ids,
                                    dest_cnt, cb != nullptr ? 1 : 0);
  }
  if (st != 0) return st;
  // Noted only after the add succeeded. Were it set earlier, a failed add would make the
  // destructor remove whatever record already stood under the same id.
  opening.recorded_xact = xact_id;
  if (send) {
    PD_INFO_FOR(2, who, "DATA Send File List - Xact Id %d Name %s Num %d Type %d Loc %d Prio %d\n", xact_id, files[0],
                num_files, file_type, storage_loc, prio);
  } else {
    PD_INFO_FOR(2, who, "DATA Send File Delete List - Xact Id %d Name %s Num %d Loc %d\n", xact_id, files[0], num_files,
                storage_loc);
  }
  std::vector<uint8_t> bytes;
  st = send ? EncodeFileCtrl(op, xact_id, file_type, storage_loc, prio, files, num_files, wire::kFileCtrlBuf, who,
                             "DATA_FILE_LIST_ARRAY2", "DATA_SEND_FILE_PATH2", "DATA_SEND_FILE_CTRL",
                             "ERR:%s: data send file ctrl encode size '%zd' exceeds alloc size '%zd'\n", &bytes)
            : EncodeFileCtrl(op, xact_id, file_type, storage_loc, prio, files, num_files, wire::kFileCtrlBuf, who,
                             "DATA_FILE_LIST_ARRAY3", "DATA_SEND_FILE_PATH3", "DATA_SEND_FILE_DELETE",
                             "ERR:%s: data send file delete encode size '%zd' exceeds alloc size '%zd'\n", &bytes);
  // The last step, because the completion can follow as soon as the message is out and needs the
  // table record and the status context in place.
  if (st == 0) st = AnnounceMessage(opening.ctrl_id, bytes, card_class, dest_ids, dest_cnt);
  opening.announced = st == 0;
  return st;
}

}  // namespace

namespace pkgdist::exported {

// The arguments are checked from the cheapest test to the loop over the names, and the first
// failure decides the status. Nothing is held until OpenTransaction, so these early returns need
// no cleanup.
uint64_t instcomm_pkgdist_data_send_file(char **files, uint32_t num_files, uint32_t storage_loc, uint32_t file_type,
                                         uint32_t prio, uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids,
                                         uint32_t dest_cnt, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                         void *ctx) {
  // Passed down so that the shared helpers log under the name of the public operation and not
  // their own.
  const char *who = __func__;
  if (uint64_t st = CheckFiles(who, files, num_files, storage_loc); st != 0) return st;
  if (!wire::ValidFileType(file_type)) {
    PD_ERR("ERR:%s: file type '%d' is invalid\n", file_type);
    return PKGDIST_ERR_INVAL;
  }
  if (!wire::ValidPrio(prio)) {
    PD_ERR("ERR:%s: file prio '%d' is invalid\n", prio);
    return PKGDIST_ERR_INVAL;
  }
  if (uint64_t st = CheckDest(who, xact_id, card_class, dest_ids, dest_cnt, loop, cb); st != 0) return st;
  if (uint64_t st = CheckNames(who, files, num_files, storage_loc); st != 0) return st;
  return OpenTransaction(who, PKGDIST_FILE_SEND, files, num_files, storage_loc, file_type, prio, xact_id, card_class,
                         dest_ids, dest_cnt, loop, cb, ctx);
}

uint64_t instcomm_pkgdist_data_send_file_delete(char **files, uint32_t num_files, uint32_t storage_loc,
                                                uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids,
                                                uint32_t dest_cnt, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                                void *ctx) {
  const char *who = __func__;
  if (uint64_t st = CheckFiles(who, files, num_files, storage_loc); st != 0) return st;
  if (uint64_t st = CheckDest(who, xact_id, card_class, dest_ids, dest_cnt, loop, cb); st != 0) return st;
  if (uint64_t st = CheckNames(who, files, num_files, storage_loc); st != 0) return st;
  // The fixed type 1 and priority 4 fill the table record, which send and delete share; the type
  // also goes to the status context. Neither is encoded in the delete message.
  return OpenTransaction(who, PKGDIST_FILE_DELETE, files, num_files, storage_loc, 1, 4, xact_id, card_class, dest_ids,
                         dest_cnt, loop, cb, ctx);
}

// Cancels a transaction that is still in the table. The caller gives no destinations: card class
// and node list come from the record, so the cancel goes to the same nodes as the original
// announcement.
uint64_t instcomm_pkgdist_data_send_file_cancel(uint32_t xact_id, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                                void *ctx) {
  if (xact_id == 0) {
    PD_ERR("ERR:%s: xact id '%d' is invalid\n", xact_id);
    return PKGDIST_ERR_INVAL;
  }
  if (cb != nullptr && loop == nullptr) {
    PD_ERR("ERR:%s: wheel cannot be NULL to specify cb_func\n");
    return PKGDIST_ERR_INVAL;
  }
  // What the cancel message needs, copied while the record is held.
  uint32_t file_type = 0, card_class = 0;
  std::vector<uint32_t> dests;
  DATA_SEND_FILE_DB *rec;
  {
    // The lock is dropped before any allocation or send. After this block rec is only compared
    // with null, since the record may be freed once the lock is gone; the later steps use the
    // copies.
    pkgdist::DbLock lock(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
    rec = static_cast<DATA_SEND_FILE_DB *>(pkgdist_db_find_id(&G_data_send_file_db, xact_id));
    if (rec != nullptr) {
      file_type = rec->file_type;
      card_class = rec->card_class;
      dests.assign(rec->dest_ids, rec->dest_ids + rec->dest_cnt);
    }
  }
  if (rec == nullptr) {
    PD_ERR("ERR:%s: xact id '%d' not found\n", xact_id);
    return PKGDIST_ERR_NOT_FOUND;
  }
  // recorded_xact stays 0 throughout a cancel, so a cancel that fails gives back its own contexts
  // and box but leaves the transaction's record in the table.
  Opening opening;
  if (cb != nullptr) {
    const uint64_t st = AllocStatusCtx(loop, 1, static_cast<int>(file_type), cb, ctx, xact_id, &opening.status_ctx);
    if (st != 0) return st;
    pkgdist::DbLock lock(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
    // Looked up afresh because the record may have completed and gone while the lock was free. If
    // so there is nothing to mark, and the cancel carries on with the values copied earlier.
    rec = static_cast<DATA_SEND_FILE_DB *>(pkgdist_db_find_id(&G_data_send_file_db, xact_id));
    if (rec != nullptr) rec->cancel_cb = 1;
  }
  opening.box = static_cast<DATA_XACT_BOX *>(calloc(1, sizeof(DATA_XACT_BOX)));
  if (opening.box == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for DATA_XACT_CANCEL_CTX failed\n", sizeof(DATA_XACT_BOX));
    return PKGDIST_ERR_NOMEM;
  }
  opening.box->xact_id = xact_id;
  // Tells the cancel's completion whether a status context exists, so it follows the allocation
  // above and not the arguments alone.
  opening.box->cancel_cb = opening.status_ctx != 0 ? 1 : 0;
  uint64_t st = pkgdist_ctrl_send_alloc_ctx(nullptr, nullptr, pkgdist_data_send_file_cancel_cb, nullptr, nullptr,
                                            opening.box, &opening.ctrl_id);
  if (st != 0) return st;
  PD_INFO(2, "DATA Send File Cancel - Xact Id %d\n", xact_id);
  std::vector<uint8_t> bytes;
  // A cancel names its transaction by id only. The null list and zero count are never read,
  // because EncodeFileCtrl skips the file part for this operation; the two empty tags go unused
  // for the same reason.
  st = EncodeFileCtrl(PKGDIST_FILE_CANCEL, xact_id, 0, 0, 0, nullptr, 0, wire::kFileCancelBuf, __func__, "", "",
                      "DATA_SEND_FILE_CANCEL",
                      "ERR:%s: data send file cancel encode size '%zd' exceeds alloc size '%zd'\n", &bytes);
  if (st == 0) {
    // An empty node list is passed as a null pointer with count 0, the same form that a sender
    // without destinations may use.
    st = AnnounceMessage(opening.ctrl_id, bytes, card_class, dests.empty() ? nullptr : dests.data(),
                         static_cast<uint32_t>(dests.size()));
  }
  opening.announced = st == 0;
  return st;
}

uint32_t instcomm_pkgdist_get_send_xact_id(void) {
  // The second increment skips 0 when the counter wraps: after 4294967295 comes 0, which becomes
  // 1. The operations above refuse 0 as an id.
  if (++g_xact_counter == 0) ++g_xact_counter;
  return g_xact_counter;
}

}  // namespace pkgdist::exported

extern "C" {

// The exported symbols only wrap the functions of the same name in pkgdist::exported. Guarded
// stands between them and the C caller, so a failed allocation, for instance in a vector, comes
// back as a status and not as an exception.
uint64_t instcomm_pkgdist_data_send_file(char **files, uint32_t num_files, uint32_t storage_loc, uint32_t file_type,
                                         uint32_t prio, uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids,
                                         uint32_t dest_cnt, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                         void *ctx) {
  return pkgdist::Guarded([&] {
    return pkgdist::exported::instcomm_pkgdist_data_send_file(files, num_files, storage_loc, file_type, prio, xact_id,
                                                              card_class, dest_ids, dest_cnt, loop, cb, ctx);
  });
}

uint64_t instcomm_pkgdist_data_send_file_delete(char **files, uint32_t num_files, uint32_t storage_loc,
                                                uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids,
                                                uint32_t dest_cnt, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                                void *ctx) {
  return pkgdist::Guarded([&] {
    return pkgdist::exported::instcomm_pkgdist_data_send_file_delete(files, num_files, storage_loc, xact_id, card_class,
                                                                     dest_ids, dest_cnt, loop, cb, ctx);
  });
}

uint64_t instcomm_pkgdist_data_send_file_cancel(uint32_t xact_id, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                                void *ctx) {
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_data_send_file_cancel(xact_id, loop, cb, ctx); });
}

uint32_t instcomm_pkgdist_get_send_xact_id(void) {
  // The fallback of 0 is a value the counter never hands out, so a caller can tell it from a real
  // id.
  return pkgdist::GuardedValue(uint32_t{0}, [&] { return pkgdist::exported::instcomm_pkgdist_get_send_xact_id(); });
}

}  // extern "C"
