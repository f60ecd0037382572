/*
 * Turns the fuzzer's bytes into the answers of an in-memory key and prepares the entries and
 * sessions the fuzz targets run against it. Input is read once from front to back: the targets
 * take their selector bytes first, and what remains becomes queued answers. An entry needs a Key
 * to exist already, because it checks that it was given a channel. Sessions with a secret or a
 * token are built once per kind from fixed answers and then kept, so the targets work on copies
 * and spend no input on the setup.
 */
#include "fuzzkey.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace fuzzkey {

void fail(const char* what) {
  // The runs close standard error (-close_fd_mask=3); the sanitizers' report descriptor stays
  // open, so the reason goes there as well.
  const std::string summary = std::string("fuzz check failed: ") + what;
  std::fprintf(stderr, "%s\n", summary.c_str());
  __sanitizer_report_error_summary(summary.c_str());
  // Aborting makes the fuzzer keep the current input as a crash.
  std::abort();
}

// An exhausted input reads as zero and the offset stays put, so targets can read selector bytes
// without checking the size.
std::uint8_t Input::byte() { return empty() ? 0 : data_[offset_++]; }

// Takes what is left when count asks for more: 64 wanted with 3 remaining gives 3 bytes, and
// padding is up to the caller.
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
  // The top bit asks for a keep-alive, the low 15 give the length: 0x8003 means a keep-alive, then
  // up to 3 bytes.
  answer.keepAliveFirst = (header & 0x8000) != 0;
  answer.statusAndBody = bytes(header & 0x7FFF);
  return answer;
}

Key::Key() { backend_.actAsKey(kChannel); }

// False means the input was used up and nothing was queued; an answer with an empty body still
// counts as queued.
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

// Ends because each answer uses up at least one byte of its header.
void Key::queueAnswers(Input& input) {
  while (queueAnswer(input)) {
  }
}

CTAPCommand makeEntry() {
  CTAPCommand entry(kDevicePath);
  check(entry.hasChannel() && entry.channel() == kChannel, "the in-memory key gave no channel");
  return entry;
}

namespace {

// Another maker's IDs (the open vendor ID); only the supported model's decide anything.
constexpr std::uint16_t kOtherVendorId = 0x1209;
constexpr std::uint16_t kOtherProductId = 0x0001;

// A kind's rows and what its getInfo says, in the order of Kind.
struct KindRows {
  ::KeyKind row;
  PasskeyKind passkeys;
  std::int64_t pinProtocol;
  bool permissionTokens;
};

// The rows must stay in the order of Kind, which is the index. The last two differ only in PIN
// protocol and permission tokens.
const KindRows& rowsOf(Kind kind) {
  static const std::array<KindRows, kKindCount> rows = {{
      {::KeyKind::kSupportedModel, PasskeyKind::kNone, 1, false},
      {::KeyKind::kStandardFingerprint, PasskeyKind::kStandard, 2, true},
      {::KeyKind::kPreviewFingerprint, PasskeyKind::kPreview, 2, true},
      {::KeyKind::kPreviewFingerprint, PasskeyKind::kPreview, 1, false},
  }};
  return rows[static_cast<std::size_t>(kind) % rows.size()];
}

}  // namespace

std::uint16_t vendorIdOf(Kind kind) {
  return kind == Kind::kSupportedModel ? supportedModelProfile().vendorId : kOtherVendorId;
}

std::uint16_t productIdOf(Kind kind) {
  return kind == Kind::kSupportedModel ? supportedModelProfile().productId : kOtherProductId;
}

CTAPCommand makeEntry(Kind kind) {
  const KindRows& rows = rowsOf(kind);
  CTAPCommand entry = makeEntry();
  entry.setDeviceIds(vendorIdOf(kind), productIdOf(kind));
  entry.setKeyCapabilities({&profileOfKind(rows.row), &passkeyProfileOfKind(rows.passkeys)});
  KeyFacts facts;
  facts.pinKnown = true;
  facts.hasPin = true;
  facts.pinProtocol = rows.pinProtocol;
  facts.permissionTokens = rows.permissionTokens;
  // Other kinds keep the default AAGUID.
  if (kind == Kind::kSupportedModel) facts.aaguid = supportedModelProfile().aaguid;
  entry.setFacts(facts);
  // Checked last, after the facts are set, so that none of the setters can have changed the row
  // unnoticed.
  check(entry.profile().kind == rows.row, "the entry lost its row");
  return entry;
}

fakehid::Bytes keyAgreementAnswer() {
  // {1: {1: 2, 3: -25, -1: 1, -2: x, -3: y}} with the P-256 base point.
  fakehid::Bytes answer = fakehid::hex("00 a1 01 a5 01 02 03 38 18 20 01 21 58 20");
  const fakehid::Bytes x = fakehid::hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  const fakehid::Bytes y = fakehid::hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  answer.insert(answer.end(), x.begin(), x.end());
  // Key -3, then the head of a 32-byte string for y.
  answer.insert(answer.end(), {0x22, 0x58, 0x20});
  answer.insert(answer.end(), y.begin(), y.end());
  return answer;
}

// Built on the first call for a kind, with a Key that lives only during the build. Callers copy
// the result before changing it.
const AuthNClientPin& sessionWithSecret(Kind kind) {
  static std::array<std::unique_ptr<AuthNClientPin>, kKindCount> sessions;
  std::unique_ptr<AuthNClientPin>& session = sessions[static_cast<std::size_t>(kind) % sessions.size()];
  if (session == nullptr) {
    Key key;
    key.backend().queueAnswer(keyAgreementAnswer());
    session = std::make_unique<AuthNClientPin>(makeEntry(kind));
    check(session->pinProtocolVersion() == rowsOf(kind).pinProtocol, "the session speaks another PIN protocol");
    check(session->GetKeyAgreement() == 0 && session->hasSharedSecret(), "no shared secret from the base point");
  }
  return *session;
}

const AuthNClientPin& sessionWithToken(Kind kind) {
  static std::array<std::unique_ptr<AuthNClientPin>, kKindCount> sessions;
  std::unique_ptr<AuthNClientPin>& session = sessions[static_cast<std::size_t>(kind) % sessions.size()];
  if (session == nullptr) {
    // Comes before the Key below, since this call may make a Key of its own; that one is gone by
    // the time the next is made.
    auto made = std::make_unique<AuthNClientPin>(sessionWithSecret(kind));
    Key key;
    // Protocol two sends a 16-byte IV before the encrypted token.
    const std::size_t ivSize = made->pinProtocolVersion() == 2 ? 16 : 0;
    // Status 0, then a map whose key 2 holds the token. 0x58 announces a single length byte, so IV
    // and token together must stay below 256.
    fakehid::Bytes tokenAnswer = {0x00, 0xa1, 0x02, 0x58,
                                  static_cast<std::uint8_t>(ivSize + AuthNClientPin::kPinTokenSize)};
    // The filler stands for both IV and encrypted token.
    tokenAnswer.resize(tokenAnswer.size() + ivSize + AuthNClientPin::kPinTokenSize, 0x5C);
    key.backend().queueAnswer(tokenAnswer);
    const std::uint8_t pin[] = {'1', '2', '3', '4'};
    check(made->GetPINToken(pin, sizeof pin) == 0 && made->hasPinToken(), "no PIN token for the fuzz session");
    session = std::move(made);
  }
  return *session;
}

}  // namespace fuzzkey
