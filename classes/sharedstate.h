// What the window's thread and the workers share about the attached key. Scalars are atomics:
// a worker writes workerStatus (and workerTask) before it sets workerPosted with release order,
// and the poll reads workerPosted with acquire order before it looks at them. The lists and the
// PIN fields are replaced whole under a lock. Workers hold a share of this state, so it outlives
// every one of them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "authn/ctapcommand.h"
#include "authn/templateinfo.h"
#include "pintext.h"

// Task codes (workerTask).
enum WorkerTask : int {
  kTaskNone = -1,
  kTaskRefresh = 1,
  kTaskCancel = 2,
  kTaskEnroll = 3,
  kTaskDelete = 4,
  kTaskReset = 5,
};

// Result codes (workerStatus).
enum WorkerResult : int {
  kResultNone = -1,
  kResultRefreshed = 1000,
  kResultDeleteCancelled = 1002,
  kResultDeleteNoToken = 1003,
  kResultDeleted = 1004,
  kResultDeleteFailed = 1005,
  kResultSampleTaken = 1009,
  kResultEnrollFailed = 1010,
  kResultEnrollNoToken = 1011,
  kResultSampleRefused = 1014,
  kResultEnrollDone = 1015,
  kResultEnrollCancelled = 1016,
  kResultResetRefused = 1017,  // the key answered the reset with a status other than 0 (resetStatus)
  kResultResetFailed = 1018,   // the reset's exchange failed; whether the key reset is unknown
};

// What the PIN screen is for (pinMode). The key probe stores its finding in the same field:
// kProbeHasPin (1) or kProbeNoPin (2), or a negative failure.
enum PinMode : int {
  kPinModeChange = 0,
  kPinModeVerifyBlocked = 1,  // fingerprint matching is blocked: the PIN releases it
  kPinModeCreate = 2,
  kPinModeVerifyForDelete = 3,
  kPinModeVerifyForEnrol = 7,  // verify before enrolling (kPinModeCreate when no PIN is set)
};

// Results of the key probe (probeKey).
enum ProbeResult : int {
  kProbeDone = 0,    // the PIN operation succeeded
  kProbeHasPin = 1,  // a probe alone: the key has a PIN
  kProbeNoPin = 2,   // a probe alone: the key supports a PIN but has none
  kProbeFailed = -1,
  kProbeNoRetries = -2,  // no PIN retries left
  kProbeBlocked = -3,    // blocked until the key is power-cycled
  kProbeWrongPin = -4,
};

// What the alert screen says (alertKind).
enum AlertKind : int {
  kAlertGeneralFailure = 0,
  kAlertNoPinRetries = 1,
  kAlertReplugKey = 2,
  kAlertResetTooLate = 3,  // refused: only allowed just after the key was plugged in
  kAlertResetNoTouch = 4,  // refused: no touch came in time
  kAlertResetRefused = 5,  // refused with another status (resetStatus)
  kAlertResetFailed = 6,   // the reset's answer was lost
};

// The alert that explains a reset the key answered with status.
AlertKind alertKindForResetStatus(int status);

// The key holds at most this many fingerprints.
inline constexpr int kMaxFingerprints = 3;
// The good samples one fingerprint takes; sampleProgress counts them.
inline constexpr int kSamplesPerFingerprint = 5;

class SharedState {
 public:
  ~SharedState();

  std::vector<CTAPCommand> keyList() const;
  void setKeyList(std::vector<CTAPCommand> list);
  std::vector<TemplateInfo> templateList() const;
  void setTemplateList(std::vector<TemplateInfo> list);
  std::size_t templateCount() const;

  PinBytes currentPin() const;
  void setCurrentPin(const PinBytes& pin);
  PinBytes newPin() const;
  void setNewPin(const PinBytes& pin);

  // Reports a worker's result: the codes first, then the flag, then the post listener.
  void post();  // the codes already stored
  void post(int status);
  void post(int task, int status);
  // Called on the posting thread after every post: the window's side wakes its poll with it,
  // so the poll need not run while nothing is posted. Empty: nobody is told.
  void setPostListener(std::function<void()> listener);

  // The enrolment worker's wait for the user's choice after a completed fingerprint.
  void setEnrollDecision(int decision);
  // Blocks while enrollDecision is 0; returns it.
  int waitForEnrollDecision();

  std::atomic<int> selectedTemplate{0};
  std::atomic<int> sampleProgress{0};
  // The key's feedback code (1 to 9) for the last refused sample, stored before the refusal is
  // posted, for the hint that says what to change.
  std::atomic<int> refusedSampleStatus{0};
  std::atomic<int> workerTask{kTaskNone};
  std::atomic<int> workerStatus{kResultNone};
  std::atomic<bool> workerPosted{false};
  std::atomic<bool> keyPresent{false};
  std::atomic<int> pinRetries{-1};
  std::atomic<int> fingerRetries{-1};
  std::atomic<int> pinOutcome{0};
  std::atomic<int> alertKind{0};
  std::atomic<int> pinMode{1};
  std::atomic<int> keyConnected{0};
  std::atomic<bool> pinNotSet{false};
  std::atomic<int> enrollDecision{0};
  // The status byte of a refused factory reset, for the message that explains it.
  std::atomic<int> resetStatus{-1};

  // Window's thread only.
  std::string keyPath;
  std::string productId;  // four upper-case hexadecimal digits, or empty

 private:
  mutable std::mutex lock_;
  std::vector<CTAPCommand> keyList_;
  std::vector<TemplateInfo> templateList_;
  PinBytes currentPin_;
  PinBytes newPin_;
  std::condition_variable decisionChanged_;
  std::function<void()> postListener_;
};
