// The data cases' status callbacks, called as the send library calls them: what
// each counts good or bad, and the line it prints for the first fault it finds.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quindle.h"

namespace {

enum class Cb { kFile, kCancel, kDelete, kMc };

constexpr uint32_t kA = 0xC612000B;  // 198.18.0.11
constexpr uint32_t kB = 0xC612000C;  // 198.18.0.12

struct Case {
  Cb cb;
  uint32_t tc_id;
  uint64_t status;
  int file_type;
  uint32_t xact_id;
  std::vector<uint64_t> nodes;  // statuses of kA, kB, then others
  bool good;
  std::string err;  // what the callback prints
};

// Statuses by their low 11 bits: 0x3f4 send failed (1012), 0x3f5 cancelled
// (1013), 0x3f7 deleted (1015); the bits above them do not count.
const Case kCases[] = {
    // The send's callback: any transaction of the case, each with its own file
    // type; the first fault alone is reported.
    {Cb::kFile, 400, 0, 2, 400, {0, 0}, true, ""},
    {Cb::kFile, 400, 0, 4, 402, {0, 0}, true, ""},
    {Cb::kFile,
     400,
     0x7,
     2,
     400,
     {0, 0x3f5},
     false,
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb bad status=7\n"
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb node bad status=3f5 node 198.18.0.12\n"},
    {Cb::kFile,
     400,
     0x3f5,
     2,
     400,
     {0, 0},
     false,
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb bad status=3f5\n"},
    {Cb::kFile,
     400,
     0,
     2,
     403,
     {0, 0},
     false,
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb unexpected xact id 403 expecting 400\n"},
    {Cb::kFile,
     400,
     0,
     9,
     399,
     {0, 0},
     false,
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb unexpected xact id 399 expecting 400\n"},
    {Cb::kFile,
     400,
     0,
     2,
     401,
     {0, 0},
     false,
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb unexpected file type 2 expecting 3\n"},
    {Cb::kFile, 500, 0, 9, 501, {0, 0}, true, ""},
    {Cb::kFile, 600, 0, 9, 600, {0, 0}, true, ""},
    {Cb::kFile,
     700,
     0,
     9,
     700,
     {0, 0},
     false,
     "pkgdist_data_send_file_status_cb: tc 700 data send file cb unexpected file type 9 expecting 2\n"},
    {Cb::kFile,
     400,
     0,
     2,
     400,
     {0},
     false,
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb unexpected node cnt 1 expecting 2\n"},
    {Cb::kFile,
     400,
     0,
     2,
     400,
     {0x1, 0x2},
     false,
     "pkgdist_data_send_file_status_cb: tc 400 data send file cb node bad status=1 node 198.18.0.11\n"},
    // The cancelled send's: its own transaction and type; cancelled or deleted
    // is good, overall and per node.
    {Cb::kCancel, 400, 0x3f5, 2, 400, {0x3f5, 0x3f7}, true, ""},
    {Cb::kCancel, 400, 0x83f7, 2, 400, {0, 0x43f5}, true, ""},
    {Cb::kCancel,
     400,
     0x3f4,
     2,
     400,
     {0x3f4, 0x3f5},
     false,
     "pkgdist_data_send_file_cancel_status_cb: tc 400 data send file cb bad status=3f4\n"
     "pkgdist_data_send_file_cancel_status_cb: tc 400 data send file cb node bad status=3f4 node 198.18.0.11\n"},
    {Cb::kCancel,
     400,
     0,
     3,
     401,
     {0, 0},
     false,
     "pkgdist_data_send_file_cancel_status_cb: tc 400 data send file cb unexpected xact id 401 expecting 400\n"},
    {Cb::kCancel,
     600,
     0,
     9,
     600,
     {0, 0},
     false,
     "pkgdist_data_send_file_cancel_status_cb: tc 600 data send file cb unexpected file type 9 expecting 2\n"},
    {Cb::kCancel,
     400,
     0,
     2,
     400,
     {0, 0, 0},
     false,
     "pkgdist_data_send_file_cancel_status_cb: tc 400 data send file cb unexpected node cnt 3 expecting 2\n"},
    {Cb::kCancel,
     400,
     0,
     2,
     400,
     {0x3f5, 0x3f4},
     false,
     "pkgdist_data_send_file_cancel_status_cb: tc 400 data send file cb node bad status=3f4 node 198.18.0.12\n"},
    // The send whose files are deleted: send failed is good overall, deleted
    // per node, and its lines say "delete" (the file-type line as it has it).
    {Cb::kDelete, 400, 0x3f4, 2, 400, {0x3f7, 0}, true, ""},
    {Cb::kDelete,
     400,
     0x3f7,
     2,
     400,
     {0x3f7, 0x3f4},
     false,
     "pkgdist_data_send_file_delete_status_cb: tc 400 data send file delete cb bad status=3f7\n"
     "pkgdist_data_send_file_delete_status_cb: tc 400 data send file delete cb node bad status=3f4 node "
     "198.18.0.12\n"},
    {Cb::kDelete,
     400,
     0,
     2,
     401,
     {0, 0},
     false,
     "pkgdist_data_send_file_delete_status_cb: tc 400 data send file delete cb unexpected xact id 401 expecting "
     "400\n"},
    {Cb::kDelete,
     400,
     0,
     3,
     400,
     {0, 0},
     false,
     "pkgdist_data_send_file_delete_status_cb: tc 400 data send file dekete cb unexpected file type 3 expecting 2\n"},
    {Cb::kDelete,
     400,
     0,
     2,
     400,
     {0x3f7},
     false,
     "pkgdist_data_send_file_delete_status_cb: tc 400 data send file delete cb unexpected node cnt 1 expecting 2\n"},
    {Cb::kDelete,
     400,
     0,
     2,
     400,
     {0x3f5, 0},
     false,
     "pkgdist_data_send_file_delete_status_cb: tc 400 data send file delete cb node bad status=3f5 node "
     "198.18.0.11\n"},
    // The multicast of the receivers' start: status and nodes only.
    {Cb::kMc, 1000, 0, 0, 0, {0, 0}, true, ""},
    {Cb::kMc,
     1000,
     0x3f5,
     0,
     0,
     {0x3f5, 0},
     false,
     "pkgdist_data_send_mc_status_cb: tc 1000 data send mc msg cb bad status=3f5\n"
     "pkgdist_data_send_mc_status_cb: tc 1000 data send mc msg cb node bad status=3f5 node 198.18.0.11\n"},
    {Cb::kMc,
     1000,
     0,
     0,
     0,
     {0},
     false,
     "pkgdist_data_send_mc_status_cb: tc 1000 data send mc msg cb unexpected node cnt 1 expecting 2\n"},
    {Cb::kMc,
     1000,
     0,
     0,
     0,
     {0, 0x3f7},
     false,
     "pkgdist_data_send_mc_status_cb: tc 1000 data send mc msg cb node bad status=3f7 node 198.18.0.12\n"},
};

TEST(DataStatusCallbacks, CountTheCallAndPrintItsFirstFault) {
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case &c = kCases[i];
    pkgdist_ds_tc_cookie cookie{};
    cookie.tc_id = c.tc_id;
    cookie.xact_cnt = 3;
    cookie.file_type = 2;
    cookie.node_cnt = 2;
    std::vector<node_status> nodes;
    for (size_t k = 0; k < c.nodes.size(); ++k) nodes.push_back({c.nodes[k], k == 0 ? kA : kB + uint32_t(k - 1)});
    const auto n = static_cast<uint32_t>(nodes.size());
    testing::internal::CaptureStderr();
    switch (c.cb) {
      case Cb::kFile:
        pkgdist_data_send_file_status_cb(c.status, c.file_type, c.xact_id, &cookie, nodes.data(), n);
        break;
      case Cb::kCancel:
        pkgdist_data_send_file_cancel_status_cb(c.status, c.file_type, c.xact_id, &cookie, nodes.data(), n);
        break;
      case Cb::kDelete:
        pkgdist_data_send_file_delete_status_cb(c.status, c.file_type, c.xact_id, &cookie, nodes.data(), n);
        break;
      case Cb::kMc:
        pkgdist_data_send_mc_status_cb(c.status, &cookie, nodes.data(), n);
        break;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << "row " << i;
    EXPECT_EQ(cookie.cb_ok.load(), c.good ? 1u : 0u) << "row " << i;
    EXPECT_EQ(cookie.cb_fail.load(), c.good ? 0u : 1u) << "row " << i;
  }
}

}  // namespace
