// The key's answers to authenticatorClientPIN (see fuzzkey.h for the input layout), from the
// kind of key the input's first byte names: protocol one with the supported model's fixed-size
// token, or the key's own protocol (two: an IV before the token, 64-byte secret) with its
// refusals told apart.
//   operation 0  GetRetries
//   operation 1  GetKeyAgreement
//   operation 2  GetPINToken, in a session that holds a shared secret
//   operation 3  SetPIN, likewise
//   operation 4  ChangePIN, likewise
//   operation 5  the whole course of the PIN screens: retries, key agreement, token
//   operation 6  GetFingerprintToken (with the bio enrolment permission where the key grants it)
//   operation 7  GetPasskeyToken (with the passkey row's permission where the key grants it)
//   operation 8  GetUVRetries
#include <cstddef>
#include <cstdint>

#include "authnclientpin.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

constexpr int kOperationCount = 9;
const std::uint8_t kPin[] = {'1', '2', '3', '4', '5', '6'};
const std::uint8_t kNewPin[] = {'6', '5', '4', '3', '2', '1', '0'};

// 0, or a failure a caller knows for a request that carries the PIN: -1 to -4, a refusal by the
// key's PIN policy, and a refused token only from the rows that report it.
bool knownPinResult(const AuthNClientPin& session, int result) {
  if (result == 0 || (result <= -1 && result >= -4) || result == AuthNClientPin::kPinPolicyViolation) return true;
  return result == AuthNClientPin::kTokenRefused && session.profile().reportsTokenRefusal;
}

void checkToken(const AuthNClientPin& session, int result) {
  check(knownPinResult(session, result), "a token request returns an unknown value");
  check(result != 0 || session.hasPinToken(), "a token request succeeds without keeping a token");
}

void checkPasskeyToken(const AuthNClientPin& session, int result) {
  if (result == AuthNClientPin::kNoPinSet || result == AuthNClientPin::kPermissionNotGranted) {
    check(!session.hasPinToken(), "a refused passkey token kept");
    return;
  }
  checkToken(session, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  const fuzzkey::Kind kind = fuzzkey::kindOf(input.byte());
  const AuthNClientPin& prototype = fuzzkey::sessionWithSecret(kind);
  const int operation = input.byte() % kOperationCount;
  fuzzkey::Key key;
  key.queueAnswers(input);
  switch (operation) {
    case 0: {
      AuthNClientPin session(fuzzkey::makeEntry(kind));
      check(session.GetRetries() >= -1, "GetRetries returns a negative count");
      break;
    }
    case 1: {
      AuthNClientPin session(fuzzkey::makeEntry(kind));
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
      check(result == 0 || result == -1 ||
                (result == AuthNClientPin::kTokenRefused && session.profile().reportsTokenRefusal),
            "SetPIN returns neither 0, -1 nor a refusal its row reports");
      break;
    }
    case 4: {
      AuthNClientPin session(prototype);
      // The key checks the current PIN of a change: its refusal reads as a token's does.
      check(knownPinResult(session, session.ChangePIN(kPin, sizeof kPin, kNewPin, sizeof kNewPin)),
            "ChangePIN returns an unknown value");
      break;
    }
    case 5: {
      AuthNClientPin session(fuzzkey::makeEntry(kind));
      if (session.GetRetries() < 0 || session.GetKeyAgreement() < 0) break;
      checkToken(session, session.GetPINToken(kPin, sizeof kPin));
      break;
    }
    case 6: {
      AuthNClientPin session(prototype);
      checkToken(session, session.GetFingerprintToken(kPin, sizeof kPin));
      break;
    }
    case 7: {
      AuthNClientPin session(prototype);
      const bool hasPasskeys = session.keyCapabilities().hasPasskeys();
      const int result = session.GetPasskeyToken(kPin, sizeof kPin);
      check(hasPasskeys || (result == -1 && key.backend().requests().empty()),
            "a passkey token asked of a key without passkey management");
      checkPasskeyToken(session, result);
      break;
    }
    case 8: {
      AuthNClientPin session(fuzzkey::makeEntry(kind));
      check(session.GetUVRetries() >= -1, "GetUVRetries returns a negative count");
      break;
    }
  }
  return 0;
}
