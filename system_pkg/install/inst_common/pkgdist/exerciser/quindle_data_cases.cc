// Data check cases: transactions of check files and links to all cards, a
// cancel, overlapping transactions with a file replaced between them, a delete
// during a transfer, and receivers fetching files themselves.
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "platform/tick.h"
#include "quindle.h"

namespace {

// Decides how SetupRow spreads ids and storage locations over the entries: kFiles and kLinks step
// both per transaction, kOneGroup keeps both fixed, and kOwnIds steps the id per file but the
// location per transaction.
enum class Entries { kFiles, kOneGroup, kLinks, kOwnIds };

// file_cnt is the length of the name list and need not be xact_cnt times xact_files: case 500
// shares files between transactions, and case 600 uses its second transaction for a delete.
struct DsRow {
  uint32_t tc_id;
  uint32_t xact_cnt;
  uint32_t xact_files;
  uint32_t file_cnt;
  uint32_t storage_loc;
  uint32_t file_type;
  uint32_t prio;
  Entries entries;
  const char *var;  // size variable, or none
  int dflt;
};

// A row run by pkgdist_data_send_file_test needs file_cnt to be at least xact_cnt * xact_files, as
// 4 * 4 = 16 in case 100. Its prio must also be no less than xact_cnt - 1, because the body
// subtracts the transaction's position from an unsigned value.
constexpr DsRow kRows[] = {
    {100, 4, 4, 16, 1, 1, 4, Entries::kFiles, "DS_SIZE", 1000000},
    {200, 2, 2, 4, 2, 2, 4, Entries::kFiles, "DM_SIZE", 20000000},
    {300, 1, 2, 2, 1, 3, 3, Entries::kFiles, "DL_SIZE", 50000000},
    {400, 1, 3, 3, 1, 2, 4, Entries::kFiles, "DM_SIZE", 20000000},
    {500, 3, 2, 5, 1, 2, 4, Entries::kOneGroup, "DM_SIZE", 20000000},
    {600, 2, 4, 4, 1, 1, 4, Entries::kFiles, "DM_SIZE", 20000000},
    {700, 2, 4, 8, 1, 1, 4, Entries::kLinks, nullptr, 0},
    {1000, 4, 2, 8, 1, 3, 3, Entries::kOwnIds, "DR_SIZE", 10000000},
};

// Size of entry k: the variable (read afresh) plus 10000 per entry before it.
uint32_t EntrySize(const char *var, int dflt, uint32_t k) {
  const int base = tkit_get_int_var(var, 0, dflt);
  // The lower bound is tested first, so a negative base never reaches the unsigned cast. The sum
  // is formed in 64 bits, which keeps the 32-bit result below from wrapping. With base 1000000,
  // entry 15 gets 1150000 bytes.
  PKGDIST_TC_CHECK(base >= 20 && static_cast<uint64_t>(base) + 10000ull * k <= UINT32_MAX,
                   "%s=%d cannot size a check file (its 20-byte header at least)\n", var, base);
  return static_cast<uint32_t>(base) + 10000u * k;
}

// Target of the link at position k: "symlink-content-" and k + 1 blocks of
// 16 equal digits, 0 first.
std::string LinkTarget(uint32_t k) {
  // Position 1 gives the prefix, sixteen 0s and sixteen 1s, 48 characters in all. From position 10
  // on the digits start over at 0, but the length still tells the targets apart.
  std::string t = "symlink-content-";
  for (uint32_t d = 0; d <= k; ++d) t.append(16, static_cast<char>('0' + d % 10));
  return t;
}

// SetupRow reuses one name buffer for all entries, so the list needs heap copies;
// pkgdist_ds_tc_clean frees them.
char *Keep(const char *name) {
  char *copy = strdup(name);
  PKGDIST_TC_CHECK(copy != nullptr, "no memory for file name %s\n", name);
  return copy;
}

// Creates the files or links first and adds the record to the database last, so a record found
// there already has its names and expected node count.
void SetupRow(uint32_t tc_id) {
  const DsRow *row = nullptr;
  for (const DsRow &r : kRows) {
    if (r.tc_id == tc_id) row = &r;
  }
  void *mem = tkit_create_cookie(sizeof(pkgdist_ds_tc_cookie));
  PKGDIST_TC_CHECK(mem != nullptr && row != nullptr, "tc %d cookie create failed\n", tc_id);
  auto *c = new (mem) pkgdist_ds_tc_cookie{};
  c->tc_id = row->tc_id;
  c->xact_cnt = row->xact_cnt;
  c->xact_files = row->xact_files;
  c->file_cnt = row->file_cnt;
  c->storage_loc = row->storage_loc;
  c->files = static_cast<char **>(calloc(row->file_cnt, sizeof(char *)));
  PKGDIST_TC_CHECK(c->files != nullptr, "tc %d file list not allocated\n", tc_id);

  char name[128];
  for (uint32_t k = 0; k < row->file_cnt; ++k) {
    // Position of the transaction that the entry belongs to. In case 100, entry 5 has g = 1 and
    // becomes tc101_file6 in location 2: the file number runs on through the case while id and
    // location step per transaction.
    const uint32_t g = k / row->xact_files;
    switch (row->entries) {
      case Entries::kFiles: {
        snprintf(name, sizeof name, "tc%d_file%d", tc_id + g, k + 1);
        const uint32_t size = EntrySize(row->var, row->dflt, k);
        pkgdist_ds_file_gen(name, tc_id + g, k + 1, size, row->storage_loc + g);
        // The total feeds the transfer rate that pkgdist_data_send_file_test prints. Cases above
        // 300 leave it untouched here.
        if (tc_id <= 300) c->data_bytes += size;
        break;
      }
      // Leaves g out: case 500 sends overlapping slices of the list, all from the same storage
      // location, so a file cannot belong to just one transaction.
      case Entries::kOneGroup:
        snprintf(name, sizeof name, "tc%d_file%d", tc_id, k + 1);
        pkgdist_ds_file_gen(name, tc_id, k + 1, EntrySize(row->var, row->dflt, k), row->storage_loc);
        break;
      case Entries::kLinks:
        snprintf(name, sizeof name, "tc%d_symlink%d", tc_id + g, k + 1);
        pkgdist_ds_symlink_gen(name, LinkTarget(k).c_str(), row->storage_loc + g);
        c->data_bytes += 16 * (k + 1);
        break;
      // Ids follow k and locations follow g: case 1000 makes ids 1000 to 1007, two files in each
      // of the locations 1 to 4.
      case Entries::kOwnIds:
        snprintf(name, sizeof name, "tc%d_file%d", tc_id + k, k + 1);
        pkgdist_ds_file_gen(name, tc_id + k, k + 1, EntrySize(row->var, row->dflt, k), row->storage_loc + g);
        break;
    }
    c->files[k] = Keep(name);
  }
  c->file_type = row->file_type;
  c->prio = row->prio;
  c->card_class = 3;
  // dest_ids and dest_cnt keep their zero values, so the sends address the card class as a whole.
  // The count taken here is what the status callbacks must report later.
  c->node_cnt = instcomm_pkgdist_node_class_count(3, nullptr);
  if (row->entries == Entries::kOwnIds) {
    // These three files stay out of c->files, so the record neither sends them nor counts them in
    // file_cnt.
    pkgdist_ds_file_gen("tc1100_file1", 1100, 1, EntrySize("DR_SIZE", 10000000, 0), 1);
    pkgdist_ds_file_gen("tc1200_file1", 1200, 1, EntrySize("DR_SIZE", 10000000, 0), 1);
    pkgdist_ds_file_gen("tc1200_file2", 1200, 2, EntrySize("DR_SIZE", 10010000, 0), 1);
  }
  pkgdist::DbLock lock(G_ds_tc_db, "pkgdist_ds_tc_setup");
  pkgdist_db_append(&G_ds_tc_db, c);
}

pkgdist_ds_tc_cookie *Cookie() {
  auto *c = static_cast<pkgdist_ds_tc_cookie *>(tkit_get_cookie_(__FILE__, __func__, __LINE__));
  PKGDIST_TC_CHECK(c != nullptr, "no check-case record\n");
  return c;
}

// Hands the record itself to the callback as context. The record therefore has to outlive the
// callbacks, which is why the bodies wait for all of them before they pass the case.
uint64_t Send(pkgdist_ds_tc_cookie *c, char **files, uint32_t n, uint32_t loc, uint32_t type, uint32_t prio,
              uint32_t xact_id, pkgdist_data_send_status_cb cb) {
  return instcomm_pkgdist_data_send_file(files, n, loc, type, prio, xact_id, c->card_class, c->dest_ids, c->dest_cnt,
                                         G_wheelp, cb, c);
}

// The line of a node entry whose status is not good.
void NodeLine(const char *fn, const char *what, uint32_t tc_id, const node_status &node) {
  fprintf(stderr, "%s: tc %d %s cb node bad status=%lx node %d.%d.%d.%d\n", fn, tc_id, what, node.status,
          PKGDIST_IP_BYTES(node.node_ip));
}

bool IsZero(uint64_t st) { return st == 0; }
// A cancel races with the transfer: a node may have finished already or may have been stopped, so
// both outcomes count as good.
bool CancelGood(uint64_t st) {
  return st == 0 || PKGDIST_STATUS_IS(st, PKGDIST_N_CANCELLED) || PKGDIST_STATUS_IS(st, PKGDIST_N_DELETED);
}
// Looser than the node rule: the send as a whole may report failure once its files are deleted,
// yet each node must still show success or a deletion.
bool DeleteOverallGood(uint64_t st) { return st == 0 || PKGDIST_STATUS_IS(st, PKGDIST_N_SEND_FAILED); }
bool DeleteNodeGood(uint64_t st) { return st == 0 || PKGDIST_STATUS_IS(st, PKGDIST_N_DELETED); }

// What a status callback of these cases holds good, and the words of its lines.
struct StatusRules {
  const char *fn;         // the callback's name, first on each line
  const char *what;       // what the callback reports on
  const char *type_what;  // the same in the file-type line, as that line spells it
  bool (*good)(uint64_t);
  bool (*node_good)(uint64_t);
  enum { kNoXact, kOwnXact, kCaseXacts } xact;  // kCaseXacts: any of the case's, each its own file type
};

// Counts one call of a status callback: bad at the first fault, with its
// line (a bad overall status lists every node that is not good too), or good.
void CountStatus(const StatusRules &r, pkgdist_ds_tc_cookie *c, uint64_t status, int file_type, uint32_t xact_id,
                 node_status *nodes, uint32_t n) {
  // The checks run from overall status through transaction id and file type to the nodes, and the
  // first fault returns. One call thus adds one to cb_ok or to cb_fail, which keeps the counts
  // comparable with the number of requests.
  if (!r.good(status)) {
    c->cb_fail.fetch_add(1);
    fprintf(stderr, "%s: tc %d %s cb bad status=%lx\n", r.fn, c->tc_id, r.what, status);
    for (uint32_t i = 0; i < n; ++i) {
      if (!r.node_good(nodes[i].status)) NodeLine(r.fn, r.what, c->tc_id, nodes[i]);
    }
    return;
  }
  if (r.xact != StatusRules::kNoXact) {
    // Taken in signed 64 bits so that an id below the case's turns negative instead of wrapping.
    // With kOwnXact only a difference of 0 passes; case 100 under kCaseXacts accepts 100 to 103.
    const int64_t d = static_cast<int64_t>(xact_id) - static_cast<int64_t>(c->tc_id);
    const uint32_t xacts = r.xact == StatusRules::kCaseXacts ? c->xact_cnt : 1;
    if (d < 0 || d >= static_cast<int64_t>(xacts)) {
      c->cb_fail.fetch_add(1);
      fprintf(stderr, "%s: tc %d %s cb unexpected xact id %d expecting %d\n", r.fn, c->tc_id, r.what, xact_id,
              c->tc_id);
      return;
    }
    // Cases 500 and 600 take any file type: they give no transaction a type of its own.
    const bool any_type = r.xact == StatusRules::kCaseXacts && (c->tc_id == 500 || c->tc_id == 600);
    // Mirrors the send, which raises the file type by one per transaction: transaction 201 of case
    // 200 has d = 1 and must report type 2 + 1 = 3.
    const auto want_type = static_cast<int>(c->file_type + static_cast<uint32_t>(d));
    if (file_type != want_type && !any_type) {
      c->cb_fail.fetch_add(1);
      fprintf(stderr, "%s: tc %d %s cb unexpected file type %d expecting %d\n", r.fn, c->tc_id, r.type_what, file_type,
              want_type);
      return;
    }
  }
  // Also reached when the overall status is an accepted non-zero one, so a cancelled or deleted
  // transfer must still report on the full set of nodes.
  if (n != c->node_cnt) {
    c->cb_fail.fetch_add(1);
    fprintf(stderr, "%s: tc %d %s cb unexpected node cnt %d expecting %d\n", r.fn, c->tc_id, r.what, n, c->node_cnt);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!r.node_good(nodes[i].status)) {
      c->cb_fail.fetch_add(1);
      NodeLine(r.fn, r.what, c->tc_id, nodes[i]);
      return;
    }
  }
  c->cb_ok.fetch_add(1);
}

// clang-format off
constexpr StatusRules kSendRules = {"pkgdist_data_send_file_status_cb", "data send file", "data send file",
                                    IsZero, IsZero, StatusRules::kCaseXacts};
// Judges the transfer being cancelled. The cancel request's own completion goes through kSendRules
// and must be a plain success.
constexpr StatusRules kCancelRules = {"pkgdist_data_send_file_cancel_status_cb", "data send file", "data send file",
                                      CancelGood, CancelGood, StatusRules::kOwnXact};
// Judges the transfer whose files are deleted under it, not the delete request, which also uses
// kSendRules.
constexpr StatusRules kDeleteRules = {"pkgdist_data_send_file_delete_status_cb", "data send file delete",
                                      "data send file dekete", DeleteOverallGood, DeleteNodeGood, StatusRules::kOwnXact};
// A control message has no transaction, so the id and file type checks are skipped.
constexpr StatusRules kMcRules = {"pkgdist_data_send_mc_status_cb", "data send mc msg", "data send mc msg",
                                  IsZero, IsZero, StatusRules::kNoXact};
// clang-format on

}  // namespace

void pkgdist_ds_tc1() { SetupRow(100); }
void pkgdist_ds_tc2() { SetupRow(200); }
void pkgdist_ds_tc3() { SetupRow(300); }
void pkgdist_ds_tc4() { SetupRow(400); }
void pkgdist_ds_tc5() { SetupRow(500); }
void pkgdist_ds_tc6() { SetupRow(600); }
void pkgdist_ds_tc7() { SetupRow(700); }
void pkgdist_ds_tc8() { SetupRow(1000); }

void pkgdist_ds_tc_clean() {
  auto *c = static_cast<pkgdist_ds_tc_cookie *>(tkit_get_cookie_(__FILE__, __func__, __LINE__));
  if (c == nullptr) return;
  {
    // Takes the record out of reach under the lock before its names are freed; the frees
    // themselves run unlocked.
    pkgdist::DbLock lock(G_ds_tc_db, "pkgdist_ds_tc_clean");
    pkgdist_db_remove(&G_ds_tc_db, c);
  }
  if (c->files != nullptr) {
    for (uint32_t k = 0; k < c->file_cnt; ++k) free(c->files[k]);
  }
  free(c->files);
  free(c->dest_ids);
  // Ends the object that SetupRow built by placement new, before the framework takes the storage
  // back.
  c->~pkgdist_ds_tc_cookie();
  tkit_destroy_cookie();
}

void pkgdist_data_send_file_test() {
  pkgdist_ds_tc_cookie *c = Cookie();
  const uint64_t start = tick_get_stamp_fast();
  for (uint32_t i = 0; i < c->xact_cnt; ++i) {
    // Slice, location, type and id move up with i while the priority moves down, in step with the
    // names and locations from SetupRow. Transaction 2 of case 100 sends files[8] to files[11]
    // from location 3 with type 3, priority 2 and id 102.
    const uint64_t status = Send(c, &c->files[i * c->xact_files], c->xact_files, c->storage_loc + i, c->file_type + i,
                                 c->prio - i, c->tc_id + i, pkgdist_data_send_file_status_cb);
    PKGDIST_TC_CHECK(status == 0, "data send file failed, status=%lx\n", status);
    tkit_sleep(500);
  }
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, c->xact_cnt, 12000, pkgdist_wait_kind::kStatus);
  // Measured after the last status callback but before the results, so the time includes the
  // pauses between sends and the polling delay. The division turns nanoseconds into milliseconds.
  const auto ms = static_cast<uint32_t>((tick_get_stamp_fast() - start) / 1000000);
  // A run below one millisecond prints nothing, which also keeps the rate from dividing by zero.
  // The rate is computed in 64 bits, since 20000000 bytes times 1000 no longer fits in 32.
  if (ms != 0) {
    printf("Data Transferred: %d bytes, %d.%03d seconds\n", c->data_bytes, ms / 1000, ms % 1000);
    printf("Data transfer rate: %ld bytes/sec\n", static_cast<long>(static_cast<uint64_t>(c->data_bytes) * 1000 / ms));
    fflush(stdout);
  }
  // Each node answers once per transaction: 4 transactions to 3 nodes need 12 results.
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->node_cnt * c->xact_cnt, 600, pkgdist_wait_kind::kResult);
  tkit_pass();
}

void pkgdist_data_send_file_cancel_test() {
  pkgdist_ds_tc_cookie *c = Cookie();
  uint64_t status = Send(c, c->files, c->file_cnt, c->storage_loc, c->file_type, c->prio, c->tc_id,
                         pkgdist_data_send_file_cancel_status_cb);
  PKGDIST_TC_CHECK(status == 0, "data send file failed, status=%lx\n", status);
  tkit_sleep(500);
  // Names the same transaction id but registers a different callback, so the cancel is held to a
  // plain success while the transfer may end as cancelled.
  status = instcomm_pkgdist_data_send_file_cancel(c->tc_id, G_wheelp, pkgdist_data_send_file_status_cb, c);
  PKGDIST_TC_CHECK(status == 0, "data send file cancel failed, status=%lx\n", status);
  // Two callbacks share the counters, one for the transfer and one for the cancel. The nodes send
  // a single result each.
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, 2, 600, pkgdist_wait_kind::kStatus);
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->node_cnt, 600, pkgdist_wait_kind::kResult);
  tkit_pass();
}

void pkgdist_data_send_file_multiple_test() {
  pkgdist_ds_tc_cookie *c = Cookie();
  uint64_t status =
      Send(c, &c->files[0], 2, c->storage_loc, c->file_type, c->prio, c->tc_id, pkgdist_data_send_file_status_cb);
  PKGDIST_TC_CHECK(status == 0, "data send file failed, status=%lx\n", status);
  tkit_sleep(500);
  // Starts at files[1], which the first transaction also carries. Together the three sends cover
  // files 0 and 1, then 1 and 2, then 2 and 3, at falling priority.
  status = Send(c, &c->files[1], 2, c->storage_loc, c->file_type, c->prio - 1, c->tc_id + 1,
                pkgdist_data_send_file_status_cb);
  PKGDIST_TC_CHECK(status == 0, "data send file failed, status=%lx\n", status);
  tkit_sleep(10000);
  // Must stay between the second and third sends: both carry the name in files[2], and the rename
  // puts the fifth file's content behind that name. With the default size it goes from 20020000 to
  // 20040000 bytes.
  pkgdist_ds_file_rename(c->files[4], c->files[2], c->storage_loc);
  tkit_sleep(1000);
  status = Send(c, &c->files[2], 2, c->storage_loc, c->file_type, c->prio - 2, c->tc_id + 2,
                pkgdist_data_send_file_status_cb);
  PKGDIST_TC_CHECK(status == 0, "data send file failed, status=%lx\n", status);
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, c->xact_cnt, 12000, pkgdist_wait_kind::kStatus);
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->node_cnt * c->xact_cnt, 600, pkgdist_wait_kind::kResult);
  tkit_pass();
}

// The transfer runs under the case id and the delete under the next one, which is why case 600 has
// two transactions but only one set of files.
void pkgdist_data_send_file_delete_test() {
  pkgdist_ds_tc_cookie *c = Cookie();
  uint64_t status = Send(c, c->files, c->file_cnt, c->storage_loc, c->file_type, c->prio, c->tc_id,
                         pkgdist_data_send_file_delete_status_cb);
  PKGDIST_TC_CHECK(status == 0, "data send file failed, status=%lx\n", status);
  tkit_sleep(20000);
  // The delete's callback accepts ids 600 and 601 in case 600, while the transfer's callback
  // accepts 600 alone.
  status =
      instcomm_pkgdist_data_send_file_delete(c->files, c->file_cnt, c->storage_loc, c->tc_id + 1, c->card_class,
                                             c->dest_ids, c->dest_cnt, G_wheelp, pkgdist_data_send_file_status_cb, c);
  PKGDIST_TC_CHECK(status == 0, "data send file delete failed, status=%lx\n", status);
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, 2, 600, pkgdist_wait_kind::kStatus);
  // Results are awaited once per node, not once per transaction as in the plain send.
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->node_cnt, 600, pkgdist_wait_kind::kResult);
  tkit_pass();
}

void pkgdist_data_start_recv_test() {
  pkgdist_ds_tc_cookie *c = Cookie();
  // The message lives on the stack; the status wait below keeps this frame alive until the send
  // has reported back.
  uint8_t msg[PKGDIST_TC_MSG_HEAD];
  pkgdist_tc_msg head{};
  head.tc_id = c->tc_id;
  head.type = PKGDIST_TC_MSG_START_DATA;
  head.msg_class = 2;
  head.card_class = c->card_class;
  head.count = 1;
  pkgdist_tc_msg_build(msg, sizeof msg, &head);
  const uint64_t status = instcomm_pkgdist_ctrl_send_mc_msg(msg, sizeof msg, 2, c->card_class, nullptr, 0, G_wheelp,
                                                            pkgdist_data_send_mc_status_cb, c);
  PKGDIST_TC_CHECK(status == 0, "data send start get file test msg failed, status=%lx\n", status);
  pkgdist_tc_wait(c->cb_ok, c->cb_fail, 1, 300, pkgdist_wait_kind::kStatus);
  // The long budget covers the fetching that the receivers do on their own after the start
  // message. One result per node ends the case.
  pkgdist_tc_wait(c->res_ok, c->res_fail, c->node_cnt, 10000, pkgdist_wait_kind::kResult);
  tkit_pass();
}

void pkgdist_data_send_file_status_cb(uint64_t status, int file_type, uint32_t xact_id, void *context,
                                      node_status *nodes, uint32_t n) {
  CountStatus(kSendRules, static_cast<pkgdist_ds_tc_cookie *>(context), status, file_type, xact_id, nodes, n);
}

void pkgdist_data_send_file_cancel_status_cb(uint64_t status, int file_type, uint32_t xact_id, void *context,
                                             node_status *nodes, uint32_t n) {
  CountStatus(kCancelRules, static_cast<pkgdist_ds_tc_cookie *>(context), status, file_type, xact_id, nodes, n);
}

void pkgdist_data_send_file_delete_status_cb(uint64_t status, int file_type, uint32_t xact_id, void *context,
                                             node_status *nodes, uint32_t n) {
  CountStatus(kDeleteRules, static_cast<pkgdist_ds_tc_cookie *>(context), status, file_type, xact_id, nodes, n);
}

void pkgdist_data_send_mc_status_cb(uint64_t status, void *context, node_status *nodes, uint32_t n) {
  // The two zeroes stand in for file type and transaction id, which kMcRules tells CountStatus not
  // to look at.
  CountStatus(kMcRules, static_cast<pkgdist_ds_tc_cookie *>(context), status, 0, 0, nodes, n);
}
