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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "passkeys.h"
#include "pintext.h"

// The key transport's types, complete only in the core's own sources: nothing above the core
// sees a command class.
class CTAPCommand;
class AuthNClientPin;
struct TemplateInfo;

// Task codes (workerTask).
enum class WorkerTask : int {
  kNone = -1,
  kRefresh = 1,
  kCancel = 2,
  kEnroll = 3,
  kDelete = 4,
  kReset = 5,
  kRename = 6,
};

// Result codes (workerStatus).
enum class WorkerResult : int {
  kNone = -1,
  kRefreshed = 1000,
  kDeleteCancelled = 1002,
  kDeleteNoToken = 1003,
  kDeleted = 1004,
  kDeleteFailed = 1005,
  kRenamed = 1007,
  kRenameFailed = 1008,
  kRenameNoToken = 1019,  // the key took no name without a (fresh) PIN token
  kEnrollKeyFull = 1020,  // the key holds no more fingerprints; the enrolment has ended
  kSampleTaken = 1009,
  kEnrollFailed = 1010,
  kEnrollNoToken = 1011,
  kSampleRefused = 1014,
  kEnrollDone = 1015,
  kEnrollCancelled = 1016,
  kEnrollBegunAgain = 1021,  // the key had ended the enrolment left open: it begins anew
  kResetRefused = 1017,  // the key answered the reset with a status other than 0 (resetStatus)
  kResetFailed = 1018,   // the reset's exchange failed; whether the key reset is unknown
};

// What the PIN screen is for (pinMode).
enum class PinMode : int {
  kChange = 0,
  kVerifyBlocked = 1,  // fingerprint matching is blocked: the PIN releases it
  kCreate = 2,
  kVerifyForDelete = 3,
  kVerifyForEnrol = 7,  // verify before enrolling (kCreate when no PIN is set)
  kVerifyForList = 8,   // verify before the list, on a key that lists its fingerprints only under a token
  kVerifyForPasskeys = 9,  // verify before the passkeys are read, deleted or renamed
  kVerifyForRename = 10,   // verify before the fingerprint name the user typed is given again
};

// Change and create ask for a new PIN and its confirmation; the verifying modes for one PIN.
inline bool asksForNewPin(PinMode mode) { return mode == PinMode::kChange || mode == PinMode::kCreate; }

// Results of the key probe (probeKey).
enum class ProbeResult : int {
  kDone = 0,    // the PIN operation succeeded
  kHasPin = 1,  // a probe alone: the key has a PIN
  kNoPin = 2,   // a probe alone: the key supports a PIN but has none
  kFailed = -1,
  kNoRetries = -2,  // no PIN retries left
  kBlocked = -3,    // blocked until the key is power-cycled
  kWrongPin = -4,
  kNoPinSet = -6,     // the key has no PIN to verify
  kNotPermitted = -7, // the key does not grant the token asked for
  kPinPolicy = -8,    // the key's PIN policy refused it: a new PIN it does not take, or a PIN it
                      // wants changed before it grants a token
};

inline bool probeFailed(ProbeResult result) { return static_cast<int>(result) < 0; }

// The PIN screen's operations.
enum class ProbeOperation : int { kSetPin = 1, kChangePin = 2, kVerifyPin = 3 };

// The PIN screen a probe alone leads to: verify (to release blocked fingerprints) for a key
// with a PIN, create for one without; a failed probe changes nothing.
PinMode pinModeAfterProbe(ProbeResult finding, PinMode current);

// The PIN operation the result screen reports, and whether the key took it.
enum class PinOperation : int { kNone = 0, kSet = 1, kChange = 2, kVerify = 3 };
struct PinOutcome {
  PinOperation operation = PinOperation::kNone;
  bool succeeded = false;
  // A PIN was set, or verified, and the key took it: an enrolment may follow.
  bool setOrVerified() const {
    return succeeded && (operation == PinOperation::kSet || operation == PinOperation::kVerify);
  }
};

// What the alert screen says (alertKind).
enum class AlertKind : int {
  kGeneralFailure = 0,
  kNoPinRetries = 1,
  kReplugKey = 2,
  kResetTooLate = 3,  // refused: only allowed just after the key was plugged in
  kResetNoTouch = 4,  // refused: no touch came in time
  kResetRefused = 5,  // refused with another status (resetStatus)
  kResetFailed = 6,   // the reset's answer was lost
  kKeyFull = 7,       // the key holds no more fingerprints
};

// The alert that explains a reset the key answered with status.
AlertKind alertKindForResetStatus(int status);

// What the handled key offers, decided when it is found from its capabilities (and completed
// by what its sensor says at the first refresh); the screens read it whole, and it is replaced
// whole, never changed in place.
struct KeyOffer {
  // The model this program was made for (its own product ID, caption and photo).
  bool supportedModel = true;
  // Fingerprints this program manages; without, only the key's PIN, reset and information are.
  bool fingerprints = true;
  // Fingerprints the key holds at most (0: no fixed limit, the key says when it is full), and
  // good samples per fingerprint (sampleProgress counts them).
  int maxFingerprints = 0;
  int samplesPerFingerprint = 0;
  // The key lists its fingerprints only under a PIN token.
  bool listNeedsPin = false;
  // The fingerprints have names the user may change, each of at most nameLimit bytes.
  bool namedFingerprints = false;
  int nameLimit = 0;
  // Passkeys (discoverable credentials) this program can list and delete, and whether their
  // user names can be changed.
  bool passkeys = false;
  bool passkeyRename = false;
  // The key wants its PIN changed before it takes it for anything else; it asks for user
  // verification (a PIN or a finger) for everything.
  bool pinChangeRequired = false;
  bool alwaysUv = false;
};

// Why the PIN screen was opened, beyond what its mode says, for the line it shows under its
// title (window's thread).
enum class PinReason : int {
  kNone = 0,
  kKeyWantsNewPin,  // the key takes no token with its PIN until it is changed
  kKeyWantsAPin,    // the key has no PIN and asks for verification for everything
  kKeyEndedSession,  // the key took back the token the program held for the task under way
};

// What the information screen says of the handled key.
struct KeyIdentity {
  std::string productName;      // the device's USB product string; empty when unknown
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string aaguid;           // as 8-4-4-4-12 hexadecimal digits; empty when unknown
  std::string firmwareVersion;  // empty when the key gives none
  int keysAttached = 0;         // the handled key is one of these (counted when read)
};

// One attached key the user may choose to work on, as the choice shows it.
struct KeyChoice {
  std::string path;         // its device node (or the path given on the command line)
  std::string productName;  // the USB product string; empty when unknown
  bool supportedModel = false;
  bool fingerprints = false;
  bool passkeys = false;
  int pluggedOrder = 0;  // 1 for the first key seen, counting up as keys are plugged in
  bool handled = false;  // the key the window works on
};

// One posted result, as the worker left the codes when it posted.
struct PostedResult {
  WorkerTask task = WorkerTask::kNone;
  WorkerResult status = WorkerResult::kNone;
  int refusedSampleStatus = 0;  // with kSampleRefused: the key's feedback code
};

class SharedState {
 public:
  // Defined where the key transport's types are complete.
  SharedState();
  ~SharedState();

  // The attached keys; the first is the one the window works on (the handled key) while it is
  // attached.
  std::vector<CTAPCommand> keyList() const;
  // A list found anew, in the order the keys were found: each path not seen before is numbered
  // in that order, then the list is put in the order keys are handled in (the supported model
  // first), with the key the user chose first while it is attached.
  void setKeyList(std::vector<CTAPCommand> list);
  // Keys that arrived beside the listed ones join the end of the list (a path listed already is
  // passed over); false when none was new.
  bool addKeys(std::vector<CTAPCommand> arrived);
  // The key at path leaves the list; false when it was not listed.
  bool forgetKey(const std::string& path);
  // The key at path becomes the handled one (first of the list) and stays so while attached;
  // false when it is not listed.
  bool chooseKey(const std::string& path);
  // The path of the handled key, also after it went (no other key is handled in its stead until
  // one is chosen); empty before any key was taken up.
  std::string chosenKeyPath() const;
  // The paths of the listed keys, the handled one first.
  std::vector<std::string> keyPaths() const;
  // In which order the key at path was plugged in (1 for the first seen); 0 when never listed.
  int pluggedOrder(const std::string& path) const;
  // What a command learnt about its key (CTAPCommand::facts) joins the device-list entry of
  // the same device, so later commands need not ask again; a list replaced meanwhile (the key
  // went, or came back) keeps its own.
  void rememberKeyFacts(const CTAPCommand& learnt);
  KeyIdentity keyIdentity() const;
  void setKeyIdentity(KeyIdentity identity);
  KeyOffer keyOffer() const;
  void setKeyOffer(const KeyOffer& offer);
  // Replaces the offer with a copy that change has completed, under the lock.
  void updateKeyOffer(const std::function<void(KeyOffer&)>& change);
  std::vector<TemplateInfo> templateList() const;
  void setTemplateList(std::vector<TemplateInfo> list);
  std::size_t templateCount() const;
  // The names the key gives the listed fingerprints, in the list's order (empty: no name).
  std::vector<std::string> fingerprintNames() const;

  // The PINs the user typed, kept only until the operation that needs them takes them: taking
  // one leaves none kept.
  PinBytes currentPin() const;
  PinBytes takeCurrentPin();
  void setCurrentPin(const PinBytes& pin);
  PinBytes newPin() const;
  PinBytes takeNewPin();
  void setNewPin(const PinBytes& pin);

  // The template id of an enrolment the key has begun and the program left when the key took
  // back its PIN token; the enrolment goes on there after the PIN. Empty: none.
  std::vector<std::uint8_t> openEnrolment() const;
  void setOpenEnrolment(std::vector<std::uint8_t> templateId);

  // The PIN session (shared secret and PIN token) of a PIN the user just verified for a task,
  // kept in memory only until the task's worker takes it, so the task uses the token the check
  // took instead of asking the key for another. Taking, dropping or replacing it wipes the
  // one kept before.
  void keepPinSession(std::unique_ptr<AuthNClientPin> session);
  std::unique_ptr<AuthNClientPin> takePinSession();
  void dropPinSession();
  // On a key that lists its fingerprints only under a PIN token, the session stands while the
  // key stays plugged in: taking it hands out a copy and keeps it. Off: taking it empties it.
  void setPinSessionStands(bool stands);
  // The session passkey work runs with: kept while the key stays plugged in (every request
  // gets a copy) until the key refuses its token, a PIN operation or reset begins, or the key
  // goes. Dropping the PIN session drops this one too.
  void keepPasskeySession(std::unique_ptr<AuthNClientPin> session);
  std::unique_ptr<AuthNClientPin> passkeySession() const;
  void dropPasskeySession();

  // The name the rename worker gives the selected fingerprint.
  std::string pendingName() const;
  void setPendingName(std::string name);

  // Whether no further fingerprint fits: the key said it is full, or it holds the most its kind
  // may hold (KeyOffer::maxFingerprints; 0 is no fixed limit).
  bool fingerprintLimitReached() const;

  // Reports a worker's result: the codes first, then the result joins the queue of posted
  // results and the flag is set, then the post listener is called.
  void post();  // the codes already stored
  void post(WorkerResult status);
  void post(WorkerTask task, WorkerResult status);
  // The oldest posted result not yet taken, in the order they were posted; false when none
  // waits. workerPosted stays set while more wait.
  bool takePosted(PostedResult& next);
  // Forgets every posted result (a key that went away).
  void dropPosted();
  // Called on the posting thread after every post: the window's side wakes its poll with it,
  // so the poll need not run while nothing is posted. Empty: nobody is told.
  void setPostListener(std::function<void()> listener);

  // The enrolment worker's wait for the user's choice after a completed fingerprint.
  void setEnrollDecision(int decision);
  // Blocks while enrollDecision is 0; returns it.
  int waitForEnrollDecision();

  std::atomic<int> selectedTemplate{0};
  std::atomic<int> sampleProgress{0};
  // The key's feedback code for the last refused sample, stored before the refusal is posted,
  // for the hint that says what to change.
  std::atomic<int> refusedSampleStatus{0};
  std::atomic<WorkerTask> workerTask{WorkerTask::kNone};
  // An enrolment step's request is on its way to the key or the key works on it: a cancel sends
  // CTAPHID_CANCEL again while this holds, since one that reaches the key before the request
  // finds nothing to end (the key then waits for a finger). The enrolment worker sets it before
  // it looks at workerTask for a cancel, and clears it once the step's answer is in.
  std::atomic<bool> enrolmentStepUnderway{false};
  std::atomic<WorkerResult> workerStatus{WorkerResult::kNone};
  std::atomic<bool> workerPosted{false};
  std::atomic<bool> keyPresent{false};
  std::atomic<int> pinRetries{-1};
  std::atomic<int> fingerRetries{-1};
  std::atomic<PinOutcome> pinOutcome{PinOutcome{}};
  std::atomic<AlertKind> alertKind{AlertKind::kGeneralFailure};
  std::atomic<PinMode> pinMode{PinMode::kVerifyBlocked};
  std::atomic<int> keyConnected{0};
  std::atomic<bool> pinNotSet{false};
  std::atomic<int> enrollDecision{0};
  // The status byte of a refused factory reset, for the message that explains it.
  std::atomic<int> resetStatus{-1};
  // A key that lists its fingerprints only under a PIN token (KeyOffer::listNeedsPin) has not
  // been listed for want of one (listLocked); the list screen asks for the PIN once when
  // askListPin is set (the key arrived, or its token was refused).
  std::atomic<bool> listLocked{false};
  std::atomic<bool> askListPin{false};
  // The key said it holds no more fingerprints.
  std::atomic<bool> keyFull{false};
  // The key refused a PIN token the program held (it expired, was used up, or ended with a PIN
  // change, a power cycle or another client's token): the PIN screen that follows says so.
  std::atomic<bool> tokenTakenBack{false};

  // Window's thread only.
  // What the passkeys screen does when it comes up: the request the user made last, asked
  // again after the PIN when the key wanted one (never done twice: it is cleared once done).
  PasskeyRequest pendingPasskeyRequest;
  // The PIN screen was opened from the passkeys screen (to create or verify a PIN), and goes
  // back there when it is done.
  bool pinForPasskeys = false;
  // What the PIN screen learnt when the key took no PIN for passkeys (kNoPinSet: it has none;
  // kNotPermitted: it grants no passkey management), for the passkeys screen to say next.
  std::optional<ProbeResult> passkeyPinFinding;
  PinReason pinReason = PinReason::kNone;
  std::string keyPath;
  std::string productId;  // four upper-case hexadecimal digits, or empty

 private:
  void numberNewKeys();  // with the lock held

  mutable std::mutex lock_;
  std::vector<CTAPCommand> keyList_;
  // The key the user chose last; empty: the first found is handled.
  std::string chosenPath_;
  std::map<std::string, int> pluggedOrder_;
  int keysSeen_ = 0;
  std::vector<TemplateInfo> templateList_;
  PinBytes currentPin_;
  PinBytes newPin_;
  std::vector<std::uint8_t> openEnrolment_;
  std::unique_ptr<AuthNClientPin> pinSession_;
  std::unique_ptr<AuthNClientPin> passkeySession_;
  bool pinSessionStands_ = false;
  std::string pendingName_;
  KeyIdentity keyIdentity_;
  KeyOffer keyOffer_;
  std::deque<PostedResult> posted_;
  std::condition_variable decisionChanged_;
  std::function<void()> postListener_;
};
