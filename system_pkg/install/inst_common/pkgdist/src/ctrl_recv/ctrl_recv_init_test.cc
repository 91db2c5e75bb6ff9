// Start-up of the receiver's control side up to the group join, which cannot
// succeed here (the own address is on no interface): the stored values, the
// trace-buffer failure, the simulation stretch and the join's retries.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ctrl_recv_test_util.h"
#include "platform/nodeid.h"
#include "platform/testing.hpp"

namespace pkgdist::recv::testing {
namespace {

// Runs the real init with an own address that cannot be joined on, then reads the globals to see
// how far start-up got. The fixture shortens the join's pause and puts sockets and overrides back,
// so that each test starts from closed descriptors.
constexpr uint32_t kGroup = 0xEFFF0909;    // 239.255.9.9
constexpr uint32_t kNowhere = 0xC612FFFE;  // 198.18.255.254, on no interface

class InitTest : public RecvTest {
 protected:
  void SetUp() override {
    RecvTest::SetUp();
    G_ctrl_uc_tx_socket = -1;
    saved_retry_ = g_join_retry_us;
    // At the usual one second, about a hundred retries would take over a minute and a half per
    // Init(); at 100 microseconds they take roughly ten milliseconds.
    g_join_retry_us = 100;
  }
  void TearDown() override {
    platform_test::clear_overrides();
    g_join_retry_us = saved_retry_;
    // Resetting to -1 keeps a later test from closing a descriptor number that has since been
    // reused.
    for (int *fd : {&G_ctrl_mc_rx_socket, &G_ctrl_uc_rx_socket}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    RecvTest::TearDown();
  }
  // The three ports differ, so a value stored in the wrong global shows up.
  static uint64_t Init() { return instcomm_pkgdist_ctrl_recv_init(kGroup, 25000, 25001, 25002, 5, kNowhere, nullptr); }
  uint64_t saved_retry_ = 0;
};

TEST_F(InitTest, TraceBufferFailureEndsWith1000BeforeAnySocket) {
  platform_test::krono_fail_next_open();
  EXPECT_EQ(Init(), PKGDIST_ERR_SYS);
  EXPECT_EQ(G_ctrl_tx_mc_addr, kGroup);
  EXPECT_EQ(G_ctrl_tx_mc_port, 25000);
  EXPECT_EQ(G_ctrl_rx_uc_port, 25001);
  EXPECT_EQ(G_ctrl_tx_uc_port, 25002);
  EXPECT_EQ(G_my_card_class, 5u);
  EXPECT_EQ(G_my_node_ip, kNowhere);
  EXPECT_EQ(G_ctrl_mc_rx_socket, -1);
  EXPECT_EQ(G_ctrl_uc_tx_socket, -1);
}

// Init() runs twice against one saved copy: a repeated stretch would give 100 times the old values
// instead of 10. The flag behind it lasts for the whole process, so no earlier test may have
// reached the stretch.
TEST_F(InitTest, JoinThatKeepsFailingEndsWith1000AndTheSimulationStretchIsMadeOnce) {
  platform_test::set_sim_platform(true);
  const pkgdist_ctrl_recv_timing before = G_ctrl_rto;
  EXPECT_EQ(Init(), PKGDIST_ERR_SYS);
  EXPECT_EQ(G_ctrl_recv_rx_thread_running, 0) << "CTRL_RX is not started";
  EXPECT_EQ(G_ctrl_uc_tx_socket, -1) << "nor the transmit socket opened";
  EXPECT_TRUE(platform_test::krono_contains("pkgdist_recv_err", "retry cnt 101"));
  EXPECT_EQ(Init(), PKGDIST_ERR_SYS);
  EXPECT_EQ(G_ctrl_rto.select_timeout_us, before.select_timeout_us * 10);
  EXPECT_EQ(G_ctrl_rto.timer_period, before.timer_period * 10);
  EXPECT_EQ(G_ctrl_rto.ack_timeout, before.ack_timeout * 10);
  EXPECT_EQ(G_ctrl_rto.nack_timeout, before.nack_timeout * 10);
  EXPECT_EQ(G_ctrl_rto.lead_timeout, before.lead_timeout * 10);
  EXPECT_EQ(G_ctrl_rto.max_retries, before.max_retries);
  EXPECT_EQ(G_ctrl_rto.sock_buf_size, before.sock_buf_size);
}

TEST_F(InitTest, NodeIdentityHasItsMessageForm) {
  nodeid id = {1, 2, 3};
  EXPECT_EQ(instcomm_pkgdist_ctrl_recv_set_nodeid(&id), 0u);
  EXPECT_EQ(G_my_msg_nodeid, 0x010203u);
  EXPECT_EQ(G_my_nodeid, &id);
}

}  // namespace
}  // namespace pkgdist::recv::testing
