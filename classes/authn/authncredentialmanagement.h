// The key's passkeys (discoverable credentials), through the credential management command of
// its passkey row (keyCapabilities().passkeys: 0x0A on standard keys, the prototype 0x41 on
// FIDO_2_1_PRE ones): how many are stored and how many more fit, the sites (relying parties)
// and their accounts, deleting an account by its credential id, and changing an account's user
// name and display name. Every request but the continuations of a listing is signed with the
// session's token through AuthNClientPin::runSignedCommand; the continuations (getNext) carry the
// sub-command alone and run on the channel of the listing they continue.
//
// Every answer is untrusted: lists are bounded (kMaxSites, kMaxAccountsPerSite), identifiers
// too (kMaxCredentialIdSize, kMaxUserIdSize), and a listing that fails at any step hands back
// nothing rather than what it had read so far. Names are the key's bytes, kept as they came
// (UTF-8 or not) and never logged; the log lines carry operations, statuses and counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authnclientpin.h"
#include "cn_cbor.h"

// One passkey: the account a site knows the user by.
struct PasskeyAccount {
  std::vector<std::uint8_t> credentialId;  // 1 to kMaxCredentialIdSize bytes
  std::vector<std::uint8_t> userId;        // the user handle, at most kMaxUserIdSize bytes
  std::string userName;                    // the key's bytes as given; empty when it gave none
  std::string displayName;                 // likewise
};

// A site (relying party) with passkeys on the key.
struct PasskeySite {
  std::string rpId;    // the key's bytes as given
  std::string rpName;  // empty when the key gave none
  std::array<std::uint8_t, 32> rpIdHash{};
  std::vector<PasskeyAccount> accounts;  // in the key's order
};

// Everything the key holds: its counts and the sites in the key's order.
struct PasskeyStore {
  std::uint32_t stored = 0;     // existingResidentCredentialsCount
  std::uint32_t remaining = 0;  // maxPossibleRemainingResidentCredentialsCount
  std::vector<PasskeySite> sites;
};

class AuthNCredentialManagement : public AuthNClientPin {
 public:
  // Bounds on what a key's answers may describe; a listing beyond them fails.
  static constexpr std::size_t kMaxSites = 1024;
  static constexpr std::size_t kMaxAccountsPerSite = 1024;
  static constexpr std::size_t kMaxCredentialIdSize = 1024;
  static constexpr std::size_t kMaxUserIdSize = 64;
  static constexpr std::size_t kRpIdHashSize = 32;

  // Takes the PIN object's transport state, shared secret and token (GetPasskeyToken's).
  explicit AuthNCredentialManagement(const AuthNClientPin& pinSession);
  ~AuthNCredentialManagement() override;

  // Every operation returns 0, or: kTokenRefused (0x33: the token was refused or has expired),
  // kNoPinSet (0x35), kPermissionNotGranted (0x40: the token lacks the permission), -1 for
  // anything else (no passkey management on this key, no token, a failed exchange, another
  // status, a malformed answer). Outputs are written only on success.

  // getCredsMetadata (0x01).
  int GetCredsMetadata(std::uint32_t& stored, std::uint32_t& remaining);
  // enumerateRPsBegin (0x02), then getNextRP (0x03) for the rest; the sites come without their
  // accounts. A key without passkeys (0x2E, or a total of 0) has none.
  int EnumerateSites(std::vector<PasskeySite>& sites);
  // enumerateCredentialsBegin (0x04) for the site of rpIdHash, then getNextCredential (0x05).
  // A site without passkeys (0x2E, or a total of 0) has none.
  int EnumerateAccounts(const std::array<std::uint8_t, kRpIdHashSize>& rpIdHash, std::vector<PasskeyAccount>& accounts);
  // The counts, every site and every site's accounts. A credential id listed twice anywhere
  // fails the reading: deletion goes by id. A key ends a listing when any other request reaches
  // it between the listing's Begin and its getNext (another client's, on its own channel), and
  // refuses the getNext with 0x30; the whole store is then read again, up to kStoreReadAttempts
  // times in all.
  int ReadStore(PasskeyStore& store);
  static constexpr int kStoreReadAttempts = 3;
  // deleteCredential (0x06) of the passkey with this credential id.
  int DeleteCredential(const std::vector<std::uint8_t>& credentialId);
  // updateUserInformation (0x07): the account's credential id and user id as listed, with the
  // new user name and display name (an empty one is left out, which the key takes as removing
  // it). Refused before anything is sent on a row that does not update user information.
  int UpdateUserInformation(const PasskeyAccount& account);

  // The status byte of the last answer (0 when it was a success, -1 when there was none).
  int lastStatus() const { return lastStatus_; }

 private:
  // A listing's Begin and getNext sub-commands; name says what it lists in the log lines.
  struct Listing {
    const char* name;
    std::uint8_t beginSubCommand;
    std::uint8_t nextSubCommand;
  };
  // Takes one answer of a listing (status byte first, a success): with total, the Begin's, whose
  // total it reads first (0: nothing to take). 0 or -1.
  using ItemParser = std::function<int(const std::vector<std::uint8_t>& answer, std::uint32_t* total)>;

  // The Begin signed with params, then getNext until its total has been read; 0x2E to the Begin
  // lists nothing. 0, or a result of refusal or -1 at the first failure.
  int runListing(const Listing& listing, CnCborPtr params, const ItemParser& parseItem);
  // One signed sub-command with params (none when null); the status byte, or -1.
  int runSigned(std::uint8_t subCommand, CnCborPtr params, std::vector<std::uint8_t>& answer);
  // One getNext on the listing's channel; the status byte, or -1.
  int runNext(std::uint8_t subCommand, std::vector<std::uint8_t>& answer);
  // One reading of the store, as ReadStore describes it.
  int readStoreOnce(PasskeyStore& store);
  // Whether the key has passkey management, logged when it has none.
  bool hasPasskeyManagement() const;

  // Answer parsers over the whole answer (status byte first, a success status).
  int parseMetadata(const std::vector<std::uint8_t>& answer, std::uint32_t& stored, std::uint32_t& remaining) const;
  // The site of an RP answer; with total, the Begin answer's totalRPs too (read first: a total
  // of 0 leaves the site unread).
  int parseSite(const std::vector<std::uint8_t>& answer, PasskeySite& site, std::uint32_t* total) const;
  int parseAccount(const std::vector<std::uint8_t>& answer, PasskeyAccount& account, std::uint32_t* total) const;
  // A listing's total at key: an unsigned integer no larger than limit. 0 or -1.
  int readTotal(const cn_cbor* body, std::int32_t key, const char* name, std::size_t limit, std::uint32_t& total) const;

  int lastStatus_ = -1;
};
