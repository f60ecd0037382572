// The key's answers to the credential management command (see fuzzkey.h for the input layout),
// in a session that holds a PIN token as the workers' sessions do. The first byte chooses the
// kind of key, whose fingerprint row and PIN protocol sign the requests; the operation byte
// chooses the operation (its value modulo 6) and the passkey row (the standard 0x0A, or the
// prototype 0x41 for an odd value divided by 6):
//   operation 0  GetCredsMetadata
//   operation 1  EnumerateSites (Begin, then a getNext per further site)
//   operation 2  EnumerateAccounts of one site
//   operation 3  ReadStore: the counts, every site, every site's accounts
//   operation 4  DeleteCredential
//   operation 5  UpdateUserInformation
// Whatever the answers, a listing that succeeds stays within the bounds and holds no credential
// id twice, and one that fails hands back nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "authncredentialmanagement.h"
#include "fuzzkey.h"

namespace {

using fuzzkey::check;

constexpr int kOperationCount = 6;

void checkResult(int result) {
  check(result == 0 || result == -1 || result == AuthNClientPin::kTokenRefused || result == AuthNClientPin::kNoPinSet ||
            result == AuthNClientPin::kPermissionNotGranted,
        "a result no caller knows");
}

void checkAccounts(const std::vector<PasskeyAccount>& accounts, std::set<std::vector<std::uint8_t>>& credentialIds) {
  check(accounts.size() <= AuthNCredentialManagement::kMaxAccountsPerSite, "more accounts than the bound");
  for (const PasskeyAccount& account : accounts) {
    check(
        !account.credentialId.empty() && account.credentialId.size() <= AuthNCredentialManagement::kMaxCredentialIdSize,
        "a credential id outside 1 to 1024 bytes");
    check(account.userId.size() <= AuthNCredentialManagement::kMaxUserIdSize, "a user id longer than 64 bytes");
    check(credentialIds.insert(account.credentialId).second, "a credential id listed twice");
  }
}

void checkSites(const std::vector<PasskeySite>& sites, bool withAccounts) {
  check(sites.size() <= AuthNCredentialManagement::kMaxSites, "more sites than the bound");
  std::set<std::array<std::uint8_t, AuthNCredentialManagement::kRpIdHashSize>> hashes;
  std::set<std::vector<std::uint8_t>> credentialIds;
  for (const PasskeySite& site : sites) {
    check(hashes.insert(site.rpIdHash).second, "a site listed twice");
    check(withAccounts || site.accounts.empty(), "accounts from a listing of sites");
    checkAccounts(site.accounts, credentialIds);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkey::Input input(data, size);
  const AuthNClientPin& prototype = fuzzkey::sessionWithToken(fuzzkey::kindOf(input.byte()));
  const std::uint8_t selector = input.byte();
  const int operation = selector % kOperationCount;
  const PasskeyKind row = (selector / kOperationCount) % 2 == 0 ? PasskeyKind::kStandard : PasskeyKind::kPreview;
  fuzzkey::Key key;
  key.queueAnswers(input);
  AuthNCredentialManagement cm(prototype);
  cm.setKeyCapabilities({&cm.profile(), &passkeyProfileOfKind(row)});
  check(cm.hasPinToken(), "the session lost its PIN token");

  const std::vector<std::uint8_t> credentialId = {0xC1, 0xC2};
  int result = 0;
  switch (operation) {
    case 0: {
      std::uint32_t stored = 0xFFFFFFFF;
      std::uint32_t remaining = 0xFFFFFFFF;
      result = cm.GetCredsMetadata(stored, remaining);
      check(result == 0 || (stored == 0xFFFFFFFF && remaining == 0xFFFFFFFF), "counts from a failed answer");
      break;
    }
    case 1: {
      std::vector<PasskeySite> sites;
      result = cm.EnumerateSites(sites);
      check(result == 0 || sites.empty(), "sites from a failed listing");
      checkSites(sites, false);
      break;
    }
    case 2: {
      std::array<std::uint8_t, AuthNCredentialManagement::kRpIdHashSize> hash{};
      hash.fill(0xA1);
      std::vector<PasskeyAccount> accounts;
      result = cm.EnumerateAccounts(hash, accounts);
      check(result == 0 || accounts.empty(), "accounts from a failed listing");
      std::set<std::vector<std::uint8_t>> credentialIds;
      checkAccounts(accounts, credentialIds);
      break;
    }
    case 3: {
      PasskeyStore store;
      result = cm.ReadStore(store);
      check(result == 0 || (store.sites.empty() && store.stored == 0), "a store from a failed reading");
      checkSites(store.sites, true);
      break;
    }
    case 4: result = cm.DeleteCredential(credentialId); break;
    case 5: {
      const PasskeyAccount account{credentialId, {0x75}, "name", "display name"};
      result = cm.UpdateUserInformation(account);
      check(row == PasskeyKind::kStandard || (result == -1 && key.backend().requests().empty()),
            "user information sent to a key that does not change it");
      break;
    }
  }
  checkResult(result);
  return 0;
}
