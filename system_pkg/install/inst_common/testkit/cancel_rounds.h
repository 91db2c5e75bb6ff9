// A caller's thread that loops on one call and is cancelled at random moments,
// round after round: the call may take the cancel only where it waits or as
// the next call starts, so the process must live, every join must see
// PTHREAD_CANCELED, and nothing the calls made may stay behind.
#ifndef INST_TESTKIT_CANCEL_ROUNDS_H
#define INST_TESTKIT_CANCEL_ROUNDS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace inst_test {

// What the process holds that a cancelled call could leave: its open
// descriptors and its children (zombies included).
struct Holdings {
  std::vector<int> descriptors;  // ascending
  std::vector<pid_t> children;
  std::vector<std::string> targets;  // what each descriptor is open on
};
Holdings CurrentHoldings();

struct CancelCase {
  std::string name;
  // One exported call; the thread loops on it until it is cancelled.
  std::function<void()> call;
  // Paths the calls must not leave behind (temporaries); none by default.
  std::function<std::vector<std::string>()> leftovers;
  // After each round: "" when what the call writes is whole (old or new),
  // else what is wrong.
  std::function<std::string()> whole;
  // Before the count at the end: lets what the libraries do on their own
  // threads on the calls' behalf end (the install log's compressions).
  std::function<void()> settle;
  int rounds = 300;
  // The cancel comes after a delay drawn from [0, most_delay].
  std::chrono::microseconds most_delay{2000};
};

// Runs the rounds of `c` and reports through GoogleTest. The delays come from
// a seed (INST_TEST_SEED when set), which every failure names.
void RunCancelRounds(const CancelCase &c);

// A row as GoogleTest prints it: its name.
void PrintTo(const CancelCase &c, std::ostream *os);

// The rows' names for a parameterised test.
struct CancelCaseName {
  template <class Info>
  std::string operator()(const Info &info) const {
    return info.param.name;
  }
};

}  // namespace inst_test

#endif
