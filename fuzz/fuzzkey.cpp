#include "fuzzkey.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <string>

namespace fuzzkey {

void fail(const char* what) {
  // The runs close standard error (-close_fd_mask=3); the sanitizers' report descriptor stays
  // open, so the reason goes there as well.
  const std::string summary = std::string("fuzz check failed: ") + what;
  std::fprintf(stderr, "%s\n", summary.c_str());
  __sanitizer_report_error_summary(summary.c_str());
  std::abort();
}

std::uint8_t Input::byte() { return empty() ? 0 : data_[offset_++]; }

fakehid::Bytes Input::bytes(std::size_t count) {
  const std::size_t taken = std::min(count, remaining());
  fakehid::Bytes out(data_ + offset_, data_ + offset_ + taken);
  offset_ += taken;
  return out;
}

std::optional<Input::Answer> Input::answer() {
  if (empty()) return std::nullopt;
  const std::uint16_t header = static_cast<std::uint16_t>(byte() << 8 | byte());
  Answer answer;
  answer.keepAliveFirst = (header & 0x8000) != 0;
  answer.statusAndBody = bytes(header & 0x7FFF);
  return answer;
}

Key::Key() { backend_.actAsKey(kChannel); }

bool Key::queueAnswer(Input& input) {
  const std::optional<Input::Answer> answer = input.answer();
  if (!answer) return false;
  std::vector<fakehid::Report> before;
  if (answer->keepAliveFirst) {
    // Status 2: the key waits for the user.
    before.push_back(fakehid::initPacket(kChannel, ctaphid::kCommandKeepAlive, 1, {0x02}));
  }
  backend_.queueAnswer(answer->statusAndBody, before);
  return true;
}

void Key::queueAnswers(Input& input) {
  while (queueAnswer(input)) {
  }
}

CTAPCommand makeEntry() {
  CTAPCommand entry(kDevicePath);
  check(entry.hasChannel() && entry.channel() == kChannel, "the in-memory key gave no channel");
  return entry;
}

fakehid::Bytes keyAgreementAnswer() {
  // {1: {1: 2, 3: -25, -1: 1, -2: x, -3: y}} with the P-256 base point.
  fakehid::Bytes answer = fakehid::hex("00 a1 01 a5 01 02 03 38 18 20 01 21 58 20");
  const fakehid::Bytes x = fakehid::hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  const fakehid::Bytes y = fakehid::hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  answer.insert(answer.end(), x.begin(), x.end());
  answer.insert(answer.end(), {0x22, 0x58, 0x20});
  answer.insert(answer.end(), y.begin(), y.end());
  return answer;
}

const AuthNClientPin& sessionWithToken() {
  static const std::unique_ptr<AuthNClientPin> session = [] {
    Key key;
    key.backend().queueAnswer(keyAgreementAnswer());
    fakehid::Bytes tokenAnswer = fakehid::hex("00 a1 02 58 20");
    tokenAnswer.resize(tokenAnswer.size() + AuthNClientPin::kPinTokenSize, 0x5C);
    key.backend().queueAnswer(tokenAnswer);
    auto made = std::make_unique<AuthNClientPin>(makeEntry());
    const std::uint8_t pin[] = {'1', '2', '3', '4'};
    check(made->GetKeyAgreement() == 0 && made->GetPINToken(pin, sizeof pin) == 0, "no PIN token for the fuzz session");
    return made;
  }();
  return *session;
}

}  // namespace fuzzkey
