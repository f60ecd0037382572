// The key's answers to authenticatorClientPIN (see fuzzkey.h for the input layout).
//   operation 0  GetRetries
//   operation 1  GetKeyAgreement
//   operation 2  GetPINToken, in a session that holds a shared secret
//   operation 3  SetPIN, likewise
//   operation 4  ChangePIN, likewise
//   operation 5  the whole course of the PIN screens: retries, key agreement, token
#include <cstddef>
#include <cstdint>
#include <memory>

#include "authnclientpin.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

const std::uint8_t kPin[] = {'1', '2', '3', '4', '5', '6'};
const std::uint8_t kNewPin[] = {'6', '5', '4', '3', '2', '1', '0'};

// A session that agreed a shared secret once, at start-up; each run works on a copy, so the
// expensive key agreement is not repeated.
const AuthNClientPin& sessionWithSecret() {
  static const std::unique_ptr<AuthNClientPin> session = [] {
    fuzzkey::Key key;
    key.backend().queueAnswer(fuzzkey::keyAgreementAnswer());
    auto made = std::make_unique<AuthNClientPin>(fuzzkey::makeEntry());
    check(made->GetKeyAgreement() == 0 && made->hasSharedSecret(), "no shared secret from the base point");
    return made;
  }();
  return *session;
}

void checkToken(const AuthNClientPin& session, int result) {
  check(result == 0 || (result <= -1 && result >= -4), "GetPINToken returns an unknown value");
  check(result != 0 || session.hasPinToken(), "GetPINToken succeeds without keeping a token");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const AuthNClientPin& prototype = sessionWithSecret();
  fuzzkey::Input input(data, size);
  const int operation = input.byte() % 6;
  fuzzkey::Key key;
  key.queueAnswers(input);
  switch (operation) {
    case 0: {
      AuthNClientPin session(fuzzkey::makeEntry());
      check(session.GetRetries() >= -1, "GetRetries returns a negative count");
      break;
    }
    case 1: {
      AuthNClientPin session(fuzzkey::makeEntry());
      const int result = session.GetKeyAgreement();
      check(result == 0 || result == -1, "GetKeyAgreement returns neither 0 nor -1");
      check((result == 0) == session.hasSharedSecret(), "the shared secret does not match GetKeyAgreement's result");
      break;
    }
    case 2: {
      AuthNClientPin session(prototype);
      checkToken(session, session.GetPINToken(kPin, sizeof kPin));
      break;
    }
    case 3: {
      AuthNClientPin session(prototype);
      const int result = session.SetPIN(kNewPin, sizeof kNewPin);
      check(result == 0 || result == -1, "SetPIN returns neither 0 nor -1");
      break;
    }
    case 4: {
      AuthNClientPin session(prototype);
      const int result = session.ChangePIN(kPin, sizeof kPin, kNewPin, sizeof kNewPin);
      // The key checks the current PIN of a change: its refusal reads as a token's does.
      check(result <= 0 && result >= -4, "ChangePIN returns neither 0 nor a failure code of -1 to -4");
      break;
    }
    case 5: {
      AuthNClientPin session(fuzzkey::makeEntry());
      if (session.GetRetries() < 0 || session.GetKeyAgreement() < 0) break;
      checkToken(session, session.GetPINToken(kPin, sizeof kPin));
      break;
    }
  }
  return 0;
}
