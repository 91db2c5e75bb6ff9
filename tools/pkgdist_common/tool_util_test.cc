// The command line the distribution test programs share: the endpoint options
// take bed addresses and whole ports or end the program with a reason, and the
// command loop hands each line's word to its program and answers the rest.
#include "tool_util.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

const char pkgdist_tool::kToolName[] = "pkgdist_tool_util_test";

namespace {

using pkgdist_tool::Args;
using pkgdist_tool::CtrlEndpoints;
using pkgdist_tool::DataEndpoints;
using pkgdist_tool::Ip;

// Parses `words` as a program taking both channels' endpoints and a number
// "--n" does, and describes what it took.
std::string Parse(const std::vector<std::string> &words) {
  std::vector<std::string> store = {"prog"};
  store.insert(store.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (std::string &w : store) argv.push_back(w.data());
  CtrlEndpoints ctrl;
  DataEndpoints data;
  uint32_t n = 0;
  for (Args args(static_cast<int>(argv.size()), argv.data()); args.Next();) {
    if (ctrl.Take(args) || data.Take(args)) continue;
    if (args.Flag() == "--n")
      n = args.U32();
    else
      args.Unknown();
  }
  return "addr=" + Ip(ctrl.addr) + " group=" + Ip(ctrl.group) + " ports=" + std::to_string(ctrl.port) + "," +
         std::to_string(ctrl.lead_port) + "," + std::to_string(ctrl.recv_port) + " data=" + Ip(data.group) +
         " ports=" + std::to_string(data.port) + "," + std::to_string(data.req_port) + " n=" + std::to_string(n);
}

// `text` as an extended regular expression that matches it alone.
std::string Literal(const std::string &text) {
  std::string re;
  for (char ch : text) {
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) re += '\\';
    re += ch;
  }
  return re;
}

const std::string kDefaults =
    "addr=0.0.0.0 group=239.255.0.7 ports=5005,5006,5007 data=239.255.0.8 ports=5008,5009 n=0";

TEST(ToolArgsDeathTest, EndpointsTakeBedAddressesAndWholePorts) {
  struct Case {
    std::vector<std::string> words;
    std::string took;  // what was taken, or "" when the program ends
    std::string why;   // the line it ends with
  };
  const Case cases[] = {
      {{}, kDefaults, ""},
      {{"--addr", "198.18.0.4", "--group", "239.255.8.1", "--port", "25000", "--lead-port", "25001", "--recv-port",
        "25002", "--data-group", "239.255.9.1", "--data-port", "25003", "--req-port", "25004"},
       "addr=198.18.0.4 group=239.255.8.1 ports=25000,25001,25002 data=239.255.9.1 ports=25003,25004 n=0",
       ""},
      {{"--data-port", "1", "--data-port", "2"},
       "addr=0.0.0.0 group=239.255.0.7 ports=5005,5006,5007 data=239.255.0.8 ports=2,5009 n=0",
       ""},
      {{"--data-port", "0", "--req-port", "65535", "--n", "4294967295"},
       "addr=0.0.0.0 group=239.255.0.7 ports=5005,5006,5007 data=239.255.0.8 ports=0,65535 n=4294967295",
       ""},
      {{"--data-group", "198.19.255.255"},
       "addr=0.0.0.0 group=239.255.0.7 ports=5005,5006,5007 data=198.19.255.255 ports=5008,5009 n=0",
       ""},
      // Ports out of range or not a plain number, which a cast would once have
      // turned into another port.
      {{"--data-port", "65536"}, "", "bad value for --data-port: \"65536\""},
      {{"--req-port", "4294967297"}, "", "bad value for --req-port: \"4294967297\""},
      {{"--req-port", "18446744073709551616"}, "", "bad value for --req-port: \"18446744073709551616\""},
      {{"--data-port", "-1"}, "", "bad value for --data-port: \"-1\""},
      {{"--data-port", "+5"}, "", "bad value for --data-port: \"+5\""},
      {{"--data-port", " 5"}, "", "bad value for --data-port: \" 5\""},
      {{"--data-port", "5x"}, "", "bad value for --data-port: \"5x\""},
      {{"--data-port", "0x10"}, "", "bad value for --data-port: \"0x10\""},
      {{"--data-port", ""}, "", "bad value for --data-port: \"\""},
      {{"--data-port", "abc"}, "", "bad value for --data-port: \"abc\""},
      {{"--lead-port", "99999"}, "", "bad value for --lead-port: \"99999\""},
      {{"--n", "4294967296"}, "", "bad value for --n: \"4294967296\""},
      // Addresses off the bed or not addresses.
      {{"--data-group", "10.0.0.1"}, "", "address off the bed: 10.0.0.1"},
      {{"--data-group", "239.254.0.1"}, "", "address off the bed: 239.254.0.1"},
      {{"--data-group", "239.255.0.300"}, "", "bad address 239.255.0.300"},
      // Missing values, and words neither parser takes.
      {{"--data-group"}, "", "--data-group wants a value"},
      {{"--req-port", "5009", "--data-port"}, "", "--data-port wants a value"},
      {{"--req-port"}, "", "--req-port wants a value"},
      {{"--data-port", "25003", "--data"}, "", "unknown argument --data"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case &c : cases) {
    std::string words;
    for (const std::string &w : c.words) words += " [" + w + "]";
    if (c.why.empty()) {
      EXPECT_EQ(Parse(c.words), c.took) << words;
    } else {
      EXPECT_EXIT(Parse(c.words), testing::ExitedWithCode(2), Literal("pkgdist_tool_util_test: " + c.why + "\n"))
          << words;
    }
  }
}

TEST(ToolServe, EachLineGoesToItsCommandUntilQuit) {
  struct Case {
    const char *input;
    std::vector<std::string> ran;  // "word|rest" of each command run
    std::string out;
  };
  const Case cases[] = {
      {"", {}, "BYE\n"},
      {"a 1 2\n\n   \nb\n", {"a|1 2", "b|"}, "BYE\n"},
      {"  a   x y  \n", {"a|x y  "}, "BYE\n"},
      {"a", {"a|"}, "BYE\n"},
      {"nope x\na\n", {"nope|x", "a|"}, "ERR unknown nope\nBYE\n"},
      {"a\nquit\nb\n", {"a|"}, "BYE\n"},
      {"quit now\nb\n", {}, "BYE\n"},
      {"quitting\n", {"quitting|"}, "ERR unknown quitting\nBYE\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> ran;
    std::istringstream input(c.input);
    testing::internal::CaptureStdout();
    pkgdist_tool::Serve(
        [&](const std::string &cmd, std::istringstream &in) {
          std::string rest;
          std::getline(in >> std::ws, rest);
          ran.push_back(cmd + "|" + rest);
          return cmd == "a" || cmd == "b";
        },
        input);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, c.ran) << c.input;
    EXPECT_EQ(out, c.out) << c.input;
  }
}

}  // namespace
