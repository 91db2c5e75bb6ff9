// Start-up, storage locations, the transmit order and the carousel thread's
// life: what the data side does before and around the protocol.
#include <unistd.h>

#include "data_send_test_util.h"
#include "platform/testing.hpp"

namespace pkgdist::data_send::testing {
namespace {

class InitTest : public DataSendTest {};

TEST_F(InitTest, StorageLocations) {
  const std::string p127(127, 'p'), p128(128, 'p');
  EXPECT_EQ(instcomm_pkgdist_set_send_repository(p127.c_str(), 2), 0u);
  EXPECT_EQ(std::string(G_data_sw_repository[1]), p127);
  EXPECT_EQ(instcomm_pkgdist_set_send_repository(p128.c_str(), 2), PKGDIST_ERR_INVAL);
  EXPECT_EQ(std::string(G_data_sw_repository[1]), p127) << "a refused prefix changes nothing";
  for (int loc : {0, 7, -1}) EXPECT_EQ(instcomm_pkgdist_set_send_repository("/x/", loc), PKGDIST_ERR_INVAL) << loc;
  EXPECT_EQ(instcomm_pkgdist_set_send_repository("/second/", 2), 0u);
  EXPECT_EQ(std::string(G_data_sw_repository[1]), "/second/");
}

// "/a/b" + "c" is b + c beneath /a/: the prefix without a final slash joins
// the name, and nothing resolves outside the prefix's directory.
TEST_F(InitTest, PathsStayBeneathTheLocationsDirectory) {
  Write("../sibling", {1});
  Write("../siblingfile", {2});
  ASSERT_EQ(instcomm_pkgdist_set_send_repository((outside_ / "sibling").c_str(), 3), 0u);
  ResolvedPath p;
  ASSERT_EQ(ResolveBeneath(3, "file", &p), 0);
  EXPECT_EQ(std::string(p.full), (outside_ / "siblingfile").string());
  EXPECT_EQ(std::string(p.leaf), "siblingfile");
  ResolvedPath q;
  EXPECT_EQ(ResolveBeneath(1, "../x", &q), EINVAL);
  ResolvedPath r;
  EXPECT_EQ(ResolveBeneath(4, "x", &r), EINVAL) << "a location without a prefix";
  ResolvedPath s;
  EXPECT_EQ(ResolveBeneath(1, std::string(250, 'n').c_str(), &s), ENAMETOOLONG);
}

TEST_F(InitTest, SimulationFactorsAreAppliedOnceAndThePlatformBatchIsTaken) {
  G_data_sto = saved_sto_;
  g_io.start_thread = [](void *(*)(void *), void *) { return 0; };
  platform_test::set_batch_size(10);
  ASSERT_EQ(instcomm_pkgdist_data_send_init(0xEFFF0008, 0, 0), 0u);
  EXPECT_EQ(G_data_sto.burst_size, 10u);
  platform_test::set_sim_platform(true);
  ASSERT_EQ(instcomm_pkgdist_data_send_init(0xEFFF0008, 0, 0), 0u);
  ASSERT_EQ(instcomm_pkgdist_data_send_init(0xEFFF0008, 0, 0), 0u);
  platform_test::clear_overrides();
  EXPECT_EQ(G_data_sto.req_select_usec, 2500000u);
  EXPECT_EQ(G_data_sto.req_scan_period, 5000000000u);
  EXPECT_EQ(G_data_sto.send_done_timeout, 30000000000u);
  EXPECT_EQ(G_data_sto.file_idle_timeout, 100000000000u);
  EXPECT_EQ(G_data_sto.min_burst_time, 500000u);
  EXPECT_EQ(G_data_sto.burst_size, 3u);
  EXPECT_EQ(G_data_sto.single_resend_hold, 200000000u);
  EXPECT_EQ(G_data_sto.tx_queue_throttle, 500u);
  EXPECT_EQ(G_data_req_uc_port, 0);
  EXPECT_EQ(G_data_tx_mc_addr, 0xEFFF0008u);
}

// After 20 repairs one datagram of the medium queue goes out, then the rest.
TEST_F(InitTest, TheHighQueueYieldsOnceAfterTwenty) {
  Write("f", Random(30 * 1436, 1));
  SendReq(R1, "f");
  Pump();
  const uint32_t id = File("f")->file_id;
  ReqSingle(R1, id, 0, 25);
  RunCarousel();  // 20 repairs, then the carousel's turn (nothing), then 5
  SendReq(R2, "f");
  RunCarousel();
  auto got = DrainTx();
  std::string order;
  for (const Datagram &d : got) order += d.msg_id == 4 ? 'M' : (d.resend ? 'H' : 'L');
  EXPECT_EQ(order.substr(0, 26), std::string(20, 'H') + "M" + std::string(5, 'H'));
}

// The carousel thread leaves when idle and a later queueing starts a new one
// that finds its work.
TEST_F(InitTest, TheCarouselThreadComesBackForNewWork) {
  // A real carousel thread; the transmit side stays the test's.
  g_io.start_thread = [](void *(*fn)(void *), void *arg) {
    if (fn != pkgdist_data_send_file_thread) return 0;
    pthread_t t;
    const int rc = pthread_create(&t, nullptr, fn, arg);
    if (rc == 0) pthread_detach(t);
    return rc;
  };
  G_data_sto.file_idle_timeout = 20000000;  // 20 ms
  Write("f", Random(10, 1));
  SendReq(R1, "f");
  for (int i = 0; i < 200 && LoadShared(G_send_file_thread_running); ++i) usleep(10000);
  ASSERT_EQ(LoadShared(G_send_file_thread_running), 0) << "the idle thread left";
  EXPECT_EQ(pkgdist_data_queue_depth(1), 2u);  // FILE INFO goes out twice
  SendReq(R1, "g");
  for (int i = 0; i < 200 && pkgdist_data_queue_depth(1) < 3; ++i) usleep(10000);
  // "g" is missing: its FILE INFO carries the error, and goes out once.
  EXPECT_EQ(pkgdist_data_queue_depth(1), 3u) << "a new thread sent the second file's FILE INFO";
  for (int i = 0; i < 200 && LoadShared(G_send_file_thread_running); ++i) usleep(10000);
  ASSERT_EQ(LoadShared(G_send_file_thread_running), 0);
  g_io.start_thread = [](void *(*)(void *), void *) { return 0; };
}

}  // namespace
}  // namespace pkgdist::data_send::testing
