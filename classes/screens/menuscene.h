// The base of every screen: the frame they share (logo, connection caption and icon, border)
// and, on the fingerprint list, the main-menu tabs: three, and a fourth for the passkeys of a
// key that has them.
#pragma once

#include <functional>

#include "director.h"
#include "keywork.h"
#include "navigation.h"
#include "scene.h"

class MenuScene : public scene::Scene, public KeyChoiceView {
 public:
  bool init() override;
  // With the tabs: when several keys are attached, a line under the caption that says so and
  // opens the choice of key.
  void showAttachedKeys() override;

  virtual void onChangePin();
  virtual void onFactoryReset();
  virtual void onInfo();
  virtual void onPasskeys();

 protected:
  static KeyWork& app() { return *KeyWork::current(); }
  static SharedState& shared() { return app().state(); }

  // The white background every screen has under its content.
  void addWhiteBackground();
  // A sprite placed by its anchor point, or null when the image does not exist.
  static scene::Sprite* makeSprite(const QString& image, double x, double y, double scale, double anchorX = 0.5,
                                   double anchorY = 0.5);
  static scene::Button* makeButton(const QString& normal, const QString& pressed, const QString& disabled, double x,
                                   double y, double scale, std::function<void()> onClick);
  // The frame's caption and key icon: a key connected, or none detected.
  void showConnection(bool connected);
  // Takes a button out of use (no touches, disabled image) or back into use.
  static void setButtonUsable(scene::Button* button, bool usable);
  // The main-menu tabs along the frame's bottom.
  void addTabs();

  void onChooseKey();

  int menuHidden = 1;
  scene::Button* changePinTab = nullptr;
  scene::Button* resetTab = nullptr;
  scene::Button* infoTab = nullptr;
  scene::Button* passkeysTab = nullptr;
};

// Constructs a screen and runs its init; null (and nothing left behind) when init fails.
template <class Screen>
Screen* createScreen() {
  auto* screen = new Screen();
  if (!screen->init()) {
    delete screen;
    return nullptr;
  }
  return screen;
}
