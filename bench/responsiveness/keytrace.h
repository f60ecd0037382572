// The virtual key's trace of one flow, read while the flow runs: whether the key still has a
// request to answer (or the user to wait for), how long it has been quiet, and, afterwards,
// where in the flow a given request came.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace responsiveness {

class KeyTrace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeyTrace(std::string path) : path_(std::move(path)) {}

  // Takes the lines the key has written since the last call.
  void update();

  // The key has answered every request it was sent (a lost answer counts as unanswered until
  // lostAnswerWait has passed since it), waits for no user, and has written nothing for quietFor.
  bool quiet(Clock::duration quietFor, Clock::duration lostAnswerWait) const;
  // Requests seen so far (any kind, CANCEL included).
  int requests() const { return static_cast<int>(requests_.size()); }

  // The request a fault aimed at "the first of its kind" strikes: the first clientPIN request
  // when the command is "clientPIN", the first getInfo for "getInfo", else the first request
  // that gets an answer. answeredBefore is the number of answered requests before it (the count
  // the key's "fault ... any after N" lets pass); false when the flow has no such request.
  struct Target {
    int answeredBefore = 0;
    std::string name;
  };
  // Only the first `requests` requests count (the ones of the flow).
  bool findTarget(const std::string& command, int requests, Target* target) const;

  // The key's trace times are milliseconds since the key started. A PING the driver sends after
  // the flow ties them to this process's clock: pingSent and pingAnswered bracket it.
  bool calibrate(Clock::time_point pingSent, Clock::time_point pingAnswered);
  // The names of the flow's requests (the first `requests`) that reached the key between from
  // and to, in order, repeated ones once; needs calibrate().
  std::vector<std::string> requestsBetween(Clock::time_point from, Clock::time_point to, int requests) const;

 private:
  struct Request {
    std::string hid;   // INIT, CBOR, CANCEL, ...
    std::string name;  // for CBOR: the command, and for clientPIN its sub-command
    long t = 0;        // ms since the key started
  };
  void take(const std::string& line);

  std::string path_;
  long offset_ = 0;
  std::string partial_;
  std::vector<Request> requests_;
  bool awaiting_ = false;  // a request or a wait for the user is open
  bool lostAnswer_ = false;
  Clock::time_point lastLine_ = Clock::now();
  bool calibrated_ = false;
  Clock::time_point keyStarted_;  // the key's time 0 on this process's clock
};

}  // namespace responsiveness
