// What the distribution's cancellation tests on the bed share: a caller that
// keeps a few of its sends (or pulls) open and waits for their outcomes, and
// the outcomes the library reports on its loop.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cancel_rounds.h"
#include "platform/tubo.h"
#include "platform/wheel.h"
#include "testbed.h"
#include "tool_util.h"

namespace cancel_bed {

// The sends a caller made and the outcomes the library reported, shared by
// the caller's threads and the loop that runs the callbacks. A plain mutex and
// condition: the caller's wait is where its cancel is meant to land, and the
// cleanup handler gives the mutex back.
struct Outcomes {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  uint64_t sent = 0;                // guarded by mu
  uint64_t ended = 0;               // guarded by mu
  std::vector<std::string> failed;  // guarded by mu: sends that did not reach every receiver
};
inline Outcomes g_out;

inline void Unlock(void *mu) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mu)); }

inline void Ended(uint64_t status, const std::string &what) {
  pthread_mutex_lock(&g_out.mu);
  ++g_out.ended;
  if (status != 0) g_out.failed.push_back(what + " status " + pkgdist_tool::Hex(status));
  pthread_cond_broadcast(&g_out.cv);
  pthread_mutex_unlock(&g_out.mu);
}

// One send of a caller that keeps at most `open` of its sends without an
// outcome: waits for room, sends, and counts the send (or its refusal).
inline void Send(uint64_t open, const char *what, const std::function<uint64_t()> &send) {
  pthread_mutex_lock(&g_out.mu);
  pthread_cleanup_push(Unlock, &g_out.mu);
  // An outcome may come before its send is counted.
  while (static_cast<int64_t>(g_out.sent - g_out.ended) >= static_cast<int64_t>(open))
    pthread_cond_wait(&g_out.cv, &g_out.mu);
  pthread_cleanup_pop(1);
  const uint64_t st = send();
  pthread_mutex_lock(&g_out.mu);
  if (st != 0) {
    g_out.failed.push_back(std::string(what) + " refused " + pkgdist_tool::Hex(st));
  } else {
    ++g_out.sent;
  }
  pthread_mutex_unlock(&g_out.mu);
}

// Every send has its outcome; false when the library still owes one after a
// minute (a hang).
inline bool AllEnded() {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 60;
  pthread_mutex_lock(&g_out.mu);
  int rc = 0;
  while (g_out.ended != g_out.sent && rc == 0) rc = pthread_cond_timedwait(&g_out.cv, &g_out.mu, &until);
  const bool all = g_out.ended == g_out.sent;
  pthread_mutex_unlock(&g_out.mu);
  return all;
}

// Returns once the loop has run a handler of ours: the one that delivered the
// last outcome has returned by then, and with it the library's release of that
// send's context (and, with the last one, of the loop's channel).
inline bool LoopTurn(wheel *loop) {
  struct Turn {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool ran = false;
  } turn;
  tubo_handle *chan = nullptr;
  if (tubo_handle_create(1, 0, 0, 0, &chan) != 0) return false;
  const auto handler = [](tubo_handle *c, void *arg) {
    void *record = nullptr;
    while (tubo_get(c, &record) == 0) {
    }
    auto *t = static_cast<Turn *>(arg);
    pthread_mutex_lock(&t->mu);
    t->ran = true;
    pthread_cond_broadcast(&t->cv);
    pthread_mutex_unlock(&t->mu);
  };
  bool ran = false;
  if (wheel_attach_tubo_handle(loop, chan, handler, 3, &turn, 0, 0) == 0) {
    static int marker;
    if (tubo_put(chan, &marker) == 0) {
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += 60;
      pthread_mutex_lock(&turn.mu);
      int rc = 0;
      while (!turn.ran && rc == 0) rc = pthread_cond_timedwait(&turn.cv, &turn.mu, &until);
      ran = turn.ran;
      pthread_mutex_unlock(&turn.mu);
    }
    (void)wheel_attach_tubo_handle(loop, chan, nullptr, 0, nullptr, 0, 0);
  }
  tubo_handle_destroy(chan);
  return ran;
}

// Before the count: every outcome in, and the loop past the handler that
// delivered the last one. `who` is the side that would owe them.
inline void SettleOn(wheel *loop, const char *who) {
  EXPECT_TRUE(AllEnded()) << who << " still owes outcomes a minute on";
  EXPECT_TRUE(LoopTurn(loop)) << "the client loop did not turn";
}

// A row of rounds that settles with `settle`.
inline inst_test::CancelCase Row(std::string name, std::function<void()> call, int rounds,
                                 std::chrono::microseconds delay, std::function<void()> settle) {
  inst_test::CancelCase c;
  c.name = std::move(name);
  c.call = std::move(call);
  c.settle = std::move(settle);
  c.rounds = rounds;
  c.most_delay = delay;
  return c;
}

inline std::string Failed() {
  pthread_mutex_lock(&g_out.mu);
  std::string out;
  for (const std::string &f : g_out.failed) out += f + "\n";
  g_out.failed.clear();
  pthread_mutex_unlock(&g_out.mu);
  return out;
}

// Moves the calling thread into the card's network for good: every thread it
// makes from then on (the library's, the callers') is there too.
inline bool EnterCardNetwork(testbed::Bed &bed, int card) {
  const int ns = open(("/run/netns/" + bed.Namespace(card)).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool in = setns(ns, CLONE_NEWNET) == 0;
  close(ns);
  return in;
}

}  // namespace cancel_bed
