#include "heartbeat.h"

#include <algorithm>

namespace responsiveness {

Stall longestStall(const std::vector<Clock::time_point>& beats, Clock::time_point from, Clock::time_point to) {
  Stall longest;
  longest.startsAt = from;
  if (to <= from) return longest;
  Clock::time_point previous = from;
  auto consider = [&](Clock::time_point next) {
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(next - previous);
    if (gap > longest.length) longest = Stall{gap, previous};
    previous = next;
  };
  // Beats are recorded in order; those after `from` and before `to` split the window.
  for (auto beat = std::upper_bound(beats.begin(), beats.end(), from); beat != beats.end() && *beat < to; ++beat) {
    consider(*beat);
  }
  consider(to);
  return longest;
}

Heartbeat::Heartbeat() {
  // A precise 1 ms timer: Qt would otherwise let a coarse timer drift by up to 5 %, and a 0 ms
  // timer would keep a core busy for the whole run.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(1);
  QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
  beats_.reserve(1 << 18);
}

void Heartbeat::start() {
  beat();
  timer_.start();
}

}  // namespace responsiveness
