// Negative check cases: every public send call with one invalid argument must
// be refused with the invalid-argument status before it does anything.
#include <string.h>

#include <string>

#include "quindle.h"

namespace {

// Recognised by the low 11 bits alone, so a warning form counts as well.
bool Refused(uint64_t status) { return PKGDIST_STATUS_IS(status, PKGDIST_N_INVAL); }

// The status is used twice, for the test and for the printout, so pass a variable and not a call,
// which could be made twice. Success (0) fails the check, and so does an error other than the
// invalid-argument one. Bits above the low 11 are ignored: 0x83f7 and 0x3f7 count as the same
// status. The message needs exactly one %lx.
#define PKGDIST_NEG_CHECK(status, msg) PKGDIST_TC_CHECK(Refused(status), msg, status)

// A writable array, because the send calls take a char ** and a string literal does not convert to
// char *.
char g_testfile[] = "testfile";
// Has one entry, matching the file count of 1 in the rows that are not testing the count.
char *g_file_list[] = {g_testfile};

}  // namespace

// The first call has a usable message class and no wheel, the second a wheel and the class 1 that
// must be refused. The second proves something only while G_wheelp is set, so pkgdist_send_init
// must have run.
void pkgdist_ctrl_send_hdlr_attach_neg() {
  uint64_t st = instcomm_pkgdist_ctrl_uc_hdlr_attach(nullptr, 2, nullptr, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl uc hdlr attach wheel null not expected failure, status=%lx\n");
  st = instcomm_pkgdist_ctrl_uc_hdlr_attach(G_wheelp, 1, nullptr, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl uc hdlr attach msg class invalid not expected failure, status=%lx\n");
}

// The good call is buf, 100 bytes, message class 2, card class 3 without a destination list,
// G_wheelp and the callback. Each check spoils one of these. The two list checks switch to card
// class 4, the one that needs a list.
void pkgdist_ctrl_send_mc_msg_neg() {
  uint8_t buf[100] = {};
  // A real pointer to pass with a count of 0, so that the count is the only thing wrong in that
  // call.
  uint32_t zero_list[1] = {0};
  const auto cb = pkgdist_ctrl_send_mc_status_cb;
  uint64_t st = instcomm_pkgdist_ctrl_send_mc_msg(nullptr, 100, 2, 3, nullptr, 0, G_wheelp, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl mc send ctrl pkt null not expected failure, status=%lx\n");
  st = instcomm_pkgdist_ctrl_send_mc_msg(buf, 100, 0, 3, nullptr, 0, G_wheelp, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl mc send msg class invalid not expected failure, status=%lx\n");
  st = instcomm_pkgdist_ctrl_send_mc_msg(buf, 100, 2, 0, nullptr, 0, G_wheelp, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl mc send card class invalid not expected failure, status=%lx\n");
  // The count is 1 here, so the null list is the fault and not an empty count.
  st = instcomm_pkgdist_ctrl_send_mc_msg(buf, 100, 2, 4, nullptr, 1, G_wheelp, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl mc send dest ids null not expected failure, status=%lx\n");
  st = instcomm_pkgdist_ctrl_send_mc_msg(buf, 100, 2, 4, zero_list, 0, G_wheelp, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl mc send dest cnt zero not expected failure, status=%lx\n");
  st = instcomm_pkgdist_ctrl_send_mc_msg(buf, 100, 2, 3, nullptr, 0, nullptr, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl mc send wheel null not expected failure, status=%lx\n");
}

// Same scheme as the multicast case, but with no card class or list to spoil: the packet, the
// message class and the wheel take their turn.
void pkgdist_ctrl_send_uc_msg_neg() {
  uint8_t buf[100] = {};
  const auto cb = pkgdist_ctrl_send_uc_status_cb;
  uint64_t st = instcomm_pkgdist_ctrl_send_uc_msg(0, nullptr, 100, 2, G_wheelp, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl uc send ctrl pkt null not expected failure, status=%lx\n");
  st = instcomm_pkgdist_ctrl_send_uc_msg(0, buf, 100, 0, G_wheelp, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl uc send msg class invalid not expected failure, status=%lx\n");
  st = instcomm_pkgdist_ctrl_send_uc_msg(0, buf, 100, 2, nullptr, cb, nullptr);
  PKGDIST_NEG_CHECK(st, "ctrl uc send wheel null not expected failure, status=%lx\n");
}

// This call returns a count and not a status, so refusal shows as 0 and PKGDIST_TC_CHECK is used
// directly. The list it may hand back is not read.
void pkgdist_ctrl_node_class_count_neg() {
  uint32_t *list = nullptr;
  const uint32_t cnt = instcomm_pkgdist_node_class_count(0, &list);
  PKGDIST_TC_CHECK(cnt == 0, "node class count not expected failure, node_cnt=%d\n", cnt);
}

// The first call has a good storage location (1) and a bad path, the second a short path and the
// bad location 0, so each has one fault.
void pkgdist_data_set_send_repository_neg() {
  std::string long_path;
  // 13 rounds of 10 digits give a path of 130 characters, 131 bytes with the terminating null.
  for (int i = 0; i < 13; ++i) long_path += "1234567890";
  uint64_t st = instcomm_pkgdist_set_send_repository(long_path.c_str(), 1);
  PKGDIST_NEG_CHECK(st, "data set send repository too long path not expected failure, status=%lx\n");
  st = instcomm_pkgdist_set_send_repository("install_path", 0);
  PKGDIST_NEG_CHECK(st, "data set send repository storage loc invalid not expected failure, status=%lx\n");
}

// Rows are variations of one good call: one file, location, type, priority and transaction all 1,
// card class 3 with no list, and the loop. A new row should change a single value, or a refusal no
// longer shows which argument was caught. The card class 4 rows are the exception, as a list only
// matters there.
void pkgdist_data_send_file_neg() {
  struct Row {
    char **list;
    uint32_t num;
    uint32_t loc;
    uint32_t type;
    uint32_t prio;
    uint32_t xact;
    uint32_t card_class;
    uint32_t *ids;
    uint32_t cnt;
    wheel *loop;
    const char *msg;
  };
  uint32_t zero_list[1] = {0};
  // Read when the case runs. A table at namespace scope would be filled before pkgdist_send_init
  // and hold a null wheel in each row.
  wheel *w = G_wheelp;
  char **f = g_file_list;
  const Row rows[] = {
      {nullptr, 1, 1, 1, 1, 1, 3, nullptr, 0, w, "data send file file_list null not expected failure, status=%lx\n"},
      {f, 0, 1, 1, 1, 1, 3, nullptr, 0, w, "data send file num_files not expected failure, status=%lx\n"},
      {f, 1, 0, 1, 1, 1, 3, nullptr, 0, w, "data send file storage loc not expected failure, status=%lx\n"},
      {f, 1, 1, 0, 1, 1, 3, nullptr, 0, w, "data send file file_type not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 0, 1, 3, nullptr, 0, w, "data send file file_prio not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 1, 0, 3, nullptr, 0, w, "data send file xact_id not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 1, 1, 0, nullptr, 0, w, "data send file card_class not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 1, 1, 4, nullptr, 1, w, "data send file dest ids null not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 1, 1, 4, zero_list, 0, w, "data send file dest cnt zero not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 1, 1, 3, nullptr, 0, nullptr, "data send file wheel null not expected failure, status=%lx\n"},
  };
  for (const Row &r : rows) {
    // The callback is given in every row so that its absence is not the reason for a refusal. Its
    // cookie is null, as a refused send is not expected to call back.
    const uint64_t st =
        instcomm_pkgdist_data_send_file(r.list, r.num, r.loc, r.type, r.prio, r.xact, r.card_class, r.ids, r.cnt,
                                        r.loop, pkgdist_data_send_file_status_cb, nullptr);
    PKGDIST_NEG_CHECK(st, r.msg);
  }
}

// Transaction 0 is the invalid id. The second call uses id 1 and spoils only the wheel, so no send
// with that id needs to be running.
void pkgdist_data_send_file_cancel_neg() {
  uint64_t st = instcomm_pkgdist_data_send_file_cancel(0, G_wheelp, pkgdist_data_send_file_status_cb, nullptr);
  PKGDIST_NEG_CHECK(st, "data send file cancel xact_id zero not expected failure, status=%lx\n");
  st = instcomm_pkgdist_data_send_file_cancel(1, nullptr, pkgdist_data_send_file_status_cb, nullptr);
  PKGDIST_NEG_CHECK(st, "data send file cancel wheel null not expected failure, status=%lx\n");
}

// Follows pkgdist_data_send_file_neg without the file type and priority, which a delete does not
// take. The good call is one file, location 1, transaction 1, card class 3 with no list, and the
// loop.
void pkgdist_data_send_file_delete_neg() {
  struct Row {
    char **list;
    uint32_t num;
    uint32_t loc;
    uint32_t xact;
    uint32_t card_class;
    uint32_t *ids;
    uint32_t cnt;
    wheel *loop;
    const char *msg;
  };
  uint32_t zero_list[1] = {0};
  wheel *w = G_wheelp;
  char **f = g_file_list;
  const Row rows[] = {
      {nullptr, 1, 1, 1, 3, nullptr, 0, w, "data send file delete file_list null not expected failure, status=%lx\n"},
      {f, 0, 1, 1, 3, nullptr, 0, w, "data send file delete num_files not expected failure, status=%lx\n"},
      {f, 1, 0, 1, 3, nullptr, 0, w, "data send file delete storage loc not expected failure, status=%lx\n"},
      {f, 1, 1, 0, 3, nullptr, 0, w, "data send file delete xact_id not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 0, nullptr, 0, w, "data send file delete card_class not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 4, nullptr, 1, w, "data send file delete dest ids null not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 4, zero_list, 0, w, "data send file delete dest cnt zero not expected failure, status=%lx\n"},
      {f, 1, 1, 1, 3, nullptr, 0, nullptr, "data send file delete wheel null not expected failure, status=%lx\n"},
  };
  for (const Row &r : rows) {
    const uint64_t st = instcomm_pkgdist_data_send_file_delete(r.list, r.num, r.loc, r.xact, r.card_class, r.ids, r.cnt,
                                                               r.loop, pkgdist_data_send_file_status_cb, nullptr);
    // The row's message is the format string, so each one must keep its single %lx for the status.
    PKGDIST_NEG_CHECK(st, r.msg);
  }
}
