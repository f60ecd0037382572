// Screen switches after a delay, and the poll that turns posted worker results into them.
// Navigation knows the screens only by their tags and by the two views below; the application
// registers how each screen is made.
#pragma once

namespace scene {
class Scene;
}

// Scene tags: how the running screen is recognised.
enum SceneTag : int {
  kTagStart = 2000,
  kTagList = 2002,
  kTagRegistration = 2004,
  kTagPin = 2005,
  kTagInfo = 2006,
  kTagReset = 2007,
  kTagResult = 2008,
  kTagAlert = 2009,
  kTagPasskeys = 2010,
  kTagKeys = 2011,
};

// How the screen of a tag is made (null when it cannot be); registered once by the application.
using ScreenMaker = scene::Scene* (*)();
void registerScreen(int tag, ScreenMaker make);

// The enrolment screen as the poll updates it in place.
class EnrolmentView {
 public:
  virtual ~EnrolmentView() = default;
  virtual void showProgress() = 0;
  virtual void restartWaitAnimation() = 0;
  virtual void resetProgress() = 0;
  // True when no further fingerprint can be enrolled.
  virtual bool showEnrollmentDone() = 0;
  // A refused sample: the picture the next good sample would bring flashes briefly, and the hint
  // for the key's feedback code (sampleStatus, 1 to 9) says what to change.
  virtual void flashRefusedSample(int sampleStatus) = 0;
};

// The start screen as it is told, again, that no key is there.
class StartView {
 public:
  virtual ~StartView() = default;
  virtual void showInsertHint() = 0;
};

// A screen that shows the attached keys (or that several are attached), told when one came or
// went.
class KeyChoiceView {
 public:
  virtual ~KeyChoiceView() = default;
  virtual void showAttachedKeys() = 0;
};

// Each queues, on the running screen, the switch to a new screen of its kind after delay
// seconds, with a 0.2 s cross-fade. The switch dies with the screen that queued it.
void goToList(float delaySeconds);
void goToPin(float delaySeconds);
void goToReset(float delaySeconds);
void goToRegistration(float delaySeconds);
void goToAlert(float delaySeconds);
void goToResult(float delaySeconds);
void goToPasskeys(float delaySeconds);
void goToKeys(float delaySeconds);
void goToInfo();
void goToStart();

// The start screen as the window's first screen.
void runStartScreen();
// The key is gone: the start screen says so, and if another screen runs, it follows.
void showKeyGone();
// A key came or went beside the handled one: the running screen shows the keys anew when it
// shows them at all.
void showKeysChanged();

// Acts on a posted worker result; runs on the window's thread every 0.01 s while a result may
// wait (a post wakes it).
void pollWorkerResult();
