// Check messages that receivers send to the lead in classes 2 and 3: series of
// check data, answered with a result once complete, and the receivers' results
// of the control and data cases.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "instcomm_pkgdist_data.h"
#include "platform/tick.h"
#include "quindle.h"

// Receives the check messages of classes 2 and 3 and sorts them by type. Data messages build up a
// series per case and sending node in G_cr_tc_db, and the message that completes a series triggers
// one result back to that node. Result messages instead raise the pass or fail counter of a
// waiting case in G_cs_tc_db or G_ds_tc_db. Each list is worked on under its own lock. The handler
// is attached to a class by its first holder and detached by its last, counted under
// G_msg_class_mutex.
pkgdist_db G_cs_tc_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ds_tc_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_cr_tc_db = PKGDIST_DB_INITIALIZER;
// Holders per message class, indexed by the class number itself and guarded by G_msg_class_mutex.
uint32_t G_msg_class_ref_cnt[6];
pthread_mutex_t G_msg_class_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr const char *kHdlr = "pkgdist_ctrl_send_uc_msg_hdlr";

// The record must already be off G_cr_tc_db, or the list would keep a dangling entry.
void FreeSeries(pkgdist_cr_tc_rec *rec) {
  delete[] rec->seen;
  delete rec;
}

// One message of a series from node_ip; G_cr_tc_db is held.
void CheckDataMsg(const uint8_t *buf, size_t size, const pkgdist_tc_msg &m, uint32_t node_ip, uint32_t msg_class) {
  // The order, case id and then node, has to match what pkgdist_cr_tc_match reads from the key.
  const uint32_t key[2] = {m.tc_id, node_ip};
  auto *rec = static_cast<pkgdist_cr_tc_rec *>(pkgdist_db_find(&G_cr_tc_db, pkgdist_cr_tc_match, key));
  if (rec == nullptr) {
    // The count sizes the record; one beyond any series' reach is refused.
    if (m.count == 0 || m.count > PKGDIST_TC_MSG_MAX_COUNT) {
      fprintf(stderr, "%s: TC %d MSG %d NODE %x ctrl uc series count %d out of range 1 to %d, message dropped\n", kHdlr,
              m.tc_id, m.index, node_ip, m.count, PKGDIST_TC_MSG_MAX_COUNT);
      return;
    }
    rec = new (std::nothrow) pkgdist_cr_tc_rec{};
    if (rec == nullptr) {
      fprintf(stderr, "%s: TC %d MSG %d malloc failed %zd bytes\n", kHdlr, m.tc_id, m.index, sizeof *rec);
      return;
    }
    // One byte per index, zeroed by the trailing parentheses so that no index starts out as seen.
    rec->seen = new (std::nothrow) uint8_t[m.count]();
    if (rec->seen == nullptr) {
      fprintf(stderr, "%s: TC %d MSG %d malloc failed %d bytes\n", kHdlr, m.tc_id, m.index, m.count);
      delete rec;
      return;
    }
    rec->tc_id = m.tc_id;
    rec->node_ip = node_ip;
    rec->msg_cnt = m.count;
    // Appended only when fully set up, so the failure paths above leave nothing in the list. The
    // first message to arrive fixes the series length.
    pkgdist_db_append(&G_cr_tc_db, rec);
  }

  // The checks below don't return early: each prints its own line, yet a message wrong in several
  // ways raises bad_cnt once.
  bool bad = false;
  if (m.total_len != size) {
    fprintf(stderr, "%s: TC %d MSG %d NODE %x ctrl uc unexpected size %zd received expected %d\n", kHdlr, m.tc_id,
            m.index, node_ip, size, m.total_len);
    bad = true;
  }
  if (m.msg_class != msg_class) {
    fprintf(stderr, "%s: TC %d MSG %d NODE %x ctrl uc recv on wrong msg class handler %d expected %d\n", kHdlr, m.tc_id,
            m.index, node_ip, msg_class, m.msg_class);
    bad = true;
  }
  // The range test comes first because it keeps the seen[] access in bounds. Only a first arrival
  // raises rcvd_cnt, so in a series of 3 the indexes 0, 0, 7, 1, 2 complete at the last one with
  // two bad messages. A message that is bad for another reason still counts as received.
  if (m.index >= rec->msg_cnt) {
    fprintf(stderr, "%s: TC %d MSG %d NODE %x ctrl uc num invalid - max %d\n", kHdlr, m.tc_id, m.index, node_ip,
            rec->msg_cnt);
    bad = true;
  } else if (rec->seen[m.index] != 0) {
    fprintf(stderr, "%s: TC %d MSG %d NODE %x ctrl uc duplicate msg received\n", kHdlr, m.tc_id, m.index, node_ip);
    bad = true;
  } else {
    rec->seen[m.index] = 1;
    rec->rcvd_cnt++;
  }
  // Never read past what arrived: a data length that claims more is bad.
  if (m.data_len != size - PKGDIST_TC_MSG_HEAD) {
    fprintf(stderr, "%s: TC %d MSG %d NODE %x ctrl uc data length %d does not match %zd bytes received\n", kHdlr,
            m.tc_id, m.index, node_ip, m.data_len, size);
    bad = true;
  }
  uint8_t value = 0;
  // Scans by the size that arrived and not by the claimed data_len; a negative position means no
  // wrong byte.
  const int64_t pos = pkgdist_tc_msg_bad_byte(buf, size, m.fill, &value);
  if (pos >= 0) {
    fprintf(stderr, "%s: TC %d MSG %d NODE %x ctrl uc data byte %d has unexpected value %d expected %d\n", kHdlr,
            m.tc_id, m.index, node_ip, static_cast<int>(pos), value, m.fill);
    bad = true;
  }
  if (bad) {
    rec->bad_cnt++;
    fprintf(stderr, "TC %d MSG %d NODE %x %s\n", m.tc_id, m.index, node_ip, "bad");
  }
  rec->last_stamp = tick_get_stamp_fast();

  if (rec->rcvd_cnt != rec->msg_cnt) return;
  uint8_t result[PKGDIST_TC_MSG_HEAD];
  pkgdist_tc_msg head{};
  head.tc_id = rec->tc_id;
  head.type = PKGDIST_TC_MSG_RESULT;
  // The answer goes out on the class it was received through, even if the message claimed another.
  head.msg_class = msg_class;
  head.status = rec->bad_cnt == 0 ? 0 : PKGDIST_ERR_BAD_MSG;
  pkgdist_tc_msg_build(result, sizeof result, &head);
  // Unlinked before the send, so the series is over even when sending fails. The record is freed
  // last because the failure line still prints its tc_id.
  pkgdist_db_remove(&G_cr_tc_db, rec);
  const uint64_t status =
      instcomm_pkgdist_ctrl_send_uc_msg(node_ip, result, sizeof result, msg_class, nullptr, nullptr, nullptr);
  if (status != 0) {
    fprintf(stderr, "%s: TC %d NODE %x ctrl send uc result failed, status=%lx\n", kHdlr, rec->tc_id, node_ip, status);
  }
  FreeSeries(rec);
}

// Counts a result for the record of `id` in db. The lookup and the count stay
// under the list's mutex, so a case's clean fixture cannot free the record in
// between.
template <class Cookie>
void CountResult(pkgdist_db &db, uint32_t id, uint64_t status, const char *missing_fmt) {
  pkgdist::DbLock lock(db, kHdlr);
  // The cast is unchecked: Cookie must be the type of the records kept in db.
  auto *c = static_cast<Cookie *>(pkgdist_db_find_id(&db, id));
  if (c == nullptr) {
    fprintf(stderr, missing_fmt, kHdlr, id);
    return;
  }
  if (status == 0) {
    c->res_ok.fetch_add(1);
  } else {
    c->res_fail.fetch_add(1);
  }
}

void RegClass(uint32_t msg_class) {
  pkgdist::MutexHold hold(G_msg_class_mutex, __func__);
  // Only the first holder attaches. The class number travels as the context pointer, which is how
  // the handler knows its class later.
  if (G_msg_class_ref_cnt[msg_class] == 0) {
    const uint64_t status = instcomm_pkgdist_ctrl_uc_hdlr_attach(G_wheelp, msg_class, pkgdist_ctrl_send_uc_msg_hdlr,
                                                                 reinterpret_cast<void *>(uintptr_t{msg_class}));
    PKGDIST_TC_CHECK(status == 0, "ctrl send uc handle attach failed, status=%lx\n", status);
    // Runs with the mutex held, so a second caller also waits out this second before it returns.
    sleep(1);
  }
  G_msg_class_ref_cnt[msg_class]++;
}

void UnregClass(uint32_t msg_class) {
  pkgdist::MutexHold hold(G_msg_class_mutex, __func__);
  // The test keeps the unsigned count from wrapping when there is no holder.
  if (G_msg_class_ref_cnt[msg_class] > 0) G_msg_class_ref_cnt[msg_class]--;
  if (G_msg_class_ref_cnt[msg_class] == 0) {
    const uint64_t status = instcomm_pkgdist_ctrl_uc_hdlr_attach(G_wheelp, msg_class, nullptr, nullptr);
    PKGDIST_TC_CHECK(status == 0, "ctrl send uc handle detach failed, status=%lx\n", status);
  }
}

}  // namespace

uint8_t pkgdist_cr_tc_match(const void *rec, const void *key) {
  const auto *r = static_cast<const pkgdist_cr_tc_rec *>(rec);
  const auto *k = static_cast<const uint32_t *>(key);
  return r->tc_id == k[0] && r->node_ip == k[1] ? 1 : 0;
}

void pkgdist_ctrl_send_uc_msg_hdlr(void *buf, size_t size, uint32_t node_ip, void *context) {
  const auto msg_class = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  pkgdist_tc_msg m;
  // Must come before m is used: a message shorter than the head is dropped here with a line.
  if (pkgdist_tc_msg_read_head(buf, size, &m) != 0) {
    fprintf(stderr, "%s: NODE %x ctrl uc message of %zd bytes is shorter than its %d-byte head\n", kHdlr, node_ip, size,
            PKGDIST_TC_MSG_HEAD);
    return;
  }
  switch (m.type) {
    case PKGDIST_TC_MSG_DATA: {
      pkgdist::DbLock lock(G_cr_tc_db, kHdlr);
      CheckDataMsg(static_cast<const uint8_t *>(buf), size, m, node_ip, msg_class);
      return;
    }
    case PKGDIST_TC_MSG_RESULT:
    case PKGDIST_TC_MSG_CTRL_RESULT:
      CountResult<pkgdist_cs_tc_cookie>(G_cs_tc_db, m.tc_id, m.status, "%s: locate tc %d cookie failed\n");
      return;
    case PKGDIST_TC_MSG_DATA_RESULT:
      // Rounds down to the hundred, so that results of a case's transactions land on the case: 103
      // / 100 * 100 = 100, and 1203 gives 1200.
      CountResult<pkgdist_ds_tc_cookie>(G_ds_tc_db, m.tc_id / 100 * 100, m.status,
                                        "%s: locate tc %d data cookie failed\n");
      return;
    case PKGDIST_TC_MSG_DATA_RESULT_EXACT:
      // Looks up the id as sent, so 103 does not reach the record of case 100.
      CountResult<pkgdist_ds_tc_cookie>(G_ds_tc_db, m.tc_id, m.status, "%s: locate tc %d data cookie failed\n");
      return;
    default:
      return;
  }
}

void pkgdist_reg_uc_msg_class2() { RegClass(2); }
void pkgdist_reg_uc_msg_class3() { RegClass(3); }
void pkgdist_unreg_uc_msg_class2() { UnregClass(2); }
void pkgdist_unreg_uc_msg_class3() { UnregClass(3); }
