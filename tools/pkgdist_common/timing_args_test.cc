// The timing options of the leads and the receivers: every name sets its own
// field and no other, and names, numbers and forms the record cannot take are
// refused with a reason.
#include "timing_args.h"

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed.h"

const char pkgdist_tool::kToolName[] = "pkgdist_timing_args_test";

namespace {

using pkgdist_tool::kCtrlRecvTiming;
using pkgdist_tool::kCtrlTiming;
using pkgdist_tool::kDataRecvTiming;
using pkgdist_tool::kDataTiming;
using pkgdist_tool::SetTiming;
using pkgdist_tool::TimingField;

// Each name in the list, set to a value of its own, changes that member alone.
template <class Record>
void EveryNameSetsItsOwnField(std::span<const TimingField<Record>> fields) {
  uint32_t n = 0;
  for (const TimingField<Record> &f : fields) {
    Record r{}, expect{};
    const uint32_t v = 1000 + ++n;
    if (f.u32)
      expect.*f.u32 = v;
    else
      expect.*f.u64 = v;
    EXPECT_EQ(SetTiming(r, std::string(f.name) + "=" + std::to_string(v), fields), "") << f.name;
    EXPECT_EQ(memcmp(&r, &expect, sizeof r), 0) << f.name;
  }
}

TEST(TimingArgs, EveryNameSetsItsOwnField) {
  EveryNameSetsItsOwnField<pkgdist_ctrl_send_timing>(kCtrlTiming);
  EveryNameSetsItsOwnField<pkgdist_data_send_timing>(kDataTiming);
  EveryNameSetsItsOwnField<pkgdist_ctrl_recv_timing>(kCtrlRecvTiming);
  EveryNameSetsItsOwnField<pkgdist_data_recv_timing>(kDataRecvTiming);
}

struct ProgramCase {
  const char *tool;
  std::string option, arg, line;
};

// Runs each case's program with the one option and expects its first line and
// the exit of a usage error.
void RunEach(const std::vector<ProgramCase> &cases) {
  for (const ProgramCase &c : cases) {
    auto p = testbed::StartLocal({c.tool, c.option, c.arg}, testbed::StartOptions().MergeStderr());
    EXPECT_EQ(p->ReadLine(std::chrono::seconds(30)).value_or("(no line)"), c.line)
        << c.tool << " " << c.option << " " << c.arg;
    EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 2) << c.tool << " " << c.option << " " << c.arg;
  }
}

// The lead programs themselves: each takes every name of the lists it uses
// (the data lead once refused dup_rxmt_window, max_retries and max_rxmt_msgs)
// and ends with the parser's reason on a bad one, before it needs an address.
TEST(TimingArgs, EachLeadTakesItsLists) {
  std::vector<ProgramCase> cases;
  for (const auto &f : kCtrlTiming) {
    cases.push_back({PKGDIST_LEAD_PATH, "--sto", f.name + std::string("=1"), "pkgdist_lead: --addr is required"});
    cases.push_back(
        {PKGDIST_DATA_LEAD_PATH, "--sto", f.name + std::string("=1"), "pkgdist_data_lead: --addr is required"});
  }
  for (const auto &f : kDataTiming) {
    cases.push_back(
        {PKGDIST_DATA_LEAD_PATH, "--dsto", f.name + std::string("=1"), "pkgdist_data_lead: --addr is required"});
  }
  cases.push_back({PKGDIST_LEAD_PATH, "--sto", "bogus=1", "pkgdist_lead: --sto: no timing field bogus"});
  cases.push_back({PKGDIST_LEAD_PATH, "--dsto", "throttle_wait=1", "pkgdist_lead: unknown argument --dsto"});
  cases.push_back({PKGDIST_DATA_LEAD_PATH, "--sto", "ack_timeout=abc",
                   "pkgdist_data_lead: --sto: bad value for ack_timeout: \"abc\""});
  cases.push_back(
      {PKGDIST_DATA_LEAD_PATH, "--dsto", "ack_timeout=1", "pkgdist_data_lead: --dsto: no timing field ack_timeout"});
  RunEach(cases);
}

// The receivers take every name of their lists and refuse the rest with the
// parser's reason: a number that is none (which once ended pkgdist_recv with
// an uncaught exception), one the field cannot hold (once cut down), a
// hexadecimal one (once taken by pkgdist_data_recv_host), and a name of the
// other record.
TEST(TimingArgs, EachReceiverTakesItsLists) {
  const std::string recv_needs = "pkgdist_recv: --addr and --card-class are required";
  std::vector<ProgramCase> cases;
  for (const auto &f : kCtrlRecvTiming)
    cases.push_back({PKGDIST_RECV_PATH, "--rto", f.name + std::string("=1"), recv_needs});
  cases.insert(
      cases.end(),
      {
          {PKGDIST_RECV_PATH, "--rto", "ack_timeout=abc", "pkgdist_recv: --rto: bad value for ack_timeout: \"abc\""},
          {PKGDIST_RECV_PATH, "--rto", "max_retries=4294967296",
           "pkgdist_recv: --rto: bad value for max_retries: \"4294967296\""},
          {PKGDIST_RECV_PATH, "--rto", "rx_select_usec=1", "pkgdist_recv: --rto: no timing field rx_select_usec"},
          {PKGDIST_RECV_PATH, "--rto", "sock_buf_size=1", "pkgdist_recv: --rto: no timing field sock_buf_size"},
          {PKGDIST_RECV_PATH, "--rto", "lead_timeout", "pkgdist_recv: --rto: wants field=value, not \"lead_timeout\""},
          {PKGDIST_RECV_PATH, "--cto", "ack_timeout=1", "pkgdist_recv: unknown argument --cto"},
      });
#ifdef RECV_HOST_PATH
  const std::string host_needs = "pkgdist_data_recv_host: --addr is required";
  for (const auto &f : kDataRecvTiming)
    cases.push_back({RECV_HOST_PATH, "--rto", f.name + std::string("=1"), host_needs});
  for (const auto &f : kCtrlRecvTiming)
    cases.push_back({RECV_HOST_PATH, "--cto", f.name + std::string("=1"), host_needs});
  cases.insert(
      cases.end(),
      {
          {RECV_HOST_PATH, "--rto", "stat_life=0x10",
           "pkgdist_data_recv_host: --rto: bad value for stat_life: \"0x10\""},
          {RECV_HOST_PATH, "--rto", "rcvbuf_size=4294967296",
           "pkgdist_data_recv_host: --rto: bad value for rcvbuf_size: \"4294967296\""},
          {RECV_HOST_PATH, "--cto", "nack_timeout=x",
           "pkgdist_data_recv_host: --cto: bad value for nack_timeout: \"x\""},
          {RECV_HOST_PATH, "--rto", "ack_timeout=1", "pkgdist_data_recv_host: --rto: no timing field ack_timeout"},
          {RECV_HOST_PATH, "--cto", "stat_life=1", "pkgdist_data_recv_host: --cto: no timing field stat_life"},
      });
#endif
  RunEach(cases);
}

TEST(TimingArgs, ValuesAndFormsTheRecordCannotTake) {
  struct Case {
    const char *arg;
    const char *why;  // "" when taken
    uint64_t value;   // of the field named, when taken
  };
  const Case cases[] = {
      {"ack_timeout=0", "", 0},
      {"ack_timeout=18446744073709551615", "", UINT64_MAX},
      {"ack_timeout=010", "", 10},  // decimal, not octal
      {"max_retries=4294967295", "", UINT32_MAX},
      {"ack_timeout=18446744073709551616", "bad value for ack_timeout: \"18446744073709551616\"", 0},
      {"max_retries=4294967296", "bad value for max_retries: \"4294967296\"", 0},
      {"ack_timeout=", "bad value for ack_timeout: \"\"", 0},
      {"ack_timeout=-1", "bad value for ack_timeout: \"-1\"", 0},
      {"ack_timeout=+1", "bad value for ack_timeout: \"+1\"", 0},
      {"ack_timeout= 1", "bad value for ack_timeout: \" 1\"", 0},
      {"ack_timeout=12ms", "bad value for ack_timeout: \"12ms\"", 0},
      {"ack_timeout=0x10", "bad value for ack_timeout: \"0x10\"", 0},
      {"ack_timeout=1.5", "bad value for ack_timeout: \"1.5\"", 0},
      {"ack_timeout=1=2", "bad value for ack_timeout: \"1=2\"", 0},
      {"ack_timeout", "wants field=value, not \"ack_timeout\"", 0},
      {"", "wants field=value, not \"\"", 0},
      {"=5", "no timing field ", 0},
      {"ACK_TIMEOUT=5", "no timing field ACK_TIMEOUT", 0},
      {"sock_buf_size=5", "no timing field sock_buf_size", 0},
      {"req_select_usec=5", "no timing field req_select_usec", 0},  // a data field
  };
  for (const Case &c : cases) {
    pkgdist_ctrl_send_timing r{}, untouched{};
    EXPECT_EQ(SetTiming<pkgdist_ctrl_send_timing>(r, c.arg, kCtrlTiming), c.why) << c.arg;
    if (*c.why) {
      EXPECT_EQ(memcmp(&r, &untouched, sizeof r), 0) << c.arg;
    } else {
      EXPECT_EQ(strncmp(c.arg, "max_retries", 11) == 0 ? r.max_retries : r.ack_timeout, c.value) << c.arg;
    }
  }
  pkgdist_data_send_timing d{};
  EXPECT_EQ(SetTiming<pkgdist_data_send_timing>(d, "ack_timeout=5", kDataTiming), "no timing field ack_timeout");
  EXPECT_EQ(SetTiming<pkgdist_data_send_timing>(d, "max_miss_done=4294967296", kDataTiming),
            "bad value for max_miss_done: \"4294967296\"");
}

}  // namespace
