/*
 * Turns the key's JSON trace, one object per line, into a list of requests and two flags: an
 * answer is still owed, or the last one was lost. update() feeds complete lines to take(), and the
 * queries read only what that stored, so they are as fresh as the last update(). requestsBetween()
 * returns nothing until calibrate() has found a PING in the list and tied the key's clock to this
 * process's.
 */
#include "keytrace.h"

#include <cstdio>
#include <map>

#include "virtualkey/json.h"

namespace responsiveness {

namespace {

std::string requestName(const virtualkey::Json& line) {
  const std::string command = line["name"].asString();
  if (command != "clientPIN") return command;
  const virtualkey::Json& sub = line["cbor"]["2"];
  static const std::map<long, const char*> names = {{1, "getRetries"}, {2, "getKeyAgreement"}, {3, "setPIN"},
                                                    {4, "changePIN"},  {5, "getPINToken"},     {7, "getUVRetries"}};
  // A missing sub-command becomes -1, which the table lacks, so it is named "clientPIN other", as
  // is any code not listed.
  const long code = sub.isNull() ? -1 : sub.asInt();
  return "clientPIN " + std::string(names.count(code) ? names.at(code) : "other");
}

// Requests the key answers (and so the ones a fault counts); a CANCEL gets none.
bool answered(const std::string& hid) { return hid == "INIT" || hid == "CBOR" || hid == "PING" || hid == "WINK"; }

}  // namespace

void KeyTrace::update() {
  std::FILE* file = std::fopen(path_.c_str(), "r");
  // No file yet means nothing new; offset_ stays put and the next call tries again.
  if (file == nullptr) return;
  if (std::fseek(file, offset_, SEEK_SET) == 0) {
    char buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      offset_ += static_cast<long>(got);
      partial_.append(buffer, got);
    }
  }
  std::fclose(file);
  std::size_t end;
  // A read may end in the middle of a line; that tail stays in partial_ until a later call brings
  // its newline.
  while ((end = partial_.find('\n')) != std::string::npos) {
    take(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
}

void KeyTrace::take(const std::string& text) {
  const auto line = virtualkey::Json::parse(text);
  if (!line) return;
  lastLine_ = Clock::now();
  const std::string dir = (*line)["dir"].asString();
  const std::string hid = (*line)["hid"].asString();
  if (dir == "request") {
    requests_.push_back({hid, hid == "CBOR" ? requestName(*line) : hid, (*line)["t"].asInt()});
    awaiting_ = answered(hid);
    lostAnswer_ = false;
  } else if (dir == "wait") {
    awaiting_ = true;
  } else if (dir == "answer" || dir == "waited") {
    awaiting_ = false;
    // After these faults the key has nothing more to send, so awaiting_ is cleared, and quiet()
    // holds out for lostAnswerWait instead.
    lostAnswer_ = (*line)["fault"].asString() == "silence" || (*line)["fault"].asString() == "wrong-channel";
  }
}

bool KeyTrace::quiet(Clock::duration quietFor, Clock::duration lostAnswerWait) const {
  const auto since = Clock::now() - lastLine_;
  if (awaiting_) return false;
  if (lostAnswer_ && since < lostAnswerWait) return false;
  return since >= quietFor;
}

bool KeyTrace::findTarget(const std::string& command, int requests, Target* target) const {
  int answeredBefore = 0;
  for (int index = 0; index < requests && index < static_cast<int>(requests_.size()); ++index) {
    const Request& request = requests_[static_cast<std::size_t>(index)];
    // A prefix match, so "clientPIN" also finds "clientPIN getRetries". With INIT, CANCEL, getInfo
    // before it, answeredBefore is 2, as CANCEL does not count.
    const bool wanted = command.empty() ? answered(request.hid) : request.name.rfind(command, 0) == 0;
    if (wanted) {
      *target = {answeredBefore, request.name};
      return true;
    }
    if (answered(request.hid)) ++answeredBefore;
  }
  return false;
}

bool KeyTrace::calibrate(Clock::time_point pingSent, Clock::time_point pingAnswered) {
  // Newest first, so that an earlier PING in the trace is not taken for the driver's.
  for (auto request = requests_.rbegin(); request != requests_.rend(); ++request) {
    if (request->hid != "PING") continue;
    // The key's clock counts whole milliseconds: its time t covers [t, t + 1) ms.
    const Clock::time_point middle = pingSent + (pingAnswered - pingSent) / 2;
    // With t = 1200 the midpoint is taken as 1200.5 ms on the key's clock, so its zero lies 1200.5
    // ms earlier.
    keyStarted_ = middle - std::chrono::milliseconds(request->t) - std::chrono::microseconds(500);
    calibrated_ = true;
    return true;
  }
  return false;
}

std::vector<std::string> KeyTrace::requestsBetween(Clock::time_point from, Clock::time_point to, int requests) const {
  std::vector<std::string> names;
  if (!calibrated_) return names;
  // One millisecond either side: the key's clock resolution.
  const auto slack = std::chrono::milliseconds(1);
  for (int index = 0; index < requests && index < static_cast<int>(requests_.size()); ++index) {
    const Request& request = requests_[static_cast<std::size_t>(index)];
    const Clock::time_point at = keyStarted_ + std::chrono::milliseconds(request.t);
    if (at + slack < from || at > to + slack) continue;
    // Only neighbours are merged: getInfo, getInfo, INIT, getInfo gives three names.
    if (names.empty() || names.back() != request.name) names.push_back(request.name);
  }
  return names;
}

}  // namespace responsiveness
