/*
 * Runs passkey management on one key, signed with the PIN token copied in at construction: it
 * counts the stored passkeys, lists sites and their accounts, deletes a credential and changes an
 * account's user details. Requests go out through runSigned, or runNext for the later items of a
 * listing; answers are decoded after their status byte, and error statuses become results in
 * refusal. Listings share runListing, which hands every answer to a parser given by the caller.
 * Both senders record the key's status in lastStatus_, from which ReadStore tells a listing that
 * was broken off from other failures. Results are gathered in locals and reach the caller's
 * variables only after full success.
 */
#include "authncredentialmanagement.h"

#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "authnlog.h"
#include "requestmap.h"

using requestmap::putBytes;
using requestmap::putInt;
using requestmap::putItem;
using requestmap::putNamedBytes;
using requestmap::putNamedText;

static constexpr char kLogModule[] = "classes/authn/authncredentialmanagement";

namespace {

constexpr std::uint8_t kSubCommandGetCredsMetadata = 0x01;
// The two listings are pairs of a Begin (0x02, 0x04) and a getNext (0x03, 0x05). The Begin carries
// the signature and its answer the total; the getNext is sent unsigned and answers one further
// item.
constexpr std::uint8_t kSubCommandEnumerateRpsBegin = 0x02;
constexpr std::uint8_t kSubCommandEnumerateRpsGetNextRp = 0x03;
constexpr std::uint8_t kSubCommandEnumerateCredentialsBegin = 0x04;
constexpr std::uint8_t kSubCommandEnumerateCredentialsGetNextCredential = 0x05;
constexpr std::uint8_t kSubCommandDeleteCredential = 0x06;
constexpr std::uint8_t kSubCommandUpdateUserInformation = 0x07;

// subCommandParams keys.
constexpr std::int64_t kParamRpIdHash = 0x01;
constexpr std::int64_t kParamCredentialId = 0x02;
constexpr std::int64_t kParamUser = 0x03;

// Answer map keys.
constexpr std::int32_t kAnswerExistingCount = 0x01;
constexpr std::int32_t kAnswerRemainingCount = 0x02;
constexpr std::int32_t kAnswerRp = 0x03;
constexpr std::int32_t kAnswerRpIdHash = 0x04;
// Read from a Begin's answer only, like kAnswerTotalCredentials; the getNext answers are parsed
// without a total.
constexpr std::int32_t kAnswerTotalRps = 0x05;
constexpr std::int32_t kAnswerUser = 0x06;
constexpr std::int32_t kAnswerCredentialId = 0x07;
constexpr std::int32_t kAnswerTotalCredentials = 0x09;

constexpr char kCredentialType[] = "public-key";

constexpr int kStatusSuccess = 0x00;
// Means an empty list when it answers a Begin, but a refusal when it answers a getNext.
constexpr int kStatusNoCredentials = 0x2E;
// CTAP2_ERR_NOT_ALLOWED: to a getNext, the listing it would continue has ended.
constexpr int kStatusListingBrokenOff = 0x30;
constexpr int kStatusPinAuthInvalid = 0x33;
constexpr int kStatusPinNotSet = 0x35;
constexpr int kStatusUnauthorizedPermission = 0x40;

// The value at an integer key of the given type, else null with a failure line.
const cn_cbor* valueAt(const cn_cbor* map, std::int32_t key, cn_cbor_type type, const char* name) {
  const cn_cbor* value = cn_cbor_mapget_int(map, key);
  if (value == nullptr) {
    AUTHN_FAIL("the answer has no %s", name);
    return nullptr;
  }
  // The node's value is a union, so the type has to match before a caller reads v.uint, v.bytes or
  // the map's children.
  if (value->type != type) {
    AUTHN_FAIL("%s has type %d, not %d", name, value->type, type);
    return nullptr;
  }
  return value;
}

// A text-keyed entry of an entity map: 1 with its node when it has the given type, 0 when
// absent and optional, -1 (logged) otherwise.
int namedEntry(const cn_cbor* map, const char* key, cn_cbor_type type, bool required, const char* entity,
               const cn_cbor*& value) {
  // The value may be used only when the result is 1: it is null for an absent entry, and on a type
  // mismatch it still points at the wrong node.
  value = cn_cbor_mapget_string(map, key);
  if (value == nullptr) {
    if (!required) return 0;
    AUTHN_FAIL("%s has no \"%s\"", entity, key);
    return -1;
  }
  // Callers cast the length to std::size_t, where a negative one would turn into a huge size.
  if (value->type != type || value->length < 0) {
    AUTHN_FAIL("%s's \"%s\" has type %d, not %d", entity, key, value->type, type);
    return -1;
  }
  return 1;
}

// An optional text entry as the key's bytes; empty when absent. 0 or -1.
int optionalText(const cn_cbor* map, const char* key, const char* entity, std::string& text) {
  const cn_cbor* value = nullptr;
  const int found = namedEntry(map, key, CN_CBOR_TEXT, false, entity, value);
  if (found < 0) return -1;
  // Cleared first, so an absent entry can't leave an earlier text behind. The text is copied by
  // length because cn_cbor's strings have no terminating null and don't outlive the decoded
  // answer.
  text.clear();
  if (found == 1) text.assign(value->v.str, static_cast<std::size_t>(value->length));
  return 0;
}

// A required byte string of minimum to maximum bytes. 0 or -1.
int namedBytes(const cn_cbor* map, const char* key, const char* entity, std::size_t minimum, std::size_t maximum,
               std::vector<std::uint8_t>& bytes) {
  const cn_cbor* value = nullptr;
  if (namedEntry(map, key, CN_CBOR_BYTES, true, entity, value) < 0) return -1;
  const auto length = static_cast<std::size_t>(value->length);
  // Both bounds are inclusive. A user id is read with a minimum of 0, so an empty one passes; a
  // credential id is read with a minimum of 1, so an empty one fails.
  if (length < minimum || length > maximum) {
    AUTHN_FAIL("%s's \"%s\" has %d bytes, not %d to %d", entity, key, value->length, static_cast<int>(minimum),
               static_cast<int>(maximum));
    return -1;
  }
  bytes.assign(value->v.bytes, value->v.bytes + length);
  return 0;
}

// The credential descriptor {"id": id, "type": "public-key"}; its bytes stay the caller's.
CnCborPtr credentialDescriptor(const std::vector<std::uint8_t>& credentialId, authn::Caller caller) {
  CnCborPtr descriptor = requestmap::createMap(caller);
  // "id" goes in before "type", shorter key first, which is the order CTAP2's canonical CBOR asks
  // for. The credential id has to stay alive until the request is encoded.
  if (descriptor == nullptr ||
      !putNamedBytes(descriptor.get(), "id", credentialId.data(), credentialId.size(), caller) ||
      !putNamedText(descriptor.get(), "type", kCredentialType, caller)) {
    return nullptr;
  }
  return descriptor;
}

// Applies the same bounds as parseAccount, so an id taken from a listing passes here. It has to
// run before anything is sent, as its failure line says that nothing was.
bool validCredentialId(const std::vector<std::uint8_t>& credentialId) {
  if (credentialId.empty() || credentialId.size() > AuthNCredentialManagement::kMaxCredentialIdSize) {
    AUTHN_FAIL("the credential id has %d bytes, not 1 to %d; nothing sent", static_cast<int>(credentialId.size()),
               static_cast<int>(AuthNCredentialManagement::kMaxCredentialIdSize));
    return false;
  }
  return true;
}

// The result of an error status to what (logged as the key's refusal of it). 0x33 is a refused
// token whatever the fingerprint row says of it: passkey management needs the token the session
// took for it, and the caller asks for the PIN again.
int refusal(int status, const char* what) {
  // Callers handle success first, since 0x00 would fall into the default and come back as -1. The
  // default also covers 0x30, so -1 alone doesn't show that a listing was broken off; lastStatus_
  // does.
  switch (status) {
    case kStatusPinAuthInvalid:
      AUTHN_FAIL("the key refused the token for %s (0x33)", what);
      return AuthNClientPin::kTokenRefused;
    case kStatusPinNotSet: AUTHN_FAIL("the key has no PIN (0x35)"); return AuthNClientPin::kNoPinSet;
    case kStatusUnauthorizedPermission:
      AUTHN_FAIL("the token lacks the permission for %s (0x40)", what);
      return AuthNClientPin::kPermissionNotGranted;
    default: AUTHN_FAIL("the key refused %s, status 0x%02X", what, status); return -1;
  }
}

}  // namespace

// Copies the transport state and the token of pinSession, so the token has to be taken before this
// object is made; one taken on pinSession later isn't seen here.
AuthNCredentialManagement::AuthNCredentialManagement(const AuthNClientPin& pinSession) : AuthNClientPin(pinSession) {}

AuthNCredentialManagement::~AuthNCredentialManagement() = default;

// ---- getCredsMetadata: {1: 0x01} -> {1: existing, 2: remaining}

int AuthNCredentialManagement::GetCredsMetadata(std::uint32_t& stored, std::uint32_t& remaining) {
  AUTHN_INFO("%s", "AuthNCredentialManagement::GetCredsMetadata");
  // Has to come before runSigned, which reads the command byte through keyCapabilities().passkeys.
  if (!hasPasskeyManagement()) return -1;
  std::vector<std::uint8_t> answer;
  const int status = runSigned(kSubCommandGetCredsMetadata, nullptr, answer);
  if (status < 0) return -1;
  if (status != kStatusSuccess) return refusal(status, "the counts");
  // Locals keep the caller's counts unchanged when the answer can't be parsed.
  std::uint32_t existingCount = 0;
  std::uint32_t remainingCount = 0;
  if (parseMetadata(answer, existingCount, remainingCount) < 0) return -1;
  stored = existingCount;
  remaining = remainingCount;
  AUTHN_INFO("passkeys stored: %u, room for: %u", stored, remaining);
  return 0;
}

int AuthNCredentialManagement::parseMetadata(const std::vector<std::uint8_t>& answer, std::uint32_t& stored,
                                             std::uint32_t& remaining) const {
  // The caller has already judged the status byte at index 0, so decoding starts behind it. The
  // answer must hold at least that byte, or size() - 1 would wrap around.
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  const cn_cbor* existing = valueAt(body.get(), kAnswerExistingCount, CN_CBOR_UINT, "existingResidentCredentialsCount");
  if (existing == nullptr) return -1;
  const cn_cbor* room =
      valueAt(body.get(), kAnswerRemainingCount, CN_CBOR_UINT, "maxPossibleRemainingResidentCredentialsCount");
  if (room == nullptr) return -1;
  // Written only once both counts are found, and copied out before body frees the nodes.
  stored = existing->v.uint;
  remaining = room->v.uint;
  return 0;
}

// ---- Listings: a signed Begin, then getNext until the Begin's total is read

int AuthNCredentialManagement::runListing(const Listing& listing, CnCborPtr params, const ItemParser& parseItem) {
  // The Begin's answer already holds the first item, so a total of 3 takes the Begin and two
  // getNext requests. The same answer buffer serves each request, so parseItem must copy what it
  // keeps.
  std::vector<std::uint8_t> answer;
  const int status = runSigned(listing.beginSubCommand, std::move(params), answer);
  if (status < 0) return -1;
  // An empty list is a success: parseItem isn't called and the caller's list stays empty.
  if (status == kStatusNoCredentials) {
    AUTHN_INFO("%s: none (0x2E)", listing.name);
    return 0;
  }
  if (status != kStatusSuccess) return refusal(status, listing.name);
  // The non-null pointer tells parseItem that this is the Begin's answer, which has to carry the
  // total; later items are parsed with null. With a total of 0 or 1 the loop below doesn't run.
  std::uint32_t total = 0;
  if (parseItem(answer, &total) < 0) return -1;
  for (std::uint32_t read = 1; read < total; ++read) {
    // Another request to the key between the Begin and the last getNext can break the listing off
    // (0x30), so parseItem must not send anything itself.
    const int nextStatus = runNext(listing.nextSubCommand, answer);
    if (nextStatus < 0) return -1;
    // 0x2E here too: the key ends the list before the total it announced.
    if (nextStatus != kStatusSuccess) return refusal(nextStatus, listing.name);
    if (parseItem(answer, nullptr) < 0) return -1;
  }
  return 0;
}

int AuthNCredentialManagement::readTotal(const cn_cbor* body, std::int32_t key, const char* name, std::size_t limit,
                                         std::uint32_t& total) const {
  const cn_cbor* value = valueAt(body, key, CN_CBOR_UINT, name);
  if (value == nullptr) return -1;
  // Bounds the number of getNext requests before the first is sent. A total equal to the limit is
  // still accepted; a larger one fails the listing rather than cutting it short.
  if (value->v.uint > limit) {
    AUTHN_FAIL("%s is %u, more than the %d this program reads", name, value->v.uint, static_cast<int>(limit));
    return -1;
  }
  total = value->v.uint;
  return 0;
}

// ---- Sites: 0x02 -> {3: {"id", "name"?}, 4: rpIDHash, 5: totalRPs}, 0x03 -> {3, 4}

int AuthNCredentialManagement::EnumerateSites(std::vector<PasskeySite>& sites) {
  AUTHN_INFO("%s", "AuthNCredentialManagement::EnumerateSites");
  if (!hasPasskeyManagement()) return -1;
  // Filled item by item and moved into sites at the end, so a listing that fails halfway leaves
  // the caller's list as it was, while an empty one replaces it with an empty list.
  std::vector<PasskeySite> read;
  std::set<std::array<std::uint8_t, kRpIdHashSize>> hashes;
  const auto parseItem = [this, &read, &hashes](const std::vector<std::uint8_t>& answer, std::uint32_t* total) {
    PasskeySite site;
    if (parseSite(answer, site, total) < 0) return -1;
    // With a total of 0 parseSite returns before filling the site, so there is nothing to keep.
    if (total != nullptr && *total == 0) return 0;
    // The hash is what EnumerateAccounts asks with, so a repeated one would list the same accounts
    // twice. The number logged counts from one: with two sites kept, a repeat is reported as site
    // 3.
    if (!hashes.insert(site.rpIdHash).second) {
      AUTHN_FAIL("the key lists site %d twice", static_cast<int>(read.size()) + 1);
      return -1;
    }
    read.push_back(std::move(site));
    return 0;
  };
  const int result =
      runListing({"the sites", kSubCommandEnumerateRpsBegin, kSubCommandEnumerateRpsGetNextRp}, nullptr, parseItem);
  // Passed on unchanged, so that kTokenRefused and the other refusals reach the caller instead of
  // a plain -1.
  if (result < 0) return result;
  AUTHN_INFO("sites: %d", static_cast<int>(read.size()));
  sites = std::move(read);
  return 0;
}

int AuthNCredentialManagement::parseSite(const std::vector<std::uint8_t>& answer, PasskeySite& site,
                                         std::uint32_t* total) const {
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  // The total is read before the site because an answer announcing 0 needs no rp or hash; the
  // parser then succeeds with site untouched.
  if (total != nullptr) {
    if (readTotal(body.get(), kAnswerTotalRps, "totalRPs", kMaxSites, *total) < 0) return -1;
    if (*total == 0) return 0;
  }
  const cn_cbor* rp = valueAt(body.get(), kAnswerRp, CN_CBOR_MAP, "rp");
  if (rp == nullptr) return -1;
  const cn_cbor* id = nullptr;
  if (namedEntry(rp, "id", CN_CBOR_TEXT, true, "rp", id) < 0) return -1;
  site.rpId.assign(id->v.str, static_cast<std::size_t>(id->length));
  if (optionalText(rp, "name", "rp", site.rpName) < 0) return -1;
  const cn_cbor* hash = valueAt(body.get(), kAnswerRpIdHash, CN_CBOR_BYTES, "rpIDHash");
  if (hash == nullptr) return -1;
  // The copy below takes a fixed kRpIdHashSize bytes, so a shorter string would be read past its
  // end and a longer one cut off.
  if (hash->length != static_cast<std::int32_t>(kRpIdHashSize)) {
    AUTHN_FAIL("rpIDHash has %d bytes, not %d", hash->length, static_cast<int>(kRpIdHashSize));
    return -1;
  }
  std::memcpy(site.rpIdHash.data(), hash->v.bytes, kRpIdHashSize);
  return 0;
}

// ---- Accounts: 0x04 {1: rpIDHash} -> {6: user, 7: credentialID, 8: publicKey,
// 9: totalCredentials, ...}, 0x05 -> the same without the total

int AuthNCredentialManagement::EnumerateAccounts(const std::array<std::uint8_t, kRpIdHashSize>& rpIdHash,
                                                 std::vector<PasskeyAccount>& accounts) {
  AUTHN_INFO("%s", "AuthNCredentialManagement::EnumerateAccounts");
  if (!hasPasskeyManagement()) return -1;
  // The hash is the one EnumerateSites returned for the site; it travels in the signed parameters
  // and selects whose accounts are listed.
  CnCborPtr params = requestmap::createMap(AUTHN_CALLER);
  if (params == nullptr || !putBytes(params.get(), kParamRpIdHash, rpIdHash.data(), rpIdHash.size(), AUTHN_CALLER)) {
    return -1;
  }
  std::vector<PasskeyAccount> read;
  std::set<std::vector<std::uint8_t>> credentialIds;
  const auto parseItem = [this, &read, &credentialIds](const std::vector<std::uint8_t>& answer, std::uint32_t* total) {
    PasskeyAccount account;
    if (parseAccount(answer, account, total) < 0) return -1;
    if (total != nullptr && *total == 0) return 0;
    // Catches repeats within one site only; readStoreOnce checks across sites.
    if (!credentialIds.insert(account.credentialId).second) {
      AUTHN_FAIL("the key lists account %d's credential id twice", static_cast<int>(read.size()) + 1);
      return -1;
    }
    read.push_back(std::move(account));
    return 0;
  };
  const int result = runListing(
      {"the accounts", kSubCommandEnumerateCredentialsBegin, kSubCommandEnumerateCredentialsGetNextCredential},
      std::move(params), parseItem);
  if (result < 0) return result;
  AUTHN_INFO("accounts: %d", static_cast<int>(read.size()));
  accounts = std::move(read);
  return 0;
}

int AuthNCredentialManagement::parseAccount(const std::vector<std::uint8_t>& answer, PasskeyAccount& account,
                                            std::uint32_t* total) const {
  const CnCborPtr body = decodeAnswer(answer.data() + 1, answer.size() - 1, AUTHN_CALLER);
  if (body == nullptr) return -1;
  // As in parseSite, only a Begin's answer has a total, and 0 ends the parsing before the user and
  // the credential are looked for.
  if (total != nullptr) {
    if (readTotal(body.get(), kAnswerTotalCredentials, "totalCredentials", kMaxAccountsPerSite, *total) < 0) return -1;
    if (*total == 0) return 0;
  }
  const cn_cbor* user = valueAt(body.get(), kAnswerUser, CN_CBOR_MAP, "user");
  if (user == nullptr) return -1;
  // The first failure stops the chain and can leave the account partly filled; the caller's lambda
  // then drops it. Absent names become empty strings, while an absent "id" is an error.
  if (namedBytes(user, "id", "user", 0, kMaxUserIdSize, account.userId) < 0 ||
      optionalText(user, "name", "user", account.userName) < 0 ||
      optionalText(user, "displayName", "user", account.displayName) < 0) {
    return -1;
  }
  const cn_cbor* credential = valueAt(body.get(), kAnswerCredentialId, CN_CBOR_MAP, "credentialID");
  if (credential == nullptr) return -1;
  // The limits match validCredentialId, so every account listed here has an id that
  // DeleteCredential and UpdateUserInformation accept.
  return namedBytes(credential, "id", "credentialID", 1, kMaxCredentialIdSize, account.credentialId);
}

// ---- The whole store

int AuthNCredentialManagement::ReadStore(PasskeyStore& store) {
  AUTHN_INFO("%s", "AuthNCredentialManagement::ReadStore");
  int result = readStoreOnce(store);
  // A broken listing can't be resumed, so the whole store is read again. Both conditions are
  // needed: a parse failure also gives -1, but the status before it was a success. Since again
  // starts at 1, kStoreReadAttempts includes the first read: a value of 3 would allow two repeats.
  // Refusals with their own result, such as kTokenRefused, end the loop at once.
  for (int again = 1; again < kStoreReadAttempts && result == -1 && lastStatus_ == kStatusListingBrokenOff; ++again) {
    AUTHN_INFO("%s", "a listing was broken off by another request to the key (0x30): the store is read again");
    result = readStoreOnce(store);
  }
  return result;
}

int AuthNCredentialManagement::readStoreOnce(PasskeyStore& store) {
  // Collects the whole pass, so store changes only when every request succeeded and ReadStore can
  // repeat a failed pass from a blank state.
  PasskeyStore read;
  int result = GetCredsMetadata(read.stored, read.remaining);
  if (result < 0) return result;
  result = EnumerateSites(read.sites);
  if (result < 0) return result;
  std::set<std::vector<std::uint8_t>> credentialIds;
  std::size_t accounts = 0;
  // The sites listing has been read to its end by now. Starting an accounts listing inside it
  // would put another request between its getNext calls.
  for (PasskeySite& site : read.sites) {
    result = EnumerateAccounts(site.rpIdHash, site.accounts);
    if (result < 0) return result;
    for (const PasskeyAccount& account : site.accounts) {
      // A credential id alone names the target of a deletion or an update, so one that appears
      // under two sites makes the pass fail.
      if (!credentialIds.insert(account.credentialId).second) {
        AUTHN_FAIL("the key lists a credential id under two sites");
        return -1;
      }
    }
    accounts += site.accounts.size();
  }
  AUTHN_INFO("store read: %d sites, %d accounts", static_cast<int>(read.sites.size()), static_cast<int>(accounts));
  store = std::move(read);
  return 0;
}

// ---- deleteCredential: {2: {"id": credentialId, "type": "public-key"}}

int AuthNCredentialManagement::DeleteCredential(const std::vector<std::uint8_t>& credentialId) {
  AUTHN_INFO("%s", "AuthNCredentialManagement::DeleteCredential");
  if (!hasPasskeyManagement() || !validCredentialId(credentialId)) return -1;
  CnCborPtr params = requestmap::createMap(AUTHN_CALLER);
  // The descriptor refers to the bytes of credentialId, which the caller's reference keeps alive
  // until runSigned has encoded the request.
  CnCborPtr descriptor = credentialDescriptor(credentialId, AUTHN_CALLER);
  if (params == nullptr || descriptor == nullptr ||
      !putItem(params.get(), kParamCredentialId, std::move(descriptor), AUTHN_CALLER)) {
    return -1;
  }
  std::vector<std::uint8_t> answer;
  const int status = runSigned(kSubCommandDeleteCredential, std::move(params), answer);
  if (status < 0) return -1;
  return status == kStatusSuccess ? 0 : refusal(status, "the deletion");
}

// ---- updateUserInformation: {2: descriptor, 3: {"id", "name"?, "displayName"?}}

int AuthNCredentialManagement::UpdateUserInformation(const PasskeyAccount& account) {
  AUTHN_INFO("%s", "AuthNCredentialManagement::UpdateUserInformation");
  if (!hasPasskeyManagement()) return -1;
  // Reading the row relies on the hasPasskeyManagement() check above. A key whose row lacks this
  // sub-command is turned away here, before any request is built.
  if (!keyCapabilities().passkeys->updatesUserInformation) {
    AUTHN_FAIL("this key (%s) does not change user information; nothing sent", keyCapabilities().passkeys->name);
    return -1;
  }
  if (!validCredentialId(account.credentialId)) return -1;
  // Only the upper bound is checked, because parseAccount accepts an empty user id as well.
  if (account.userId.size() > kMaxUserIdSize) {
    AUTHN_FAIL("the user id has %d bytes, more than %d; nothing sent", static_cast<int>(account.userId.size()),
               static_cast<int>(kMaxUserIdSize));
    return -1;
  }
  CnCborPtr params = requestmap::createMap(AUTHN_CALLER);
  CnCborPtr descriptor = credentialDescriptor(account.credentialId, AUTHN_CALLER);
  CnCborPtr user = requestmap::createMap(AUTHN_CALLER);
  // Empty names are left out rather than sent as empty text, mirroring how optionalText reads an
  // absent entry. An account with neither name sends a user map of {"id"} alone. The entries go in
  // by rising key length, then by rising integer key, as canonical CBOR orders them.
  if (params == nullptr || descriptor == nullptr || user == nullptr ||
      !putNamedBytes(user.get(), "id", account.userId.data(), account.userId.size(), AUTHN_CALLER) ||
      (!account.userName.empty() && !putNamedText(user.get(), "name", account.userName, AUTHN_CALLER)) ||
      (!account.displayName.empty() && !putNamedText(user.get(), "displayName", account.displayName, AUTHN_CALLER)) ||
      !putItem(params.get(), kParamCredentialId, std::move(descriptor), AUTHN_CALLER) ||
      !putItem(params.get(), kParamUser, std::move(user), AUTHN_CALLER)) {
    return -1;
  }
  std::vector<std::uint8_t> answer;
  const int status = runSigned(kSubCommandUpdateUserInformation, std::move(params), answer);
  if (status < 0) return -1;
  return status == kStatusSuccess ? 0 : refusal(status, "the new user information");
}

// ---- Shared steps

bool AuthNCredentialManagement::hasPasskeyManagement() const {
  // Every public operation passes through this check before keyCapabilities().passkeys is
  // dereferenced; a new operation has to do the same.
  if (keyCapabilities().hasPasskeys()) return true;
  AUTHN_FAIL("this key has no passkey management");
  return false;
}

// {1: subCommand, 2: params, 3: protocol, 4: pinUvAuthParam over subCommand || params}
int AuthNCredentialManagement::runSigned(std::uint8_t subCommand, CnCborPtr params, std::vector<std::uint8_t>& answer) {
  // The command byte comes from the key's passkey row, so one layout serves every row. With no
  // prefix given, the signature covers the sub-command and the encoded parameters: for
  // GetCredsMetadata, which has none, just the byte 0x01. Without a token nothing is sent and the
  // status is -1. The status is kept for ReadStore.
  lastStatus_ = runSignedCommand(AUTHN_CALLER,
                                 {.command = keyCapabilities().passkeys->command,
                                  .subCommand = subCommand,
                                  .params = std::move(params),
                                  .layout = kCredentialManagementLayout},
                                 sessionToken(), {.newChannel = NewChannel::kWhenNone}, answer);
  return lastStatus_;
}

// {1: subCommand}, unsigned, on the channel the Begin ran on; no status line for each.
int AuthNCredentialManagement::runNext(std::uint8_t subCommand, std::vector<std::uint8_t>& answer) {
  // Writes a map with a single entry; for the next site that is {1: 3}, encoded as A1 01 03. It
  // returns -1 when the map can't be built.
  const auto writeRequest = [subCommand](std::uint8_t* request) {
    const CnCborPtr map = requestmap::createMap(AUTHN_CALLER);
    if (map == nullptr || !putInt(map.get(), kCredentialManagementLayout.subCommandKey, subCommand, AUTHN_CALLER)) {
      return -1;
    }
    return requestmap::encode(map.get(), request, AUTHN_CALLER);
  };
  // Opening a new channel here would separate the request from the listing its Begin started.
  // Storing the status matters most in this method, as a 0x30 to a getNext is what makes ReadStore
  // start over.
  lastStatus_ = runCommand(AUTHN_CALLER, keyCapabilities().passkeys->command, writeRequest,
                           {.newChannel = NewChannel::kNever, .statusLine = StatusLine::kNone}, answer);
  return lastStatus_;
}
