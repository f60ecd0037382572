// The key's passkeys: the store read, a passkey deleted by its credential id, an account's names
// changed, each with the standing passkey session the PIN screen left. A deletion or rename is
// followed by a fresh read of the store, so the list shown is always the key's own.
#include "authncredentialmanagement.h"
#include "passkeys.h"
#include "workcommon.h"
#include "workers.h"

namespace {

PasskeyOutcome outcomeOf(int result) {
  switch (result) {
    case 0: return PasskeyOutcome::kDone;
    case AuthNClientPin::kTokenRefused: return PasskeyOutcome::kPinNeeded;
    case AuthNClientPin::kNoPinSet: return PasskeyOutcome::kNoPin;
    case AuthNClientPin::kPermissionNotGranted: return PasskeyOutcome::kNotPermitted;
    default: return PasskeyOutcome::kFailed;
  }
}

PasskeyAccount accountOf(const PasskeyEntry& entry) {
  return PasskeyAccount{entry.credentialId, entry.userId, entry.userName, entry.displayName};
}

PasskeyList listOf(const PasskeyStore& store) {
  PasskeyList list{store.stored, store.remaining, {}};
  list.sites.reserve(store.sites.size());
  for (const PasskeySite& site : store.sites) {
    PasskeySiteEntry entry{site.rpId, site.rpName, {}};
    entry.accounts.reserve(site.accounts.size());
    for (const PasskeyAccount& account : site.accounts) {
      entry.accounts.push_back({account.credentialId, account.userId, account.userName, account.displayName});
    }
    list.sites.push_back(std::move(entry));
  }
  return list;
}

// The deletion or rename itself; a listing asks nothing first.
int runChange(AuthNCredentialManagement& manager, const PasskeyRequest& request) {
  switch (request.action) {
    case PasskeyAction::kDelete: return manager.DeleteCredential(request.passkey.credentialId);
    case PasskeyAction::kRename: return manager.UpdateUserInformation(accountOf(request.passkey));
    case PasskeyAction::kList: return 0;
  }
  return -1;
}

// A refused token is dropped so the next request asks for the PIN.
void forgetRefusedPasskeyToken(SharedState& state, PasskeyOutcome outcome) {
  if (outcome == PasskeyOutcome::kPinNeeded) state.dropPasskeySession();
}

}  // namespace

PasskeyReport runPasskeyRequest(SharedState& state, const PasskeyRequest& request) {
  PasskeyReport report;
  report.action = request.action;
  const std::optional<CTAPCommand> entry = work::handledKey(state);
  if (!entry || !state.keyOffer().passkeys) {
    report.request = report.listing = PasskeyOutcome::kNoKey;
    return report;
  }
  std::unique_ptr<AuthNClientPin> session = state.passkeySession();
  if (session == nullptr || !session->hasPinToken()) {
    report.request = report.listing = state.pinNotSet.load() ? PasskeyOutcome::kNoPin : PasskeyOutcome::kPinNeeded;
    return report;
  }
  session->setFacts(entry->facts());
  AuthNCredentialManagement manager(*session);
  report.request = outcomeOf(runChange(manager, request));
  forgetRefusedPasskeyToken(state, report.request);
  // A change the key refused for want of a token is asked again whole after the PIN; the
  // store is not read under the refused token.
  if (report.request == PasskeyOutcome::kPinNeeded) {
    report.listing = PasskeyOutcome::kPinNeeded;
    report.tokenTakenBack = true;
    return report;
  }
  PasskeyStore store;
  report.listing = outcomeOf(manager.ReadStore(store));
  forgetRefusedPasskeyToken(state, report.listing);
  report.tokenTakenBack = report.listing == PasskeyOutcome::kPinNeeded;
  if (report.listing == PasskeyOutcome::kDone) report.list = listOf(store);
  if (request.action == PasskeyAction::kList) report.request = report.listing;
  return report;
}
