// quindle: drives the lead's control and data send sides through the table of
// check cases against live receivers, then tells every card the run is over.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "quindle.h"

namespace {

// Builds a tkit run from one constant table and plays it: two folders, and in them one case for
// each row of kCases with that row's setup and teardown pairs. Both folders have pkgdist_send_init
// as a setup, so the event loop and the send sides come up inside tkit_run and are shared by the
// cases. After the run main stops the loop thread, frees the toolkit and, if start-up had
// completed, sends the done message. That message goes out without a loop, which is why it can
// follow the teardown.
struct Fixture {
  tkit_fn setup;
  tkit_fn teardown;
};

// Three fixture slots are the limit: CS_RECV_TCS fills all of them, so a case with a fourth pair
// needs a longer array. A row that lists fewer leaves the rest null, which main takes as no
// fixture.
struct CaseRow {
  int folder;  // 0 "CTRL_SEND", 1 "DATA_SEND"
  const char *name;
  const char *description;
  tkit_fn body;
  Fixture fixtures[3];  // in the order added; unused entries empty
};

// From CS_MC_TC1 to CS_UC_TC15 the odd numbers take this pair and the even ones kClass3;
// CS_RECV_TCS alone takes both. The data rows name neither, because their folder adds the class 2
// pair itself.
constexpr Fixture kClass2{pkgdist_reg_uc_msg_class2, pkgdist_unreg_uc_msg_class2};
constexpr Fixture kClass3{pkgdist_reg_uc_msg_class3, pkgdist_unreg_uc_msg_class3};

// clang-format off
const CaseRow kCases[] = {
  {0, "CS_MC_TC1", "Ctrl mc small msg send all cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc1, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_MC_TC2", "Ctrl mc medium msg send all cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc2, pkgdist_cs_tc_clean}, kClass3}},
  {0, "CS_MC_TC3", "Ctrl mc large msg send all cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc3, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_MC_TC4", "Ctrl mc small msg send RP cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc4, pkgdist_cs_tc_clean}, kClass3}},
  {0, "CS_MC_TC5", "Ctrl mc medium msg send RP cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc5, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_MC_TC6", "Ctrl mc large msg send RP cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc6, pkgdist_cs_tc_clean}, kClass3}},
  {0, "CS_MC_TC7", "Ctrl mc small msg send LC cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc7, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_MC_TC8", "Ctrl mc medium msg send LC cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc8, pkgdist_cs_tc_clean}, kClass3}},
  {0, "CS_MC_TC9", "Ctrl mc large msg send LC cards", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc9, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_MC_TC10", "Ctrl mc small msg send node subset", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc10, pkgdist_cs_tc_clean}, kClass3}},
  {0, "CS_MC_TC11", "Ctrl mc medium msg send node LC subset", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc11, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_MC_TC12", "Ctrl mc large msg send node RP subset", pkgdist_ctrl_send_mc_test, {{pkgdist_cs_tc12, pkgdist_cs_tc_clean}, kClass3}},
  {0, "CS_UC_TC13", "Ctrl uc small msg send all cards", pkgdist_ctrl_send_uc_test, {{pkgdist_cs_tc13, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_UC_TC14", "Ctrl uc medium msg send LC cards", pkgdist_ctrl_send_uc_test, {{pkgdist_cs_tc14, pkgdist_cs_tc_clean}, kClass3}},
  {0, "CS_UC_TC15", "Ctrl uc large msg send RP cards", pkgdist_ctrl_send_uc_test, {{pkgdist_cs_tc15, pkgdist_cs_tc_clean}, kClass2}},
  {0, "CS_NEG_TC1", "Ctrl uc hdlr attach negative", pkgdist_ctrl_send_hdlr_attach_neg, {}},
  {0, "CS_NEG_TC2", "Ctrl mc send negative", pkgdist_ctrl_send_mc_msg_neg, {}},
  {0, "CS_NEG_TC3", "Ctrl uc send negative", pkgdist_ctrl_send_uc_msg_neg, {}},
  {0, "CS_NEG_TC4", "Ctrl node class count negative", pkgdist_ctrl_node_class_count_neg, {}},
  {0, "CS_RECV_TCS", "Ctrl recv test cases", pkgdist_ctrl_start_recv_uc_test, {{pkgdist_cs_tc20, pkgdist_cs_tc_clean}, kClass2, kClass3}},
  {1, "DS_FILE_TC1", "Data send file small all cards", pkgdist_data_send_file_test, {{pkgdist_ds_tc1, pkgdist_ds_tc_clean}}},
  {1, "DS_FILE_TC2", "Data send file medium all cards", pkgdist_data_send_file_test, {{pkgdist_ds_tc2, pkgdist_ds_tc_clean}}},
  {1, "DS_FILE_TC3", "Data send file large all cards", pkgdist_data_send_file_test, {{pkgdist_ds_tc3, pkgdist_ds_tc_clean}}},
  {1, "DS_FILE_TC4", "Data send file cancel all cards", pkgdist_data_send_file_cancel_test, {{pkgdist_ds_tc4, pkgdist_ds_tc_clean}}},
  {1, "DS_FILE_TC5", "Data send file multiple all cards", pkgdist_data_send_file_multiple_test, {{pkgdist_ds_tc5, pkgdist_ds_tc_clean}}},
  {1, "DS_FILE_TC6", "Data send file delete all cards", pkgdist_data_send_file_delete_test, {{pkgdist_ds_tc6, pkgdist_ds_tc_clean}}},
  {1, "DS_FILE_TC7", "Data send symlink all cards", pkgdist_data_send_file_test, {{pkgdist_ds_tc7, pkgdist_ds_tc_clean}}},
  {1, "DS_NEG_TC1", "Data set send repsoitory negative", pkgdist_data_set_send_repository_neg, {}},
  {1, "DS_NEG_TC2", "Data send file negative", pkgdist_data_send_file_neg, {}},
  {1, "DS_NEG_TC3", "Data send file cancel negative", pkgdist_data_send_file_cancel_neg, {}},
  {1, "DS_NEG_TC4", "Data send file delete negative", pkgdist_data_send_file_delete_neg, {}},
  {1, "DS_RECV_TCS", "Data recv test cases", pkgdist_data_start_recv_test, {{pkgdist_ds_tc8, pkgdist_ds_tc_clean}}},
};
// clang-format on
static_assert(sizeof kCases / sizeof kCases[0] == 32, "32 check cases");

}  // namespace

int main(int argc, char **argv) {
  // Nothing has been started if tkit_create fails, so the early return has nothing to undo.
  tkit *handle = nullptr;
  if (tkit_create(&handle) != 0) {
    fprintf(stderr, "Failure in creating tkit\n");
    return -1;
  }
  // Indexed by CaseRow::folder, so the order of creation must match the 0 and 1 in the table.
  tkit_item *folders[2];
  folders[0] = tkit_create_test_folder(handle, 0, "CTRL_SEND", "Pkgdist Ctrl Send TKIT Test");
  // No teardown is paired with it: the loop is shared with the other folder, and main calls
  // pkgdist_send_done once after the run.
  tkit_add_fixture(folders[0], pkgdist_send_init, nullptr);
  folders[1] = tkit_create_test_folder(handle, 0, "DATA_SEND", "Pkgdist Data Send TKIT Test");
  tkit_add_fixture(folders[1], pkgdist_send_init, nullptr);
  // Added after pkgdist_send_init, since G_wheelp is null until that has run.
  tkit_add_fixture(folders[1], pkgdist_data_send_setup_repository, nullptr);
  tkit_add_fixture(folders[1], pkgdist_reg_uc_msg_class2, pkgdist_unreg_uc_msg_class2);

  for (const CaseRow &row : kCases) {
    tkit_item *c = tkit_create_test_case(handle, folders[row.folder], row.name, row.description, row.body, 1);
    for (const Fixture &f : row.fixtures) {
      // An unused slot has both halves null and is skipped; a pair with just one half would still
      // be added. CS_NEG_TC1 thus gets no fixture, CS_MC_TC1 two and CS_RECV_TCS three.
      if (f.setup != nullptr || f.teardown != nullptr) tkit_add_fixture(c, f.setup, f.teardown);
    }
  }

  tkit_run(argc, argv, handle);
  // Called even when nothing was started; it then has no thread to join and only clears the loop
  // flag and sleeps.
  pkgdist_send_done();
  tkit_destroy(&handle);
  // A run that started nothing (a listing, no case chosen) has nobody to tell.
  if (pkgdist_send_started()) {
    // The send is only handed over here, and the pause after it leaves time for the message to go
    // out before the process exits.
    pkgdist_send_done_msg();
    sleep(1);
  }
  fflush(stdout);
  exit(0);
}
