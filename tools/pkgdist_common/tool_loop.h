// What the test programs that link a distribution library share: their client
// event loop, where a callback ran, statistics cells and the card's node id.
#pragma once

#include <sys/prctl.h>

#include <atomic>
#include <istream>
#include <optional>
#include <string>
#include <thread>

#include "platform/nodeid.h"
#include "platform/testing.hpp"
#include "platform/wheel.h"
#include "tool_util.h"

namespace pkgdist_tool {

// A client event loop run by a detached thread of this name; returns once the
// thread is running.
inline wheel *StartLoop(const char *wheel_name, const char *thread_name) {
  wheel *loop = wheel_create(wheel_name, 0);
  if (loop == nullptr) Die("wheel_create failed");
  std::atomic<bool> started{false};
  std::thread([loop, thread_name, &started] {
    prctl(PR_SET_NAME, thread_name, 0, 0, 0);
    started = true;
    wheel_block(loop);
  }).detach();
  while (!started) std::this_thread::yield();
  return loop;
}

// " thread=NAME onloop=0|1": the calling thread, and whether it is the loop's.
inline std::string Where(wheel *loop) {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return std::string(" thread=") + name + " onloop=" + (wheel_on_loop_thread(loop) ? "1" : "0");
}

// A statistics cell named by "GROUP TABLE ROW" (the row may hold spaces).
struct Cell {
  std::string row;
  std::optional<uint32_t> value;
};
inline Cell ReadCell(std::istream &in) {
  std::string group, table, row;
  in >> group >> table;
  std::getline(in, row);
  row.erase(0, row.find_first_not_of(' '));
  auto value = platform_test::gauge_cell(group, table, row);
  return {row, value};
}

// The card's node id, made from the last byte of its address; it lives as
// long as the process.
inline nodeid *CardNodeId(uint32_t addr) {
  nodeid *self = nullptr;
  nodeid_create(1, addr & 0xFF, 0, &self);
  return self;
}

}  // namespace pkgdist_tool
