#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gauge.h"
#include "platform/krono.h"
#include "platform/nodeid.h"
#include "platform/query.h"
#include "platform/strcopy.h"
#include "platform/testing.hpp"
#include "platform/tick.h"

namespace {

TEST(Krono, RingKeepsNewestRecordsAndAcceptsNullHandle) {
  krono_hdl_t h = nullptr;
  ASSERT_EQ(krono_open_internal(&h, "ring_test", 3, 10, "./x", "0123", nullptr), 0);
  ASSERT_NE(h, nullptr);
  // An arbitrary nonzero value: tracing saves errno on entry and restores it, so the five calls
  // must leave it alone.
  errno = 77;
  // The ring holds 3 records and 5 are written, so rec 0 and rec 1 are pushed out and index 0
  // becomes rec 2.
  for (int i = 0; i < 5; ++i) krono_internal(h, 7, 5, 0, "d", "rec %d\n", i);
  EXPECT_EQ(errno, 77);
  krono_internal(nullptr, 1, 4, 0, "", "dropped\n");
  auto recs = platform_test::krono_records("ring_test");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].text, "rec 2\n");
  EXPECT_EQ(recs[2].text, "rec 4\n");
  EXPECT_EQ(recs[2].tp_id, 7u);
}

TEST(Krono, ConcurrentWritersLoseNothingWithinCapacity) {
  krono_hdl_t h = nullptr;
  // 8 threads write 1000 records each. The capacity of 100000 is far above 8000, so nothing is
  // evicted and a lower count can only mean a lost write.
  ASSERT_EQ(krono_open_internal(&h, "mt_test", 100000, 10, "./x", "0123", nullptr), 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([h, t] {
      for (int i = 0; i < 1000; ++i) krono_internal(h, 1, 6, 0, "dd", "%d %d", t, i);
    });
  }
  // Joining first makes the count final; a writer still running could add records after the
  // snapshot.
  for (auto& t : ts) t.join();
  EXPECT_EQ(platform_test::krono_records("mt_test").size(), 8000u);
}

TEST(Krono, ForcedFailures) {
  krono_hdl_t h = nullptr;
  platform_test::krono_fail_next_open();
  EXPECT_NE(krono_open_internal(&h, "fail_test", 10, 10, "./x", "0", nullptr), 0);
  // The handle is written on success only, so a failed open leaves the caller's null in place.
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(krono_open_internal(&h, "fail_test", 10, 10, "./x", "0", nullptr), 0);
  platform_test::krono_fail_next_enable();
  EXPECT_NE(krono_enable_configuration(h, nullptr), 0);
  EXPECT_EQ(krono_enable_configuration(h, nullptr), 0);
}

TEST(Gauge, CellsReadableByRowNameAndFailureLeavesHandle) {
  // The names are padded with spaces, which registration strips, so the lookups below can use the
  // bare names.
  const gauge_row rows[] = {{"FIRST ROW      ", 0}, {"SECOND ROW     ", 0}};
  const uint32_t options[2] = {2, 0};
  uint32_t* cells = nullptr;
  platform_test::gauge_fail_next_register();
  EXPECT_NE(gauge_register("G", "T_Counters", "prog", 0, options, rows, 2, &cells), 0);
  EXPECT_EQ(cells, nullptr);
  ASSERT_EQ(gauge_register("G", "T_Counters", "prog", 0, options, rows, 2, &cells), 0);
  ASSERT_NE(cells, nullptr);
  // Kind 0 falls to the default of five words per row, so index 5 is the first word of row 1, the
  // one read when no word index is passed.
  cells[5] = 42;  // row 1 starts 20 bytes in
  EXPECT_EQ(platform_test::gauge_cell("G", "T_Counters", "SECOND ROW"), 42u);
  EXPECT_EQ(platform_test::gauge_cell("G", "T_Counters", "FIRST ROW"), 0u);
  EXPECT_FALSE(platform_test::gauge_cell("G", "T_Counters", "NO ROW").has_value());

  uint32_t* hist = nullptr;
  ASSERT_EQ(gauge_register("G", "T_Histograms", "prog", 31, options, rows, 2, &hist), 0);
  // This table has the same group but another name, so it owns a separate block. Its rows are
  // eight words long, which makes index 15 the last bucket of row 1.
  hist[8 + 7] = 3;  // row 1, bucket 7
  EXPECT_EQ(platform_test::gauge_cell("G", "T_Histograms", "SECOND ROW", 7), 3u);
}

TEST(StrCopy, AnnexKCopyFailsWhenSourceDoesNotFit) {
  struct Case {
    const char* src;
    size_t size;
    bool ok;
    const char* want;
  } cases[] = {
      {"abc", 4, true, "abc"},
      {"abcd", 4, false, ""},
      {"", 1, true, ""},
      {"abcdefgh", 4, false, ""},
  };
  for (const auto& c : cases) {
    char buf[16];
    // Filling the buffer with a nonzero byte makes the string comparison depend on a terminator
    // that strncpy_s itself wrote.
    memset(buf, 'x', sizeof buf);
    // The size is passed as the count too. "abc" needs 4 bytes with its terminator and fits in 4;
    // "abcd" needs 5, so it is refused and the buffer becomes an empty string.
    const errno_t rc = strncpy_s(buf, c.size, c.src, c.size);
    EXPECT_EQ(rc == 0, c.ok) << c.src;
    EXPECT_STREQ(buf, c.want) << c.src;
  }
}

TEST(StrCopy, TessarinCopiesTruncateAndTerminate) {
  char buf[8];
  // Room for 8 bytes leaves 7 characters and the terminator.
  tessarin_sstrncpy(buf, "unknown-node", sizeof buf);
  EXPECT_STREQ(buf, "unknown");
  char path[16] = "/r1_";
  // room is what is left, not the total size
  tessarin_sstrncat(path, "abcdefghijklmnop", sizeof path - strlen(path));
  EXPECT_STREQ(path, "/r1_abcdefghijk");
  EXPECT_EQ(strlen(path), 15u);
}

TEST(Query, ACardOfABedWithSpreadReceiveWorkAnswersItsBatchSize) {
  platform_test::clear_overrides();
  unsetenv("PLATFORM_PKGDIST_BATCH_SIZE");
  struct Case {
    const char* spread;     // NETBED_SPREAD, nullptr: unset
    const char* explicit_;  // PLATFORM_PKGDIST_BATCH_SIZE, nullptr: unset
    uint32_t want;
  } cases[] = {
      {nullptr, nullptr, 30},                                        // not on such a bed: nothing written
      {"0", nullptr, 30},     {"1", nullptr, 250}, {"1", "30", 30},  // a setting of its own wins
      {"1", "64", 64},
  };
  // Each row sets or unsets both variables, so nothing carries over from the row before.
  for (const Case& c : cases) {
    if (c.spread != nullptr) {
      setenv("NETBED_SPREAD", c.spread, 1);
    } else {
      unsetenv("NETBED_SPREAD");
    }
    if (c.explicit_ != nullptr) {
      setenv("PLATFORM_PKGDIST_BATCH_SIZE", c.explicit_, 1);
    } else {
      unsetenv("PLATFORM_PKGDIST_BATCH_SIZE");
    }
    // Stands for the caller's own default, which has to survive when no setting applies.
    uint32_t batch = 30;
    platform_get_pkgdist_batch_size(&batch);
    EXPECT_EQ(batch, c.want) << (c.spread ? c.spread : "-") << " " << (c.explicit_ ? c.explicit_ : "-");
  }
  unsetenv("NETBED_SPREAD");
  unsetenv("PLATFORM_PKGDIST_BATCH_SIZE");
}

TEST(Query, BatchSizeSimAndChvrfFromSettings) {
  platform_test::clear_overrides();
  uint32_t batch = 30;
  unsetenv("PLATFORM_PKGDIST_BATCH_SIZE");
  platform_get_pkgdist_batch_size(&batch);
  EXPECT_EQ(batch, 30u);  // nothing written without a setting
  setenv("PLATFORM_PKGDIST_BATCH_SIZE", "64", 1);
  platform_get_pkgdist_batch_size(&batch);
  EXPECT_EQ(batch, 64u);
  setenv("PLATFORM_PKGDIST_BATCH_SIZE", "junk", 1);
  // Puts the default back, since the previous call left 64 here and an ignored setting writes
  // nothing.
  batch = 30;
  platform_get_pkgdist_batch_size(&batch);
  EXPECT_EQ(batch, 30u);
  // The override is looked at before the environment, where the unusable text is still set.
  platform_test::set_batch_size(90);
  platform_get_pkgdist_batch_size(&batch);
  EXPECT_EQ(batch, 90u);
  unsetenv("PLATFORM_PKGDIST_BATCH_SIZE");

  setenv("PLATFORM_SIM", "1", 1);
  EXPECT_NE(platform_is_sim_platform(), 0);
  // An override of false is still an override and beats PLATFORM_SIM=1.
  platform_test::set_sim_platform(false);
  EXPECT_EQ(platform_is_sim_platform(), 0);
  unsetenv("PLATFORM_SIM");

  EXPECT_STREQ(platform_get_chvrf_cmd(0), "");
  platform_test::set_chvrf_cmd("ip netns exec card1");
  EXPECT_STREQ(platform_get_chvrf_cmd(0), "ip netns exec card1");
  platform_test::clear_overrides();

  char* pd = nullptr;
  ASSERT_EQ(inst_pd_set_local_install_pd_path(&pd, 2), 0);
  EXPECT_STREQ(pd, "/install/pd");
  // The path is a heap copy that belongs to the caller.
  free(pd);
}

TEST(NodeId, FieldsAndPrintableName) {
  nodeid* id = nullptr;
  ASSERT_EQ(nodeid_create(0, 3, 1, &id), 0);
  EXPECT_EQ(id->slot, 3u);
  char name[32];
  ASSERT_EQ(nodeid_to_str_external(id, name, sizeof name), 0);
  EXPECT_STREQ(name, "0/3/CPU1");
  EXPECT_EQ(nodeid_destroy(id), 0);
}

TEST(NodeId, FromARecord) {
  const nodeid rec{2, 7, 1};
  nodeid* id = nullptr;
  ASSERT_EQ(nodeid_create0(&rec, &id), 0);
  // The result must be a new allocation, because nodeid_destroy frees it while rec lives on the
  // stack.
  EXPECT_NE(id, &rec);
  EXPECT_EQ(id->rack, 2u);
  EXPECT_EQ(id->slot, 7u);
  EXPECT_EQ(id->cpu, 1u);
  EXPECT_EQ(nodeid_destroy(id), 0);
  ASSERT_EQ(nodeid_create0(nullptr, &id), 0);
  EXPECT_EQ(id->rack + id->slot + id->cpu, 0u);
  EXPECT_EQ(nodeid_destroy(id), 0);
  EXPECT_NE(nodeid_create0(&rec, nullptr), 0);
}

TEST(Tick, Monotonic) {
  const uint64_t a = tick_get_stamp_fast();
  // Two quick reads may return the same stamp, so equality has to pass.
  const uint64_t b = tick_get_stamp_fast();
  EXPECT_LE(a, b);
}

}  // namespace
