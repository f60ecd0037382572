/*
 * Guards the key list, sessions, PINs and offer with one mutex, and hands worker results to the
 * poll through a queue. The plain getters return copies, so callers work on them without the lock;
 * changes go back through the setters or rememberKeyFacts(). setKeyList() and chooseKey() decide
 * which key stands first, while numberNewKeys() gives a new path its plug-in number. A worker
 * calls post(), which queues its codes, raises workerPosted and calls the listener; takePosted()
 * then empties the queue in order. The mutex is not recursive, so code holding it must not call a
 * method that locks.
 */
#include "sharedstate.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "authnclientpin.h"
#include "ctapcommand.h"
#include "keyprofile.h"
#include "templateinfo.h"

// The limits are the supported model's until setKeyOffer() or updateKeyOffer() replaces them.
SharedState::SharedState() {
  keyOffer_.maxFingerprints = supportedModelProfile().maxFingerprints;
  keyOffer_.samplesPerFingerprint = supportedModelProfile().samplesPerFingerprint;
}

SharedState::~SharedState() = default;

std::vector<CTAPCommand> SharedState::keyList() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return keyList_;
}

namespace {

// An entry without a device path matches no path, not even an empty one.
bool isAt(const CTAPCommand& entry, const std::string& path) {
  return entry.devicePath().has_value() && *entry.devicePath() == path;
}

// Moves the entry at path to the front; false when none is there.
bool bringToFront(std::vector<CTAPCommand>& list, const std::string& path) {
  const auto found = std::find_if(list.begin(), list.end(), [&path](const CTAPCommand& entry) { return isAt(entry, path); });
  if (found == list.end()) return false;
  // Rotating keeps the order of the others: with C chosen, A B C becomes C A B, where a swap would
  // give C B A.
  std::rotate(list.begin(), found, found + 1);
  return true;
}

}  // namespace

void SharedState::setKeyList(std::vector<CTAPCommand> list) {
  const std::lock_guard<std::mutex> guard(lock_);
  keyList_ = std::move(list);
  // Keys found together count as plugged in in the order they were found; then the one whose
  // rows rank first is handled first (the supported model, then a key with fingerprints of
  // another kind, then one without), unless the user chose one that is still attached.
  numberNewKeys();
  // The sort is stable, so keys of equal rank stay in the order they were found.
  std::stable_sort(keyList_.begin(), keyList_.end(), [](const CTAPCommand& first, const CTAPCommand& second) {
    return first.keyCapabilities().rank() < second.keyCapabilities().rank();
  });
  // The result is ignored: when the chosen key is absent the ranking stands, and the path stays
  // remembered so that key goes first again in a later list that has it.
  if (!chosenPath_.empty()) bringToFront(keyList_, chosenPath_);
  // A key missing from the new list was pulled out: when it comes back it counts as plugged anew.
  for (auto numbered = pluggedOrder_.begin(); numbered != pluggedOrder_.end();) {
    const std::string& path = numbered->first;
    const bool listed =
        std::any_of(keyList_.begin(), keyList_.end(), [&path](const CTAPCommand& entry) { return isAt(entry, path); });
    numbered = listed ? std::next(numbered) : pluggedOrder_.erase(numbered);
  }
}

bool SharedState::addKeys(std::vector<CTAPCommand> arrived) {
  const std::lock_guard<std::mutex> guard(lock_);
  bool added = false;
  for (CTAPCommand& entry : arrived) {
    if (!entry.devicePath()) continue;
    const std::string& path = *entry.devicePath();
    // The check runs against the growing list, so a path that occurs twice in arrived is added
    // once. Nothing is sorted here, which leaves the handled key first.
    if (std::any_of(keyList_.begin(), keyList_.end(), [&path](const CTAPCommand& known) { return isAt(known, path); })) {
      continue;
    }
    keyList_.push_back(std::move(entry));
    added = true;
  }
  numberNewKeys();
  return added;
}

bool SharedState::forgetKey(const std::string& path) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found =
      std::find_if(keyList_.begin(), keyList_.end(), [&path](const CTAPCommand& entry) { return isAt(entry, path); });
  if (found == keyList_.end()) return false;
  // chosenPath_ is left as it is, so chosenKeyPath() still names the key after it went.
  keyList_.erase(found);
  // A key plugged in again counts as plugged in anew.
  pluggedOrder_.erase(path);
  return true;
}

bool SharedState::chooseKey(const std::string& path) {
  const std::lock_guard<std::mutex> guard(lock_);
  // A path that is not listed leaves the earlier choice in place.
  if (!bringToFront(keyList_, path)) return false;
  chosenPath_ = path;
  return true;
}

std::string SharedState::chosenKeyPath() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return chosenPath_;
}

std::vector<std::string> SharedState::keyPaths() const {
  const std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> paths;
  for (const CTAPCommand& entry : keyList_) {
    if (entry.devicePath()) paths.push_back(*entry.devicePath());
  }
  return paths;
}

int SharedState::pluggedOrder(const std::string& path) const {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = pluggedOrder_.find(path);
  // Numbers start at 1, which leaves 0 free for a path without one, including a key that was
  // pulled out.
  return found == pluggedOrder_.end() ? 0 : found->second;
}

// Takes no lock itself, since its callers hold it. keysSeen_ only grows, so numbers are not
// reused: keys A and B get 1 and 2, and A, pulled out and plugged in again, gets 3.
void SharedState::numberNewKeys() {
  for (const CTAPCommand& entry : keyList_) {
    if (entry.devicePath() && pluggedOrder_.count(*entry.devicePath()) == 0) {
      pluggedOrder_[*entry.devicePath()] = ++keysSeen_;
    }
  }
}

void SharedState::rememberKeyFacts(const CTAPCommand& learnt) {
  const std::lock_guard<std::mutex> guard(lock_);
  for (CTAPCommand& entry : keyList_) {
    // Two empty optionals compare equal, so without has_value() a command with no path would give
    // its facts to every entry that has none.
    if (entry.devicePath().has_value() && entry.devicePath() == learnt.devicePath()) {
      entry.setFacts(learnt.facts());
    }
  }
}

KeyIdentity SharedState::keyIdentity() const {
  const std::lock_guard<std::mutex> guard(lock_);
  KeyIdentity identity = keyIdentity_;
  identity.keysAttached = static_cast<int>(keyList_.size());
  return identity;
}

void SharedState::setKeyIdentity(KeyIdentity identity) {
  const std::lock_guard<std::mutex> guard(lock_);
  keyIdentity_ = std::move(identity);
}

KeyOffer SharedState::keyOffer() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return keyOffer_;
}

void SharedState::setKeyOffer(const KeyOffer& offer) {
  const std::lock_guard<std::mutex> guard(lock_);
  keyOffer_ = offer;
}

// change runs with the lock held, so it must not call a SharedState method that locks, or the
// thread deadlocks. It works on a copy: if it throws, the stored offer is unchanged.
void SharedState::updateKeyOffer(const std::function<void(KeyOffer&)>& change) {
  const std::lock_guard<std::mutex> guard(lock_);
  KeyOffer changed = keyOffer_;
  change(changed);
  keyOffer_ = changed;
}

void SharedState::keepPinSession(std::unique_ptr<AuthNClientPin> session) {
  // Declared before the guard, so it is destroyed after the guard: the old session is torn down
  // once the lock is free.
  std::unique_ptr<AuthNClientPin> replaced;
  const std::lock_guard<std::mutex> guard(lock_);
  replaced = std::exchange(pinSession_, std::move(session));
}

std::unique_ptr<AuthNClientPin> SharedState::takePinSession() {
  const std::lock_guard<std::mutex> guard(lock_);
  // A standing session is copied and stays for the next task; otherwise the move below leaves
  // none, and a second take gets null.
  if (pinSessionStands_ && pinSession_ != nullptr) return std::make_unique<AuthNClientPin>(*pinSession_);
  return std::move(pinSession_);
}

// Both sessions leave under one lock, so no other thread finds one dropped and the other still
// kept. Whether sessions stand is not changed.
void SharedState::dropPinSession() {
  std::unique_ptr<AuthNClientPin> dropped;
  std::unique_ptr<AuthNClientPin> droppedPasskeys;
  const std::lock_guard<std::mutex> guard(lock_);
  dropped = std::move(pinSession_);
  droppedPasskeys = std::move(passkeySession_);
}

void SharedState::keepPasskeySession(std::unique_ptr<AuthNClientPin> session) {
  std::unique_ptr<AuthNClientPin> replaced;
  const std::lock_guard<std::mutex> guard(lock_);
  replaced = std::exchange(passkeySession_, std::move(session));
}

std::unique_ptr<AuthNClientPin> SharedState::passkeySession() const {
  const std::lock_guard<std::mutex> guard(lock_);
  if (passkeySession_ == nullptr) return nullptr;
  // The caller gets an object of its own, so dropPasskeySession() can run while a worker still
  // uses it.
  return std::make_unique<AuthNClientPin>(*passkeySession_);
}

void SharedState::dropPasskeySession() {
  std::unique_ptr<AuthNClientPin> dropped;
  const std::lock_guard<std::mutex> guard(lock_);
  dropped = std::move(passkeySession_);
}

void SharedState::setPinSessionStands(bool stands) {
  const std::lock_guard<std::mutex> guard(lock_);
  pinSessionStands_ = stands;
}

std::string SharedState::pendingName() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return pendingName_;
}

void SharedState::setPendingName(std::string name) {
  const std::lock_guard<std::mutex> guard(lock_);
  pendingName_ = std::move(name);
}

bool SharedState::fingerprintLimitReached() const {
  const int most = keyOffer().maxFingerprints;
  // With a limit of 5, the fifth fingerprint makes this true. The test for most > 0 keeps a limit
  // of 0 from counting as reached by an empty list; then keyFull alone decides. Both getters lock,
  // so this method must not.
  return keyFull.load() || (most > 0 && templateCount() >= static_cast<std::size_t>(most));
}

std::vector<TemplateInfo> SharedState::templateList() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return templateList_;
}

void SharedState::setTemplateList(std::vector<TemplateInfo> list) {
  const std::lock_guard<std::mutex> guard(lock_);
  templateList_ = std::move(list);
}

std::size_t SharedState::templateCount() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return templateList_.size();
}

std::vector<std::string> SharedState::fingerprintNames() const {
  const std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> names;
  names.reserve(templateList_.size());
  for (const TemplateInfo& listed : templateList_) names.push_back(listed.friendlyName);
  return names;
}

PinBytes SharedState::currentPin() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return currentPin_;
}

PinBytes SharedState::takeCurrentPin() {
  const std::lock_guard<std::mutex> guard(lock_);
  // Reading and emptying happen under one lock, so two callers cannot both take the same PIN.
  return std::exchange(currentPin_, PinBytes{});
}

void SharedState::setCurrentPin(const PinBytes& pin) {
  const std::lock_guard<std::mutex> guard(lock_);
  currentPin_ = pin;
}

PinBytes SharedState::newPin() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return newPin_;
}

PinBytes SharedState::takeNewPin() {
  const std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(newPin_, PinBytes{});
}

std::vector<std::uint8_t> SharedState::openEnrolment() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return openEnrolment_;
}

void SharedState::setOpenEnrolment(std::vector<std::uint8_t> templateId) {
  const std::lock_guard<std::mutex> guard(lock_);
  openEnrolment_ = std::move(templateId);
}

void SharedState::setNewPin(const PinBytes& pin) {
  const std::lock_guard<std::mutex> guard(lock_);
  newPin_ = pin;
}

void SharedState::post() {
  std::function<void()> listener;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // The codes are copied into the queue, so two results posted before the poll runs keep their
    // own codes, though the atomics hold only the later ones.
    posted_.push_back({workerTask.load(), workerStatus.load(), refusedSampleStatus.load()});
    workerPosted.store(true, std::memory_order_release);
    listener = postListener_;
  }
  // Called after the lock is released, since a listener that calls takePosted() would otherwise
  // deadlock.
  if (listener) listener();
}

bool SharedState::takePosted(PostedResult& next) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (posted_.empty()) {
    // next is left untouched when nothing waits.
    workerPosted.store(false, std::memory_order_release);
    return false;
  }
  next = posted_.front();
  posted_.pop_front();
  // The flag changes under the same lock as the queue: with two results waiting it stays set after
  // the first take and clears after the second.
  workerPosted.store(!posted_.empty(), std::memory_order_release);
  return true;
}

void SharedState::dropPosted() {
  const std::lock_guard<std::mutex> guard(lock_);
  posted_.clear();
  workerPosted.store(false, std::memory_order_release);
}

void SharedState::post(WorkerResult status) {
  workerStatus.store(status, std::memory_order_relaxed);
  post();
}

void SharedState::setPostListener(std::function<void()> listener) {
  const std::lock_guard<std::mutex> guard(lock_);
  // A post() already under way may still call its copy of the earlier listener, so what that one
  // captures must outlive the call.
  postListener_ = std::move(listener);
}

void SharedState::post(WorkerTask task, WorkerResult status) {
  workerTask.store(task, std::memory_order_relaxed);
  post(status);
}

void SharedState::setEnrollDecision(int decision) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Stored under the lock so the change cannot fall between the waiter's test and its sleep,
    // where the notification would be lost.
    enrollDecision.store(decision);
  }
  decisionChanged_.notify_all();
}

// The decision is not cleared here: the next wait returns at once unless it was set back to 0
// first. The lock is released while waiting, so other threads can go on using the state.
int SharedState::waitForEnrollDecision() {
  std::unique_lock<std::mutex> guard(lock_);
  decisionChanged_.wait(guard, [this] { return enrollDecision.load() != 0; });
  return enrollDecision.load();
}

// kDone also keeps the current mode, since only the two findings of a probe alone choose a screen.
PinMode pinModeAfterProbe(ProbeResult finding, PinMode current) {
  if (finding == ProbeResult::kHasPin) return PinMode::kVerifyBlocked;
  if (finding == ProbeResult::kNoPin) return PinMode::kCreate;
  return current;
}

// Meant for a refused reset: a status of 0 would come out as kResetRefused too.
AlertKind alertKindForResetStatus(int status) {
  constexpr int kStatusNotAllowed = 0x30;         // only just after the key was plugged in
  constexpr int kStatusUserActionTimeout = 0x2F;  // no touch in time
  if (status == kStatusNotAllowed) return AlertKind::kResetTooLate;
  if (status == kStatusUserActionTimeout) return AlertKind::kResetNoTouch;
  return AlertKind::kResetRefused;
}
