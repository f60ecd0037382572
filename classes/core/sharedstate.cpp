#include "sharedstate.h"

#include <string.h>

#include <utility>

#include "authnclientpin.h"
#include "ctapcommand.h"
#include "keyprofile.h"
#include "templateinfo.h"

SharedState::SharedState() {
  keyOffer_.maxFingerprints = supportedModelProfile().maxFingerprints;
  keyOffer_.samplesPerFingerprint = supportedModelProfile().samplesPerFingerprint;
}

// The PINs are wiped in a way the compiler may not drop as a dead store.
SharedState::~SharedState() {
  explicit_bzero(currentPin_.bytes.data(), currentPin_.bytes.size());
  explicit_bzero(newPin_.bytes.data(), newPin_.bytes.size());
}

std::vector<CTAPCommand> SharedState::keyList() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return keyList_;
}

void SharedState::setKeyList(std::vector<CTAPCommand> list) {
  const std::lock_guard<std::mutex> guard(lock_);
  keyList_ = std::move(list);
}

void SharedState::rememberKeyFacts(const CTAPCommand& learnt) {
  const std::lock_guard<std::mutex> guard(lock_);
  for (CTAPCommand& entry : keyList_) {
    if (entry.devicePath().has_value() && entry.devicePath() == learnt.devicePath()) {
      entry.setFacts(learnt.facts());
    }
  }
}

KeyIdentity SharedState::keyIdentity() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return keyIdentity_;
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

void SharedState::updateKeyOffer(const std::function<void(KeyOffer&)>& change) {
  const std::lock_guard<std::mutex> guard(lock_);
  KeyOffer changed = keyOffer_;
  change(changed);
  keyOffer_ = changed;
}

void SharedState::keepPinSession(std::unique_ptr<AuthNClientPin> session) {
  std::unique_ptr<AuthNClientPin> replaced;
  const std::lock_guard<std::mutex> guard(lock_);
  replaced = std::exchange(pinSession_, std::move(session));
}

std::unique_ptr<AuthNClientPin> SharedState::takePinSession() {
  const std::lock_guard<std::mutex> guard(lock_);
  if (pinSessionStands_ && pinSession_ != nullptr) return std::make_unique<AuthNClientPin>(*pinSession_);
  return std::move(pinSession_);
}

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

void SharedState::setCurrentPin(const PinBytes& pin) {
  const std::lock_guard<std::mutex> guard(lock_);
  currentPin_ = pin;
}

PinBytes SharedState::newPin() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return newPin_;
}

void SharedState::setNewPin(const PinBytes& pin) {
  const std::lock_guard<std::mutex> guard(lock_);
  newPin_ = pin;
}

void SharedState::post() {
  std::function<void()> listener;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    posted_.push_back({workerTask.load(), workerStatus.load(), refusedSampleStatus.load()});
    workerPosted.store(true, std::memory_order_release);
    listener = postListener_;
  }
  if (listener) listener();
}

bool SharedState::takePosted(PostedResult& next) {
  const std::lock_guard<std::mutex> guard(lock_);
  if (posted_.empty()) {
    workerPosted.store(false, std::memory_order_release);
    return false;
  }
  next = posted_.front();
  posted_.pop_front();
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
  postListener_ = std::move(listener);
}

void SharedState::post(WorkerTask task, WorkerResult status) {
  workerTask.store(task, std::memory_order_relaxed);
  post(status);
}

void SharedState::setEnrollDecision(int decision) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    enrollDecision.store(decision);
  }
  decisionChanged_.notify_all();
}

int SharedState::waitForEnrollDecision() {
  std::unique_lock<std::mutex> guard(lock_);
  decisionChanged_.wait(guard, [this] { return enrollDecision.load() != 0; });
  return enrollDecision.load();
}

PinMode pinModeAfterProbe(ProbeResult finding, PinMode current) {
  if (finding == ProbeResult::kHasPin) return PinMode::kVerifyBlocked;
  if (finding == ProbeResult::kNoPin) return PinMode::kCreate;
  return current;
}

AlertKind alertKindForResetStatus(int status) {
  constexpr int kStatusNotAllowed = 0x30;         // only just after the key was plugged in
  constexpr int kStatusUserActionTimeout = 0x2F;  // no touch in time
  if (status == kStatusNotAllowed) return AlertKind::kResetTooLate;
  if (status == kStatusUserActionTimeout) return AlertKind::kResetNoTouch;
  return AlertKind::kResetRefused;
}
