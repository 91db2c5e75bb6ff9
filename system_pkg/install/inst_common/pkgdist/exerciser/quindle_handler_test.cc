// The handler of receivers' check messages, fed fabricated messages; the
// results it sends and the handler attachments go to a recording stand-in of
// the control send calls.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "instcomm_pkgdist_data.h"
#include "quindle.h"

using ::testing::HasSubstr;
using ::testing::Not;

// Feeds built messages straight into the handler and compares its stderr lines, sent results and
// counters with what is expected. The two extern "C" functions below take the place of the control
// send calls and record into g_sent and g_attach. The handler's lists are globals that outlive a
// test, so the fixture clears g_sent before each test and frees unfinished series after it. The
// attach tests work without the fixture and check the order of attaches and detaches.
wheel *G_wheelp = reinterpret_cast<wheel *>(0x1000);  // never dereferenced here

namespace {

struct SentResult {
  uint32_t node_ip;
  std::vector<uint8_t> msg;
  uint32_t msg_class;
};

std::vector<SentResult> g_sent;
struct Attach {
  uint32_t msg_class;
  bool attach;
};
std::vector<Attach> g_attach;
uint64_t g_attach_status = 0;

}  // namespace

extern "C" uint64_t instcomm_pkgdist_ctrl_send_uc_msg(uint32_t node_ip, const void *buf, size_t len, uint32_t msg_class,
                                                      wheel *loop, pkgdist_ctrl_status_cb cb, void *) {
  EXPECT_EQ(loop, nullptr);
  EXPECT_EQ(cb, nullptr);
  const auto *b = static_cast<const uint8_t *>(buf);
  // Copies the bytes, because the handler builds its result in a local array that is gone once it
  // returns.
  g_sent.push_back({node_ip, std::vector<uint8_t>(b, b + len), msg_class});
  return 0;
}

extern "C" uint64_t instcomm_pkgdist_ctrl_uc_hdlr_attach(wheel *, uint32_t msg_class, pkgdist_ctrl_uc_msg_cb cb,
                                                         void *ctx) {
  // A null callback is a detach, which carries no context to compare.
  if (cb != nullptr) {
    EXPECT_EQ(cb, pkgdist_ctrl_send_uc_msg_hdlr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx), msg_class);
  }
  g_attach.push_back({msg_class, cb != nullptr});
  return g_attach_status;
}

namespace {

constexpr uint32_t kNode = 0xC612000B;  // 198.18.0.11

// Builds a message of total_len bytes whose fill is the low byte of its index, so each message of
// a short series expects a different data value. As the tests use them, types 1, 2, 4, 5 and 7 are
// data, result, control result, data result and exact data result.
std::vector<uint8_t> Msg(uint32_t tc_id, uint32_t type, uint32_t msg_class, uint32_t index, uint32_t count,
                         uint32_t total_len, uint64_t status = 0) {
  std::vector<uint8_t> m(total_len);
  pkgdist_tc_msg head{};
  head.tc_id = tc_id;
  head.type = type;
  head.msg_class = msg_class;
  head.status = status;
  head.fill = static_cast<uint8_t>(index);
  head.index = index;
  head.count = count;
  pkgdist_tc_msg_build(m.data(), total_len, &head);
  return m;
}

// Takes the message by value: the handler wants a non-const buffer, and the caller's bytes stay as
// they were.
std::string Deliver(std::vector<uint8_t> m, uint32_t handler_class = 2, uint32_t node = kNode) {
  testing::internal::CaptureStderr();
  pkgdist_ctrl_send_uc_msg_hdlr(m.data(), m.size(), node, reinterpret_cast<void *>(uintptr_t{handler_class}));
  return testing::internal::GetCapturedStderr();
}

pkgdist_tc_msg Head(const SentResult &r) {
  pkgdist_tc_msg h;
  EXPECT_EQ(pkgdist_tc_msg_read_head(r.msg.data(), r.msg.size(), &h), 0);
  return h;
}

class Handler : public ::testing::Test {
 protected:
  void SetUp() override { g_sent.clear(); }
  void TearDown() override {
    // Series left incomplete by a test.
    while (G_cr_tc_db.first != nullptr) {
      auto *r = static_cast<pkgdist_cr_tc_rec *>(G_cr_tc_db.first);
      pkgdist_db_remove(&G_cr_tc_db, r);
      delete[] r->seen;
      delete r;
    }
  }
};

TEST_F(Handler, SeriesInAnyOrderIsAnsweredOnceWhenComplete) {
  // Indexes arrive as 2, 0, 1 with sizes 102, 100 and 101. The first two must stay silent, and
  // only the third brings the answer.
  for (uint32_t idx : {2u, 0u}) {
    EXPECT_EQ(Deliver(Msg(20, 1, 2, idx, 3, 100 + idx)), "");
    EXPECT_TRUE(g_sent.empty());
  }
  EXPECT_EQ(Deliver(Msg(20, 1, 2, 1, 3, 101)), "");
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].node_ip, kNode);
  EXPECT_EQ(g_sent[0].msg_class, 2u);
  // A result is a bare head with no data behind it.
  ASSERT_EQ(g_sent[0].msg.size(), 48u);
  const pkgdist_tc_msg h = Head(g_sent[0]);
  EXPECT_EQ(h.total_len, 48u);
  EXPECT_EQ(h.tc_id, 20u);
  EXPECT_EQ(h.type, 2u);
  EXPECT_EQ(h.msg_class, 2u);
  EXPECT_EQ(h.status, 0u);
  EXPECT_EQ(h.card_class, 0u);
  EXPECT_EQ(G_cr_tc_db.count, 0u);  // the series is forgotten once answered
}

TEST_F(Handler, SeriesOfTwoReceiversAreKeptApart) {
  Deliver(Msg(20, 1, 3, 0, 2, 60), 3, kNode);
  Deliver(Msg(20, 1, 3, 0, 2, 60), 3, kNode + 1);
  EXPECT_TRUE(g_sent.empty());
  // Node kNode + 1 now has 2 of 2 while kNode still has 1 of 2, so exactly one answer may go out,
  // to the later starter.
  Deliver(Msg(20, 1, 3, 1, 2, 61), 3, kNode + 1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].node_ip, kNode + 1);
  EXPECT_EQ(g_sent[0].msg_class, 3u);
  Deliver(Msg(20, 1, 3, 1, 2, 61), 3, kNode);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(Head(g_sent[1]).status, 0u);
}

// Bad messages of a series: each prints its line and makes the result an error.
TEST_F(Handler, BadMessagesLeadToTheErrorResult) {
  struct Row {
    const char *what;
    std::vector<uint8_t> bad;  // delivered as index 1 of a series of 2
    uint32_t handler_class;
    std::string line;
  };
  auto wrong_byte = Msg(21, 1, 2, 1, 2, 100);
  // Data positions count from offset 44, so these are bytes 5 and 9. The value 0x77 prints as 119,
  // against the fill of 1 taken from the index.
  wrong_byte[44 + 5] = 0x77;
  wrong_byte[44 + 9] = 0x78;
  auto long_claim = Msg(21, 1, 2, 1, 2, 100);
  const uint32_t claim = 5000;
  // Overwrites the data length in the head: 5000 is claimed, while 100 bytes less the 48-byte head
  // leave 52.
  memcpy(long_claim.data() + 32, &claim, 4);
  auto short_total = Msg(21, 1, 2, 1, 2, 100);
  const uint32_t total = 90;
  // Changes only the total length at offset 0; the data length still agrees, which isolates the
  // size check.
  memcpy(short_total.data(), &total, 4);
  const std::vector<Row> rows = {
      {"byte 5", wrong_byte, 2,
       "pkgdist_ctrl_send_uc_msg_hdlr: TC 21 MSG 1 NODE c612000b ctrl uc data byte 5 has unexpected value 119 "
       "expected 1\n"},
      {"class", Msg(21, 1, 3, 1, 2, 100), 2,
       "pkgdist_ctrl_send_uc_msg_hdlr: TC 21 MSG 1 NODE c612000b ctrl uc recv on wrong msg class handler 2 "
       "expected 3\n"},
      {"size", short_total, 2,
       "pkgdist_ctrl_send_uc_msg_hdlr: TC 21 MSG 1 NODE c612000b ctrl uc unexpected size 100 received expected "
       "90\n"},
      {"data length", long_claim, 2, "ctrl uc data length 5000 does not match 100 bytes received\n"},
  };
  for (const Row &row : rows) {
    g_sent.clear();
    // A good index 0 goes first, so the bad index 1 completes the series and the result comes at
    // once. Case 21 can be reused in each round because an answered series leaves the list.
    Deliver(Msg(21, 1, 2, 0, 2, 99));
    const std::string err = Deliver(row.bad, row.handler_class);
    EXPECT_THAT(err, HasSubstr(row.line)) << row.what;
    EXPECT_THAT(err, HasSubstr("TC 21 MSG 1 NODE c612000b bad\n")) << row.what;
    ASSERT_EQ(g_sent.size(), 1u) << row.what;
    EXPECT_EQ(Head(g_sent[0]).status, 0x40101278CA100BF2ull) << row.what;  // 1010, error form
    // In the "class" row the message claims class 3 but arrives through handler 2, and the answer
    // must use 2.
    EXPECT_EQ(g_sent[0].msg_class, row.handler_class) << row.what;
  }
  // Only the first wrong byte is reported.
  g_sent.clear();
  Deliver(Msg(21, 1, 2, 0, 2, 99));
  const std::string err = Deliver(wrong_byte);
  EXPECT_THAT(err, Not(HasSubstr("data byte 9")));
}

// After index 0, its duplicate, index 7 and index 1, only two of three distinct indexes are in, so
// nothing is sent. Index 2 completes the series, and the two bad messages turn its result into the
// error.
TEST_F(Handler, DuplicateAndOutOfRangeIndexesDoNotComplete) {
  Deliver(Msg(22, 1, 2, 0, 3, 60));
  EXPECT_THAT(Deliver(Msg(22, 1, 2, 0, 3, 60)), HasSubstr("TC 22 MSG 0 NODE c612000b ctrl uc duplicate msg received"));
  EXPECT_THAT(Deliver(Msg(22, 1, 2, 7, 3, 60 + 7)), HasSubstr("TC 22 MSG 7 NODE c612000b ctrl uc num invalid - max 3"));
  Deliver(Msg(22, 1, 2, 1, 3, 61));
  EXPECT_TRUE(g_sent.empty());
  Deliver(Msg(22, 1, 2, 2, 3, 62));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(Head(g_sent[0]).status, 0x40101278CA100BF2ull);
}

TEST_F(Handler, UnusableMessagesAreDroppedWithALine) {
  // One byte below the smallest acceptable message.
  std::vector<uint8_t> tiny(47, 0);
  EXPECT_THAT(Deliver(tiny), HasSubstr("ctrl uc message of 47 bytes is shorter than its 48-byte head"));
  EXPECT_THAT(Deliver(Msg(23, 1, 2, 0, 0, 60)), HasSubstr("ctrl uc series count 0 out of range"));
  EXPECT_THAT(Deliver(Msg(23, 1, 2, 0, 0xFFFFFFFF, 60)), HasSubstr("out of range 1 to 65536"));
  // The count is refused before a record is made, so neither message leaves a series behind.
  EXPECT_EQ(G_cr_tc_db.count, 0u);
  EXPECT_TRUE(g_sent.empty());
  // These types fall to the handler's default branch. With a count of 1, any of them taken for
  // data would complete a series and send a result.
  for (uint32_t type : {0u, 3u, 6u, 8u, 9u}) EXPECT_EQ(Deliver(Msg(1, type, 2, 0, 1, 48)), "") << type;
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Handler, ResultsAreCountedForTheirCase) {
  // Both cookies live on the stack while the global lists point at them, so they must be removed
  // before the test returns. The checks in between are EXPECT and not ASSERT, which would return
  // early and skip the removal.
  pkgdist_cs_tc_cookie cs{};
  cs.tc_id = 4;
  pkgdist_ds_tc_cookie ds{};
  ds.tc_id = 100;
  pkgdist_db_append(&G_cs_tc_db, &cs);
  pkgdist_db_append(&G_ds_tc_db, &ds);

  // Types 2 and 4 both count for the control case. The series count of 0 does no harm, as it is
  // examined for data messages only.
  EXPECT_EQ(Deliver(Msg(4, 2, 2, 0, 0, 48)), "");
  EXPECT_EQ(Deliver(Msg(4, 4, 3, 0, 0, 48)), "");
  EXPECT_EQ(Deliver(Msg(4, 4, 3, 0, 0, 48, PKGDIST_ERR_BAD_MSG)), "");
  EXPECT_EQ(cs.res_ok.load(), 2u);
  EXPECT_EQ(cs.res_fail.load(), 1u);
  EXPECT_EQ(Deliver(Msg(5, 4, 2, 0, 0, 48)), "pkgdist_ctrl_send_uc_msg_hdlr: locate tc 5 cookie failed\n");

  EXPECT_EQ(Deliver(Msg(103, 5, 2, 0, 0, 48)), "");  // a transaction of case 100
  EXPECT_EQ(Deliver(Msg(100, 7, 2, 0, 0, 48)), "");
  // A nonzero status counts as a failure of case 100, reached here from 101.
  EXPECT_EQ(Deliver(Msg(101, 5, 2, 0, 0, 48, 1)), "");
  EXPECT_EQ(ds.res_ok.load(), 2u);
  EXPECT_EQ(ds.res_fail.load(), 1u);
  // The exact type does not round, so 103 finds nothing although case 100 is listed.
  EXPECT_EQ(Deliver(Msg(103, 7, 2, 0, 0, 48)), "pkgdist_ctrl_send_uc_msg_hdlr: locate tc 103 data cookie failed\n");
  EXPECT_EQ(Deliver(Msg(1203, 5, 2, 0, 0, 48)), "pkgdist_ctrl_send_uc_msg_hdlr: locate tc 1200 data cookie failed\n");
  // The two results that found no case changed neither counter: 2 passed and 1 failed remain.
  EXPECT_EQ(ds.res_ok.load() + ds.res_fail.load(), 3u);

  pkgdist_db_remove(&G_cs_tc_db, &cs);
  pkgdist_db_remove(&G_ds_tc_db, &ds);
}

// Class 3 goes to two holders and back to none before it is taken again. Each first attach sleeps
// a second in the registering code, so the three attaches here take about three seconds.
TEST(HandlerAttach, EachClassIsAttachedOnceWhileHeld) {
  g_attach.clear();
  pkgdist_reg_uc_msg_class3();
  pkgdist_reg_uc_msg_class3();  // a second holder attaches nothing
  pkgdist_reg_uc_msg_class2();
  pkgdist_unreg_uc_msg_class3();
  // So far only the attaches of 3 and 2 are recorded; the first release of class 3 still leaves
  // one holder and must not detach.
  ASSERT_EQ(g_attach.size(), 2u);
  pkgdist_unreg_uc_msg_class3();
  pkgdist_unreg_uc_msg_class2();
  pkgdist_reg_uc_msg_class3();  // held again after it was let go
  pkgdist_unreg_uc_msg_class3();
  const std::vector<std::pair<uint32_t, bool>> want = {{3, true},  {2, true}, {3, false},
                                                       {2, false}, {3, true}, {3, false}};
  ASSERT_EQ(g_attach.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(g_attach[i].msg_class, want[i].first) << i;
    EXPECT_EQ(g_attach[i].attach, want[i].second) << i;
  }
  EXPECT_EQ(G_msg_class_ref_cnt[2] + G_msg_class_ref_cnt[3], 0u);
}

TEST(HandlerAttachDeathTest, RefusedAttachIsAFailedCheck) {
  // The threadsafe style runs the test binary anew for the child process instead of continuing
  // from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        g_attach_status = PKGDIST_ERR_INVAL;
        pkgdist_reg_uc_msg_class2();
      },
      "ctrl send uc handle attach failed, status=40101278ca100bea");
}

}  // namespace
