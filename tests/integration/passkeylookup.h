// What the passkey tests look up in a store the program read: an account by its credential id
// or user id, and ids as the virtual key's state and the judges write them (lower-case hex).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "passkeys.h"

namespace passkeylookup {

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// The first account for which matches is true; null when none is.
template <class Matches>
const PasskeyEntry* findAccount(const PasskeyList& list, Matches matches) {
  for (const PasskeySiteEntry& site : list.sites) {
    for (const PasskeyEntry& account : site.accounts) {
      if (matches(account)) return &account;
    }
  }
  return nullptr;
}

inline const PasskeyEntry* withCredentialId(const PasskeyList& list, const std::vector<std::uint8_t>& id) {
  return findAccount(list, [&id](const PasskeyEntry& account) { return account.credentialId == id; });
}

inline const PasskeyEntry* withUserId(const PasskeyList& list, const std::vector<std::uint8_t>& id) {
  return findAccount(list, [&id](const PasskeyEntry& account) { return account.userId == id; });
}

}  // namespace passkeylookup
