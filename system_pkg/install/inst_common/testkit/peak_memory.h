// The rise of this process's peak resident memory over a call, for tests that
// check that a reader streams its input rather than holding it whole.
#ifndef INST_TESTKIT_PEAK_MEMORY_H
#define INST_TESTKIT_PEAK_MEMORY_H

#include <fstream>
#include <string>

namespace inst_test {

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long StatusKb(const std::string &key) {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(key + ":", 0) == 0) return std::stol(l.substr(key.size() + 1));
  }
  return -1;
}

// How much the peak of this process's resident memory rose over what it held
// before fn ran, in bytes.
template <typename Fn>
long PeakGrowth(Fn fn) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before = StatusKb("VmRSS");
  fn();
  return (StatusKb("VmHWM") - before) * 1024;
}

}  // namespace inst_test

#endif
