// Repair requests asked for again as soon as their answers are seen to have
// gone by, with the clock moved by hand and the requests read off the wire.
#include <utility>

#include "data_recv_test_util.h"

namespace pkgdist::data_recv::testing {
namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;  // (segment, count) per REQ_SINGLE

class RepairTest : public DataRecvTest {
 protected:
  void SetUp() override {
    saved_ = G_data_rto;
    DataRecvTest::SetUp();
    content_ = Content(kCount * 1436);
    Control(FileCtrl(PKGDIST_FILE_SEND, 5, {"f"}));
    Deliver(FileInfo(10, "f", static_cast<uint32_t>(content_.size()), 1));
  }
  void TearDown() override {
    DataRecvTest::TearDown();
    G_data_rto = saved_;
  }
  void Seg(uint32_t k, bool resend = false) { Deliver(Segment(10, k, content_.substr(k * 1436, 1436), resend)); }
  void Repair(uint32_t k) { Seg(k, true); }
  Runs Asked() {
    Runs out;
    for (const Sent &s : TakeSent(data::kReqSingle)) {
      EXPECT_EQ(s.file_id, 10u);
      out.emplace_back(s.segment, s.count);
    }
    return out;
  }

  static constexpr uint32_t kCount = 20;
  std::string content_;
  pkgdist_data_recv_timing saved_;
};

TEST_F(RepairTest, ARepairWhoseAnswerWentByIsAskedForAgainAtOnceAndBounded) {
  G_data_rto.max_retries = 2;
  for (uint32_t k : {0u, 1u, 5u, 6u, 9u}) Seg(k);
  EXPECT_EQ(Asked(), (Runs{{2, 3}, {7, 2}}));

  // Answers come in the order asked: 4 coming means 3 went by.
  Repair(2);
  EXPECT_EQ(Asked(), Runs{});
  Repair(4);
  EXPECT_EQ(Asked(), (Runs{{3, 1}}));
  // Within the next request alike, once per answer seen to go by.
  Repair(8);
  EXPECT_EQ(Asked(), (Runs{{7, 1}}));
  Repair(8);  // a copy another receiver asked for: nothing new learnt
  EXPECT_EQ(Asked(), Runs{});
  // A repair this receiver never asked for says nothing about its requests.
  Repair(15);
  EXPECT_EQ(Asked(), Runs{});

  // 7 may be the answer to its first request, sent before 3 was asked for
  // again: 3 is not judged by it.
  Repair(7);
  EXPECT_EQ(Asked(), Runs{});
  Seg(16);  // 10 to 14 lost
  EXPECT_EQ(Asked(), (Runs{{10, 5}}));
  Repair(10);  // 3's second answer went by
  EXPECT_EQ(Asked(), (Runs{{3, 1}}));
  Seg(19);  // 17 and 18 lost
  EXPECT_EQ(Asked(), (Runs{{17, 2}}));
  // 11 to 14 went by; 3, asked for early max_retries times, is left to the
  // time-out.
  Repair(17);
  EXPECT_EQ(Asked(), (Runs{{11, 4}}));
  Advance(G_data_rto.segment_timeout);
  (void)pkgdist_data_recv_timeout();
  EXPECT_EQ(Asked(), (Runs{{3, 1}, {11, 4}, {18, 1}}));
  EXPECT_EQ(Counter("DRT_Counters", "FILE MISSSEG TO"), 1u);

  for (uint32_t k : {3u, 11u, 12u, 13u, 14u, 18u}) Repair(k);
  EXPECT_EQ(Asked(), Runs{});
  EXPECT_EQ(ReadFile(Loc1("f")), content_);
}

TEST_F(RepairTest, ABurstOfCallsToReportAsksOnce) {
  for (uint32_t k = 0; k < kCount; ++k) {
    if (k != 3 && k != 4) Seg(k);
  }
  EXPECT_EQ(Asked(), (Runs{{3, 2}}));
  // Calls to report that waited in the queue come together: the runs are
  // asked for again once, not once per call.
  Advance(G_data_rto.segment_timeout / 2);
  for (int i = 0; i < 5; ++i) Deliver(MissDone(10, "f", 1));
  EXPECT_EQ(Asked(), (Runs{{3, 2}}));
  // While repairs come the answer is on its way.
  Repair(3);
  Deliver(MissDone(10, "f", 1));
  EXPECT_EQ(Asked(), Runs{});
  // Once they stop, what is still missing is asked for at the next call.
  Advance(G_data_rto.segment_timeout / 2);
  Deliver(MissDone(10, "f", 1));
  EXPECT_EQ(Asked(), (Runs{{4, 1}}));
  Repair(4);
  EXPECT_EQ(ReadFile(Loc1("f")), content_);
}

TEST_F(RepairTest, RequestsOfTheTimeOutAreFollowedAlike) {
  for (uint32_t k : {0u, 3u}) Seg(k);
  EXPECT_EQ(Asked(), (Runs{{1, 2}}));
  // Nothing comes; the time-out asks for both again, in place of the first
  // request.
  Advance(G_data_rto.segment_timeout);
  (void)pkgdist_data_recv_timeout();
  EXPECT_EQ(Asked(), (Runs{{1, 2}}));
  Seg(6);  // 4 and 5 lost
  EXPECT_EQ(Asked(), (Runs{{4, 2}}));
  Repair(2);  // 1 went by
  EXPECT_EQ(Asked(), (Runs{{1, 1}}));
  Repair(5);  // 4 went by; 1 was asked for after it
  EXPECT_EQ(Asked(), (Runs{{4, 1}}));
  Repair(1);
  Repair(4);
  EXPECT_EQ(Asked(), Runs{});
}

TEST_F(RepairTest, ARunAcrossTheEndOfTheFileIsFollowedThroughTheWrap) {
  for (uint32_t k : {15u, 16u, 2u}) Seg(k);  // 17 to 1 lost, asked for in one run
  EXPECT_EQ(Asked(), (Runs{{17, 5}}));
  Repair(17);
  Repair(0);  // 18 and 19 went by
  EXPECT_EQ(Asked(), (Runs{{18, 2}}));
  Repair(1);
  Repair(19);  // 18 went by again
  EXPECT_EQ(Asked(), (Runs{{18, 1}}));
}

// The last answers, or the last segments of the cycle, lost: no later datagram
// shows it, so a group gone quiet is asked again well before segment_timeout.
TEST_F(RepairTest, AQuietGroupIsAskedForTheLastMissingSegmentsSoonAndBoundedly) {
  G_data_rto.max_retries = 2;
  for (uint32_t k = 0; k < 19; ++k) {
    if (k != 7) Seg(k);
  }
  EXPECT_EQ(Asked(), (Runs{{7, 1}}));  // 19, the last, lost unseen
  Advance(AnswerDue() - 1);
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), Runs{}) << "the answer may still come";
  Advance(1);
  Repair(0);  // a repair for another receiver: the group is not quiet yet
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), Runs{});
  Advance(GroupQuiet());
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), (Runs{{7, 1}, {19, 1}}));
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), Runs{}) << "asking starts the wait again";
  Advance(AnswerDue());
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), (Runs{{7, 1}, {19, 1}}));
  Advance(QuietWait());
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), Runs{}) << "max_retries times without progress";

  // None of it counted as a retry: the segment time-out asks again and counts
  // no file time-out.
  Advance(G_data_rto.segment_timeout);
  (void)pkgdist_data_recv_timeout();
  EXPECT_EQ(Counter("DRT_Counters", "FILE TIMEOUT"), 0u);
  EXPECT_EQ(Asked(), (Runs{{7, 1}, {19, 1}}));
  Repair(7);  // progress: quiet asks again
  Asked();
  Advance(AnswerDue());
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), (Runs{{19, 1}}));
  Repair(19);
  EXPECT_EQ(ReadFile(Loc1("f")), content_);
}

TEST_F(RepairTest, TheFirstPassHoldsTheQuietAskBackAndACarouselComingRoundAgainDoesNot) {
  for (uint32_t k : {0u, 1u, 2u, 4u}) Seg(k);
  EXPECT_EQ(Asked(), (Runs{{3, 1}}));
  // The cycle goes on slowly: each new segment shows it is still passing.
  for (uint32_t k = 5; k < 12; ++k) {
    Advance(QuietWait() / 2);
    Seg(k);
    pkgdist_data_recv_quiet_check();
  }
  EXPECT_EQ(Asked(), Runs{});
  // Round again (another receiver joined late): its segments are not answers.
  for (uint32_t k : {12u, 13u}) Seg(k);
  for (uint32_t k : {0u, 1u, 2u}) {
    Advance(QuietWait() / 2);
    Seg(k);
  }
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), (Runs{{3, 1}, {14, 6}}));
}

// The last segments of the cycle lost: the repairs other receivers asked for,
// going by with no carousel segment among them, show that the cycle has
// ended, and they are asked for then, without the quiet wait.
TEST_F(RepairTest, TheLostEndOfTheCycleIsAskedForOnceRepairsShowTheCarouselHasEnded) {
  for (uint32_t k = 0; k < 17; ++k) {
    if (k != 7) Seg(k);
  }
  EXPECT_EQ(Asked(), (Runs{{7, 1}}));
  for (int i = 0; i < 150; ++i) Repair(0);
  EXPECT_EQ(Asked(), Runs{}) << "no time has passed: the carousel may only be slow";
  Seg(17);  // the carousel still runs: the count starts over
  Advance(CarouselGoneTime());
  for (uint32_t i = 0; i + 1 < kCarouselGoneRepairs; ++i) Repair(0);
  EXPECT_EQ(Asked(), Runs{}) << "a running carousel shows a segment among that many repairs";
  Repair(0);
  EXPECT_EQ(Asked(), (Runs{{18, 2}}));
  for (int i = 0; i < 300; ++i) Repair(1);
  EXPECT_EQ(Asked(), Runs{}) << "asked once";
  pkgdist_data_recv_quiet_check();
  EXPECT_EQ(Asked(), Runs{}) << "the quiet wait starts again from the request";
  for (uint32_t k : {7u, 18u, 19u}) Repair(k);
  EXPECT_EQ(ReadFile(Loc1("f")), content_);
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
