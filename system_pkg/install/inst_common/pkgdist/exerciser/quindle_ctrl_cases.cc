// Control check cases: series of check messages multicast to a card class or a
// node list, or unicast to each receiver, and the case that starts the
// receivers' own series to the lead.
#include <stdio.h>
#include <string.h>

#include <new>

#include "quindle.h"

namespace {

// One case as data: SetupRow turns a row into the record that the case body and the status
// callbacks share.
struct CsRow {
  uint32_t tc_id;
  uint32_t msg_class;
  uint32_t card_class;  // 0 in the unicast rows
  uint32_t msg_size;
  uint32_t count_class;  // card class whose alive receivers are counted
  uint32_t max_dest;     // rows with a destination list: most addresses used; 0 none
  bool unicast;
  const char *var;  // message count variable, or none
  int dflt;
};

// Rows 10 to 12 send with card class 4 to an explicit list, drawn from the nodes of count_class
// and cut to max_dest. Row 20 is exactly one 48-byte head, because its message carries no data.
constexpr CsRow kRows[] = {
    {1, 2, 3, 1410, 3, 0, false, "CSMSG_CNT", 25},   {2, 3, 3, 15000, 3, 0, false, "CMMSG_CNT", 20},
    {3, 2, 3, 50000, 3, 0, false, "CLMSG_CNT", 10},  {4, 3, 1, 1500, 1, 0, false, "CSMSG_CNT", 25},
    {5, 2, 1, 15000, 1, 0, false, "CMMSG_CNT", 20},  {6, 3, 1, 50000, 1, 0, false, "CLMSG_CNT", 10},
    {7, 2, 2, 1500, 2, 0, false, "CSMSG_CNT", 25},   {8, 3, 2, 15000, 2, 0, false, "CMMSG_CNT", 20},
    {9, 2, 2, 50000, 2, 0, false, "CLMSG_CNT", 10},  {10, 3, 4, 1500, 3, 4, false, "CSMSG_CNT", 25},
    {11, 2, 4, 15000, 2, 3, false, "CMMSG_CNT", 20}, {12, 3, 4, 50000, 1, 2, false, "CLMSG_CNT", 10},
    {13, 2, 0, 1500, 3, 0, true, "CSMSG_CNT", 15},   {14, 3, 0, 15000, 2, 0, true, "CMMSG_CNT", 10},
    {15, 2, 0, 50000, 1, 0, true, "CLMSG_CNT", 5},   {20, 2, 3, 48, 3, 0, false, nullptr, 1},
};

// Fills a new record from the row and counts the receivers as they are now; the callbacks later
// compare against that count. The record enters the database last, when its fields are complete.
void SetupRow(uint32_t tc_id) {
  const CsRow *row = nullptr;
  for (const CsRow &r : kRows) {
    if (r.tc_id == tc_id) row = &r;
  }
  void *mem = tkit_create_cookie(sizeof(pkgdist_cs_tc_cookie));
  // Also catches an id without a row, before row is dereferenced below.
  PKGDIST_TC_CHECK(mem != nullptr && row != nullptr, "tc %d cookie create failed\n", tc_id);
  // Constructs the atomics in memory that the framework owns, so the clean-up must call the
  // destructor itself and must not delete the record.
  auto *c = new (mem) pkgdist_cs_tc_cookie{};
  c->tc_id = row->tc_id;
  c->msg_class = row->msg_class;
  c->card_class = row->card_class;
  c->msg_size = row->msg_size;
  c->msg_buf = new (std::nothrow) uint8_t[row->msg_size];
  PKGDIST_TC_CHECK(c->msg_buf != nullptr, "tc %d message buffer of %d bytes not allocated\n", tc_id, row->msg_size);
  // Other rows ask for the count alone. Their dest_ids stays null and dest_cnt 0, and the
  // multicast call gets both as they are.
  const bool list = row->max_dest != 0 || row->unicast;
  const uint32_t count = instcomm_pkgdist_node_class_count(row->count_class, list ? &c->dest_ids : nullptr);
  // A unicast row leaves node_cnt at 0, as its body takes both targets from dest_cnt. A list row
  // uses one number for both: with 7 nodes counted and max_dest 4, dest_cnt and node_cnt are 4.
  if (row->unicast) {
    c->dest_cnt = count;
  } else if (row->max_dest != 0) {
    c->dest_cnt = count < row->max_dest ? count : row->max_dest;
    c->node_cnt = c->dest_cnt;
  } else {
    c->node_cnt = count;
  }
  c->msg_cnt = pkgdist_tc_msg_cnt(row->var, row->dflt, row->msg_size);
  pkgdist::DbLock lock(G_cs_tc_db, "pkgdist_cs_tc_setup");
  pkgdist_db_append(&G_cs_tc_db, c);
}

// A missing record is a failed check here, whereas pkgdist_cs_tc_clean accepts it and returns.
pkgdist_cs_tc_cookie *Cookie() {
  auto *c = static_cast<pkgdist_cs_tc_cookie *>(tkit_get_cookie_(__FILE__, __func__, __LINE__));
  PKGDIST_TC_CHECK(c != nullptr, "no check-case record\n");
  return c;
}

// Message i of the case's series, built in msg_buf; returns its length.
uint32_t BuildSeriesMsg(pkgdist_cs_tc_cookie *c, uint32_t i) {
  // Lengths grow by one byte per message and end one below msg_size. Case 1 with 25 messages sends
  // 1385 to 1409 bytes, which always fits msg_buf. msg_cnt must leave the first message at least
  // 48 bytes.
  const uint32_t total_len = c->msg_size - c->msg_cnt + i;
  pkgdist_tc_msg head{};
  head.tc_id = c->tc_id;
  head.type = PKGDIST_TC_MSG_DATA;
  head.msg_class = c->msg_class;
  head.card_class = c->card_class;
  // Keeps the low 8 bits, so message 256 of a longer series is filled with 0 again.
  head.fill = static_cast<uint8_t>(i);
  head.index = i;
  head.count = c->msg_cnt;
  pkgdist_tc_msg_build(c->msg_buf, total_len, &head);
  return total_len;
}

}  // namespace

void pkgdist_cs_tc1() { SetupRow(1); }
void pkgdist_cs_tc2() { SetupRow(2); }
void pkgdist_cs_tc3() { SetupRow(3); }
void pkgdist_cs_tc4() { SetupRow(4); }
void pkgdist_cs_tc5() { SetupRow(5); }
void pkgdist_cs_tc6() { SetupRow(6); }
void pkgdist_cs_tc7() { SetupRow(7); }
void pkgdist_cs_tc8() { SetupRow(8); }
void pkgdist_cs_tc9() { SetupRow(9); }
void pkgdist_cs_tc10() { SetupRow(10); }
void pkgdist_cs_tc11() { SetupRow(11); }
void pkgdist_cs_tc12() { SetupRow(12); }
void pkgdist_cs_tc13() { SetupRow(13); }
void pkgdist_cs_tc14() { SetupRow(14); }
void pkgdist_cs_tc15() { SetupRow(15); }
void pkgdist_cs_tc20() { SetupRow(20); }

void pkgdist_cs_tc_clean() {
  auto *c = static_cast<pkgdist_cs_tc_cookie *>(tkit_get_cookie_(__FILE__, __func__, __LINE__));
  if (c == nullptr) return;
  {
    // Unlinks the record before its buffers go, so a lookup under this lock cannot find one that
    // is half freed. The block ends the lock before the memory is released.
    pkgdist::DbLock lock(G_cs_tc_db, "pkgdist_cs_tc_clean");
    pkgdist_db_remove(&G_cs_tc_db, c);
  }
  delete[] c->msg_buf;
  free(c->dest_ids);
  // Counterpart of the placement new in SetupRow; the storage itself goes back through the
  // framework call that follows.
  c->~pkgdist_cs_tc_cookie();
  tkit_destroy_cookie();
}

// Waits for two different totals: one status callback per message, then one result per receiver
// for the whole series. Case 1 with 25 messages and 3 nodes needs 25 and 3.
void pkgdist_ctrl_send_mc_test() {
  pkgdist_cs_tc_cookie *c = Cookie();
  for (uint32_t i = 0; i < c->msg_cnt; ++i) {
    const uint32_t len = BuildSeriesMsg(c, i);
    const uint64_t status = instcomm_pkgdist_ctrl_send_mc_msg(c->msg_buf, len, c->msg_class, c->card_class, c->dest_ids,
                                                              c->dest_cnt, G_wheelp, pkgdist_ctrl_send_mc_status_cb, c);
    PKGDIST_TC_CHECK(status == 0, "ctrl send mc msg failed, status=%lx\n", status);
    tkit_sleep(10);
  }
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, c->msg_cnt, 300, pkgdist_wait_kind::kStatus);
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->node_cnt, 300, pkgdist_wait_kind::kResult);
  tkit_pass();
}

void pkgdist_ctrl_send_uc_test() {
  pkgdist_cs_tc_cookie *c = Cookie();
  for (uint32_t i = 0; i < c->msg_cnt; ++i) {
    const uint32_t len = BuildSeriesMsg(c, i);
    // msg_buf holds one message at a time, so message i goes to each receiver before the next one
    // is built over it.
    for (uint32_t j = 0; j < c->dest_cnt; ++j) {
      const uint64_t status = instcomm_pkgdist_ctrl_send_uc_msg(c->dest_ids[j], c->msg_buf, len, c->msg_class, G_wheelp,
                                                                pkgdist_ctrl_send_uc_status_cb, c);
      PKGDIST_TC_CHECK(status == 0, "ctrl send uc msg failed, status=%lx\n", status);
      tkit_sleep(10);
    }
  }
  // Each send has its own callback: 15 messages to 3 receivers make 45 callbacks, but still only 3
  // results.
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, c->msg_cnt * c->dest_cnt, 300, pkgdist_wait_kind::kStatus);
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->dest_cnt, 300, pkgdist_wait_kind::kResult);
  tkit_pass();
}

void pkgdist_ctrl_start_recv_uc_test() {
  pkgdist_cs_tc_cookie *c = Cookie();
  pkgdist_tc_msg head{};
  head.tc_id = 20;
  head.type = PKGDIST_TC_MSG_START_UC;
  head.msg_class = 2;
  head.card_class = 3;
  head.count = c->msg_cnt;
  // Meant for the row of case 20, whose msg_size equals the head size passed to the send below. A
  // larger msg_size would put a total_len in the head that exceeds the bytes sent.
  pkgdist_tc_msg_build(c->msg_buf, c->msg_size, &head);
  const uint64_t status =
      instcomm_pkgdist_ctrl_send_mc_msg(c->msg_buf, PKGDIST_TC_MSG_HEAD, c->msg_class, c->card_class, nullptr, 0,
                                        G_wheelp, pkgdist_ctrl_send_mc_status_cb, c);
  PKGDIST_TC_CHECK(status == 0, "ctrl send mc start uc test msg failed, status=%lx\n", status);
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, c->msg_cnt, 300, pkgdist_wait_kind::kStatus);
  // The budget is 20 times that of the status wait, since the receivers have to run their own
  // series before this count is complete.
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->node_cnt, 6000, pkgdist_wait_kind::kResult);
  tkit_pass();
}

// Adds exactly one to either cb_ok or cb_fail per call, whatever the number of bad nodes, so the
// body can compare cb_ok with its number of sends. A bad overall status prints all bad nodes;
// under a good one the first bad node ends the check.
void pkgdist_ctrl_send_mc_status_cb(uint64_t status, void *context, node_status *nodes, uint32_t n) {
  auto *c = static_cast<pkgdist_cs_tc_cookie *>(context);
  constexpr const char *kFn = "pkgdist_ctrl_send_mc_status_cb";
  if (status != 0) {
    c->cb_fail.fetch_add(1);
    fprintf(stderr, "%s: tc %d ctrl send mc msg cb bad status=%lx\n", kFn, c->tc_id, status);
    for (uint32_t i = 0; i < n; ++i) {
      if (nodes[i].status != 0) {
        fprintf(stderr, "%s: tc %d ctrl send mc msg cb node bad status=%lx node %d.%d.%d.%d\n", kFn, c->tc_id,
                nodes[i].status, PKGDIST_IP_BYTES(nodes[i].node_ip));
      }
    }
    return;
  }
  // node_cnt dates from set-up, so a change in the number of nodes reported since then counts as a
  // failure.
  if (n != c->node_cnt) {
    c->cb_fail.fetch_add(1);
    fprintf(stderr, "%s: tc %d ctrl send mc msg cb unexpected node cnt %d expecting %d\n", kFn, c->tc_id, n,
            c->node_cnt);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (nodes[i].status != 0) {
      c->cb_fail.fetch_add(1);
      fprintf(stderr, "%s: tc %d ctrl send mc msg cb node bad status=%lx node %d.%d.%d.%d\n", kFn, c->tc_id,
              nodes[i].status, PKGDIST_IP_BYTES(nodes[i].node_ip));
      return;
    }
  }
  c->cb_ok.fetch_add(1);
}

// There is no node list to check here: one call stands for one message to one receiver, and the
// overall status decides.
void pkgdist_ctrl_send_uc_status_cb(uint64_t status, void *context) {
  auto *c = static_cast<pkgdist_cs_tc_cookie *>(context);
  if (status != 0) {
    c->cb_fail.fetch_add(1);
    fprintf(stderr, "%s: tc %d ctrl send uc msg cb bad status=%lx\n", "pkgdist_ctrl_send_uc_status_cb", c->tc_id,
            status);
    return;
  }
  c->cb_ok.fetch_add(1);
}
