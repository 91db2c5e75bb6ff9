// The context framework started without an event loop: no time-outs.
#include <cerrno>

#include "gtest/gtest.h"
#include "instcm.h"
#include "platform/testing.hpp"

namespace {

bool Wait(void*) { return true; }

TEST(InstcmWithoutLoop, TimeOutsAreRefusedEverythingElseWorks) {
  // Before start-up every operation refuses.
  static instcm_tmpl tmpl{};
  EXPECT_EQ(instcm_tmpl_init(&tmpl, 1, "t", sizeof(instcm_cxt), 0), EINVAL);
  EXPECT_EQ(instcm_cxt_calloc(&tmpl, "c"), nullptr);
  EXPECT_FALSE(instcm_cxt_valid(&tmpl));

  // Started through instcm_init rather than instcm_init2, so neither a loop nor a timer tree is
  // set.
  ASSERT_EQ(instcm_init(nullptr), 0u);
  EXPECT_EQ(instcm_gl.loop, nullptr);
  EXPECT_EQ(instcm_gl.tree, nullptr);
  ASSERT_EQ(instcm_tmpl_init(&tmpl, 1, "t", sizeof(instcm_cxt), 0), 0);
  static instcm_evt evt{};
  ASSERT_EQ(instcm_evt_init(&evt, "e"), 0);
  EXPECT_EQ(instcm_evt_init(&evt, "e"), EINVAL);
  void* c = instcm_cxt_calloc(&tmpl, "c");
  ASSERT_NE(c, nullptr);
  // A time-out of 5 needs the loop, so the call is refused before the context is put on the event;
  // the same call with 0 below queues it.
  EXPECT_EQ(instcm_evt_enqueue2(&evt, c, Wait, 5), EINVAL);
  EXPECT_TRUE(platform_test::krono_contains("instcomm_cm", "EVM is NULL, cannot use timeout"));
  EXPECT_EQ(static_cast<instcm_cxt*>(c)->evt, nullptr);
  EXPECT_EQ(instcm_evt_enqueue2(&evt, c, Wait, 0), 0);
  EXPECT_EQ(static_cast<instcm_cxt*>(c)->evt, &evt);
  EXPECT_EQ(instcm_evt_enqueue(&evt, c, nullptr), EINVAL);
  instcm_print_all(nullptr);
  // Events are numbered from 1 in list order, and the count of 1 is the context queued above.
  EXPECT_TRUE(platform_test::krono_contains("instcomm_cm", "Event: 1: desc=e, cxt_count=1"));
  instcm_cxt_free(c);
  EXPECT_FALSE(instcm_cxt_valid(c));
  // Freeing a waiting context also takes it off its event's list.
  EXPECT_EQ(tl_queue_size_inline(&evt.cxt_list), 0u);
  instcm_cxt_free(nullptr);
  EXPECT_TRUE(
      platform_test::krono_contains("instcomm_cm", "Unexpected NULL pointer found in function instcm_cxt_free"));
}

}  // namespace
