// Helpers of the data-receive tests on the multi-card bed: processes driven
// by command lines, and files compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testbed.h"

namespace recv_bed {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string v(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t r = rng();
    for (size_t k = 0; k < 4 && i + k < n; ++k) v[i + k] = static_cast<char>(r >> (8 * k));
  }
  return v;
}

inline std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const fs::path &p, const std::string &data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The value of "key=" in a line.
inline std::string Field(const std::string &line, const std::string &key) {
  const std::regex re("(^| )" + key + "=([^ ]*)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[2].str() : std::string();
}

inline bool Poll(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline bool HasAll(const std::string &line, const std::vector<std::string> &words) {
  for (const auto &w : words) {
    if (line.find(w) == std::string::npos) return false;
  }
  return true;
}

// A process of the bed driven by commands on stdin. Its output is searched
// from the start every time, so no line is ever lost to an earlier wait.
class Driven {
 public:
  explicit Driven(std::unique_ptr<testbed::CardProcess> p) : p_(std::move(p)) {}
  testbed::CardProcess &proc() { return *p_; }

  // Writes a command and returns the first new line that begins with one of
  // the answers.
  std::string Cmd(const std::string &line, const std::vector<std::string> &answers = {"OK", "ERR"},
                  std::chrono::milliseconds timeout = 20s) {
    const size_t before = Count(answers);
    p_->WriteStdin(line + "\n");
    std::string answer;
    const bool ok = Poll(
        [&] {
          size_t n = 0;
          for (const auto &l : p_->Output()) {
            if (Begins(l, answers) && n++ == before) {
              answer = l;
              return true;
            }
          }
          return false;
        },
        timeout);
    EXPECT_TRUE(ok) << "no answer to '" << line << "'";
    return answer;
  }

  // The first line, from the start, with every one of the words; waits for it.
  std::string WaitLine(const std::vector<std::string> &words, std::chrono::milliseconds timeout = 30s) {
    std::string found;
    Poll([&] { return !(found = Find(words)).empty(); }, timeout);
    return found;
  }
  std::string Find(const std::vector<std::string> &words) {
    for (const auto &l : p_->Output()) {
      if (HasAll(l, words)) return l;
    }
    return {};
  }
  size_t CountLines(const std::vector<std::string> &words) {
    size_t n = 0;
    for (const auto &l : p_->Output()) n += HasAll(l, words);
    return n;
  }

 private:
  static bool Begins(const std::string &l, const std::vector<std::string> &answers) {
    for (const auto &a : answers) {
      if (l.rfind(a, 0) == 0) return true;
    }
    return false;
  }
  size_t Count(const std::vector<std::string> &answers) {
    size_t n = 0;
    for (const auto &l : p_->Output()) n += Begins(l, answers);
    return n;
  }
  std::unique_ptr<testbed::CardProcess> p_;
};

// What a receiver did, for the message of a failed expectation: its counters
// and every file that did not end well.
inline std::string ReceiverReport(Driven &host, int card) {
  std::string out = "card " + std::to_string(card) + ":";
  for (const char *row : {"MC RX RECV", "MC QUEUE DROP", "MC BAD PKT RECV", "MC MISS DONE", "FILE NOT FOUND",
                          "FILE INFO TMOUT", "FILE MISSSEG TO", "FILE SEG TMOUT", "FILE NOT DNE TO", "FILE TIMEOUT",
                          "UC SNDREQ SENT", "UC SNDSINGLSENT", "UC SNDDONE SENT"}) {
    out +=
        std::string(" [") + row + "]=" + Field(host.Cmd(std::string("stat PKGDIST_DRT DRT_Counters ") + row), "value");
  }
  for (const auto &l : host.proc().Output()) {
    if (l.rfind("EV FILE", 0) == 0 && l.find("low=0 ") == std::string::npos) out += "\n  " + l;
  }
  return out;
}

}  // namespace recv_bed
