// Key discovery, the probe of the handled key, and what the screens learn of it.
#include <algorithm>
#include <array>
#include <cstdio>

#include "authngetinfo.h"
#include "authnmanager.h"
#include "keyprofile.h"
#include "workcommon.h"
#include "workers.h"

namespace {

// Whether the key has a PIN: from what it said of itself at discovery, else from a getInfo
// (whose answer joins its facts). kHasPin, kNoPin or kFailed.
ProbeResult readPinPresence(SharedState& state, CTAPCommand& entry) {
  if (!entry.facts().pinKnown) {
    AuthNGetInfo info(entry);
    if (info.Getinfo() != 0) return ProbeResult::kFailed;
    const int clientPin = info.GetOptionStatus(AuthNGetInfo::kOptionClientPin);
    if (clientPin == AuthNGetInfo::kOptionNotReported) return ProbeResult::kFailed;
    KeyFacts learnt = entry.facts();
    learnt.pinKnown = true;
    learnt.hasPin = clientPin == AuthNGetInfo::kOptionTrue;
    entry.setFacts(learnt);
    state.rememberKeyFacts(entry);
  }
  state.pinNotSet = !entry.facts().hasPin;
  return entry.facts().hasPin ? ProbeResult::kHasPin : ProbeResult::kNoPin;
}

// An AAGUID as 8-4-4-4-12 lower-case hexadecimal digits; empty when it is all zero (a key that
// does not say).
std::string aaguidText(const std::array<std::uint8_t, 16>& aaguid) {
  if (std::all_of(aaguid.begin(), aaguid.end(), [](std::uint8_t byte) { return byte == 0; })) return {};
  std::string text;
  for (std::size_t index = 0; index < aaguid.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", aaguid[index]);
    text += digits;
  }
  return text;
}

// What the information screen says of the handled key (the first of the list).
KeyIdentity identityOfFirst(const std::vector<CTAPCommand>& keys) {
  KeyIdentity identity;
  if (keys.empty()) return identity;
  const CTAPCommand& key = keys.front();
  identity.vendorId = key.vendorId();
  identity.productId = key.productId();
  identity.productName = key.facts().productName;
  identity.aaguid = aaguidText(key.facts().aaguid);
  if (key.facts().firmwareVersionKnown) identity.firmwareVersion = std::to_string(key.facts().firmwareVersion);
  return identity;
}

// What a key offers the screens, from its rows and what it said of itself.
KeyOffer offerOf(const CTAPCommand& key) {
  const KeyCapabilities& capabilities = key.keyCapabilities();
  const KeyProfile& fingerprints = *capabilities.fingerprints;
  KeyOffer offer;
  offer.supportedModel = capabilities.supportedModel();
  offer.fingerprints = capabilities.hasFingerprints();
  offer.maxFingerprints = fingerprints.maxFingerprints;
  // A kind whose keys say how many samples make a fingerprint: what this key said, when known.
  offer.samplesPerFingerprint =
      fingerprints.samplesPerFingerprint != 0 ? fingerprints.samplesPerFingerprint : key.facts().maxCaptureSamples;
  offer.listNeedsPin = fingerprints.enumerateNeedsToken;
  offer.namedFingerprints = fingerprints.friendlyNames;
  offer.passkeys = capabilities.hasPasskeys();
  offer.passkeyRename = capabilities.passkeys->updatesUserInformation;
  offer.pinChangeRequired = key.facts().forcePinChange;
  offer.alwaysUv = key.facts().alwaysUv;
  return offer;
}

}  // namespace

ProbeResult probeKey(SharedState& state) {
  std::optional<CTAPCommand> entry = work::handledKey(state);
  if (!entry) return ProbeResult::kFailed;
  const ProbeResult result = readPinPresence(state, *entry);
  AuthNClientPin pin(*entry);
  work::storeCounterRead(state.pinRetries, pin.GetRetries());
  return result;
}

namespace {

// The first key of the list becomes the handled one: what the information screen says of it,
// and its probe. Its path; empty when no key is listed.
std::string takeUpHandledKey(SharedState& state) {
  const std::vector<CTAPCommand> keys = state.keyList();
  std::string foundPath;
  if (!keys.empty() && keys.front().devicePath()) foundPath = *keys.front().devicePath();
  state.keyPresent = !foundPath.empty();
  state.setKeyIdentity(identityOfFirst(keys));
  if (!state.keyPresent.load()) return foundPath;
  state.chooseKey(foundPath);
  const ProbeResult probed = probeKey(state);
  state.pinMode = pinModeAfterProbe(probed, state.pinMode.load());
  if (probeFailed(probed)) state.keyPresent = false;
  return foundPath;
}

}  // namespace

std::string discoverKeys(SharedState& state, const std::vector<std::string>& devicePaths) {
  std::vector<CTAPCommand> keys;
  if (EnumerateDevices(keys, devicePaths) < 0) return {};
  state.setKeyList(std::move(keys));
  return takeUpHandledKey(state);
}

std::string switchToKey(SharedState& state, const std::string& path) {
  if (!state.chooseKey(path)) {
    state.keyPresent = false;
    return {};
  }
  return takeUpHandledKey(state);
}

bool listArrivedKeys(SharedState& state, const std::vector<std::string>& devicePaths) {
  std::vector<CTAPCommand> arrived;
  if (EnumerateDevices(arrived, devicePaths, state.keyPaths()) <= 0) return false;
  return state.addKeys(std::move(arrived));
}

std::vector<KeyChoice> attachedKeys(const SharedState& state) {
  std::vector<KeyChoice> choices;
  for (const CTAPCommand& key : state.keyList()) {
    if (!key.devicePath()) continue;
    const KeyOffer offer = offerOf(key);
    KeyChoice choice;
    choice.path = *key.devicePath();
    choice.productName = key.facts().productName;
    choice.supportedModel = offer.supportedModel;
    choice.fingerprints = offer.fingerprints;
    choice.passkeys = offer.passkeys;
    choice.pluggedOrder = state.pluggedOrder(choice.path);
    choice.handled = choice.path == state.chosenKeyPath() && state.keyPresent.load();
    choices.push_back(std::move(choice));
  }
  return choices;
}

bool firstKeyIsManaged(SharedState& state) {
  const std::optional<CTAPCommand> key = work::handledKey(state);
  if (!key) return false;
  const KeyOffer offer = offerOf(*key);
  state.productId.clear();
  if (offer.supportedModel) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", key->profile().productId);
    state.productId = digits;
  }
  state.setKeyOffer(offer);
  state.setPinSessionStands(offer.listNeedsPin);
  state.listLocked = false;
  state.askListPin = offer.listNeedsPin;
  state.keyFull = false;
  return true;
}
