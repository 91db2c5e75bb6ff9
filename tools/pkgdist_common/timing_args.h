// The timing options of the distribution test programs: "--sto" and "--dsto"
// of the leads, "--rto" and "--cto" of the receivers. Each sets one field of a
// timing record before the channels start. One parser and one list of names
// per record, so that every program takes the same names and refuses the same
// values.
#pragma once

#include <stdint.h>

#include <charconv>
#include <span>
#include <string>
#include <type_traits>

#include "instcomm_pkgdist_ctrl_recv.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "instcomm_pkgdist_data_recv.h"
#include "instcomm_pkgdist_data_send.h"
#include "tool_util.h"

namespace pkgdist_tool {

// A field a timing option may set: its name and where it lives in the record,
// a 64-bit or a 32-bit member.
template <class Record>
struct TimingField {
  const char *name;
  uint64_t Record::*u64 = nullptr;
  uint32_t Record::*u32 = nullptr;
};

// The control timing record (G_ctrl_sto). sock_buf_size stays out: the
// receive socket's buffer is no protocol time.
inline constexpr TimingField<pkgdist_ctrl_send_timing> kCtrlTiming[] = {
    {"select_timeout_us", &pkgdist_ctrl_send_timing::select_timeout_us},
    {"dup_rxmt_window", &pkgdist_ctrl_send_timing::dup_rxmt_window},
    {"ping_period", &pkgdist_ctrl_send_timing::ping_period},
    {"ping_period_after_send", &pkgdist_ctrl_send_timing::ping_period_after_send},
    {"timer_period", &pkgdist_ctrl_send_timing::timer_period},
    {"ack_timeout", &pkgdist_ctrl_send_timing::ack_timeout},
    {"nack_timeout", &pkgdist_ctrl_send_timing::nack_timeout},
    {"node_dead_timeout", &pkgdist_ctrl_send_timing::node_dead_timeout},
    {"max_retries", nullptr, &pkgdist_ctrl_send_timing::max_retries},
    {"max_rxmt_msgs", nullptr, &pkgdist_ctrl_send_timing::max_rxmt_msgs},
};

// The data timing record (G_data_sto).
inline constexpr TimingField<pkgdist_data_send_timing> kDataTiming[] = {
    {"req_select_usec", &pkgdist_data_send_timing::req_select_usec},
    {"req_scan_period", &pkgdist_data_send_timing::req_scan_period},
    {"single_resend_hold", &pkgdist_data_send_timing::single_resend_hold},
    {"file_info_hold", &pkgdist_data_send_timing::file_info_hold},
    {"throttle_wait", &pkgdist_data_send_timing::throttle_wait},
    {"send_done_timeout", &pkgdist_data_send_timing::send_done_timeout},
    {"file_idle_timeout", &pkgdist_data_send_timing::file_idle_timeout},
    {"min_burst_time", &pkgdist_data_send_timing::min_burst_time},
    {"max_miss_done", nullptr, &pkgdist_data_send_timing::max_miss_done},
};

// A receiver's control timing record (G_ctrl_rto); sock_buf_size stays out as
// on the lead.
inline constexpr TimingField<pkgdist_ctrl_recv_timing> kCtrlRecvTiming[] = {
    {"select_timeout_us", &pkgdist_ctrl_recv_timing::select_timeout_us},
    {"timer_period", &pkgdist_ctrl_recv_timing::timer_period},
    {"ack_timeout", &pkgdist_ctrl_recv_timing::ack_timeout},
    {"nack_timeout", &pkgdist_ctrl_recv_timing::nack_timeout},
    {"lead_timeout", &pkgdist_ctrl_recv_timing::lead_timeout},
    {"max_retries", nullptr, &pkgdist_ctrl_recv_timing::max_retries},
};

// A receiver's data timing record (G_data_rto).
inline constexpr TimingField<pkgdist_data_recv_timing> kDataRecvTiming[] = {
    {"rx_select_usec", &pkgdist_data_recv_timing::rx_select_usec},
    {"timeout_period", &pkgdist_data_recv_timing::timeout_period},
    {"file_info_timeout", &pkgdist_data_recv_timing::file_info_timeout},
    {"segment_timeout", &pkgdist_data_recv_timing::segment_timeout},
    {"not_done_timeout", &pkgdist_data_recv_timing::not_done_timeout},
    {"stat_life", &pkgdist_data_recv_timing::stat_life},
    {"max_retries", nullptr, &pkgdist_data_recv_timing::max_retries},
    {"rcvbuf_size", nullptr, &pkgdist_data_recv_timing::rcvbuf_size},
};

// Sets the field "field=value" names in `record`. Returns "" or why not: no
// '=', a name not in `fields`, or a value that is not a plain decimal number
// the field holds (no sign, no spaces, nothing after the digits).
template <class Record>
std::string SetTiming(Record &record, const std::string &arg,
                      std::type_identity_t<std::span<const TimingField<Record>>> fields) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return "wants field=value, not \"" + arg + "\"";
  const std::string name = arg.substr(0, eq), text = arg.substr(eq + 1);
  for (const TimingField<Record> &f : fields) {
    if (name != f.name) continue;
    uint64_t v = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || stop != end || (f.u32 && v > UINT32_MAX)) {
      return "bad value for " + name + ": \"" + text + "\"";
    }
    if (f.u32)
      record.*f.u32 = static_cast<uint32_t>(v);
    else
      record.*f.u64 = v;
    return "";
  }
  return "no timing field " + name;
}

// SetTiming for a command-line option: a refusal ends the program.
template <class Record>
void TimingOption(const std::string &option, Record &record, const std::string &arg,
                  std::type_identity_t<std::span<const TimingField<Record>>> fields) {
  const std::string why = SetTiming(record, arg, fields);
  if (!why.empty()) Die(option + ": " + why);
}

}  // namespace pkgdist_tool
