// The key's passkeys as the screens see them, and what the user asks of them: the store read
// from the key (its counts and its sites, each with its accounts, in the key's order), a
// deletion by credential id, and a change of an account's names. Names are the key's bytes as
// it gave them; the screens make them safe to show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One passkey: the account a site knows the user by.
struct PasskeyEntry {
  std::vector<std::uint8_t> credentialId;
  std::vector<std::uint8_t> userId;
  std::string userName;     // empty when the key gave none
  std::string displayName;  // likewise
};

// A site with passkeys on the key.
struct PasskeySiteEntry {
  std::string rpId;
  std::string rpName;  // empty when the key gave none
  std::vector<PasskeyEntry> accounts;
};

struct PasskeyList {
  std::uint32_t stored = 0;     // passkeys on the key
  std::uint32_t remaining = 0;  // how many more fit, as the key estimates
  std::vector<PasskeySiteEntry> sites;
};

// What the user asked.
enum class PasskeyAction : int { kList = 0, kDelete = 1, kRename = 2 };

struct PasskeyRequest {
  PasskeyAction action = PasskeyAction::kList;
  // kDelete and kRename: the passkey as listed, and for kRename its new names (an empty one is
  // removed from the account).
  PasskeyEntry passkey;
};

// What came of a request, or of reading the store.
enum class PasskeyOutcome : int {
  kDone = 0,
  kPinNeeded = 1,     // no token, or the key refused the one kept: the PIN is asked again
  kNoPin = 2,         // the key has no PIN: passkeys are managed only under one
  kNotPermitted = 3,  // the key does not grant passkey management to this program's token
  kFailed = 4,        // the exchange failed, or the key answered with another status
  kNoKey = 5,         // no key is handled, or it manages no passkeys
};

// The result of a request: what came of the deletion or rename (a plain listing's is the
// listing's), and of reading the store after it; list holds the store only when listing is
// kDone. A deletion or rename is never reported done unless the key confirmed it.
struct PasskeyReport {
  PasskeyAction action = PasskeyAction::kList;
  PasskeyOutcome request = PasskeyOutcome::kFailed;
  PasskeyOutcome listing = PasskeyOutcome::kFailed;
  PasskeyList list;
  // The key refused the token the program held (kPinNeeded then follows): the PIN screen says so.
  bool tokenTakenBack = false;
};

// The limit this program puts on a name it sends: CTAP keys keep at most 64 bytes of a user
// name or display name.
inline constexpr std::size_t kMaxPasskeyNameBytes = 64;
