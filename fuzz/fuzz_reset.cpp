// The key's answer to authenticatorReset (see fuzzkey.h for the input layout): whatever
// arrives, the command finishes, and only an answer of at least a status byte counts as one.
// The reset reads the same answer from every kind of key; the kind byte keeps the layout.
#include <cstddef>
#include <cstdint>

#include "authnreset.h"
#include "fuzzkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  const fuzzkey::Kind kind = fuzzkey::kindOf(input.byte());
  input.byte();  // one operation only; the byte keeps the layout of the other targets
  fuzzkey::Key key;
  const CTAPCommand entry = fuzzkey::makeEntry(kind);
  const bool answered = key.queueAnswer(input);
  AuthNReset reset(entry);
  const int result = reset.ResetAuthenticator();
  fuzzkey::check(result == 0 || result == -1, "ResetAuthenticator returns neither 0 nor -1");
  fuzzkey::check(result == -1 || (answered && reset.responseLength > 0),
                 "a reset counted as finished without an answer");
  return 0;
}
