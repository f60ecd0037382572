// The window thread's heartbeat: a 1 ms timer on the thread that runs the window, recording when
// each of its runs happened. While the thread is busy (the key answering a call made on it, a
// screen being built) the timer cannot run, and the gap between two runs is how long the window
// did not answer.
#pragma once

#include <QTimer>

#include <chrono>
#include <vector>

namespace responsiveness {

using Clock = std::chrono::steady_clock;

// The longest time the thread went without a run between from and to: the gaps between
// consecutive beats inside the window, and the ones from `from` to the first beat and from the
// last beat to `to` (a window with no beat inside is one gap). startsAt is where the longest gap
// began.
struct Stall {
  std::chrono::microseconds length{0};
  Clock::time_point startsAt;
};
Stall longestStall(const std::vector<Clock::time_point>& beats, Clock::time_point from, Clock::time_point to);

class Heartbeat {
 public:
  Heartbeat();
  // Runs the timer; beats are recorded on the thread that calls start (the window's).
  void start();
  void stop() { timer_.stop(); }
  // Records a beat now, as the timer would (for moments the measurement begins or ends at).
  void beat() { beats_.push_back(Clock::now()); }
  const std::vector<Clock::time_point>& beats() const { return beats_; }

 private:
  QTimer timer_;
  std::vector<Clock::time_point> beats_;
};

}  // namespace responsiveness
