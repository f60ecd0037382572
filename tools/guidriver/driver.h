// Drives the program in this process the way a user would: launches it against given device
// paths, waits for screens, clicks at design points, types into the focused box, and saves
// screenshots. Used by the GUI tests and by the scripted tour.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appdelegate.h"
#include "director.h"

namespace guidriver {

class Driver {
 public:
  // screenshotFolder: where screenshot() writes (created when missing).
  Driver(std::vector<std::string> devicePaths, QString screenshotFolder);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void launch();
  AppDelegate& app() { return *app_; }
  SharedState& state() { return app_->state(); }

  scene::Scene* runningScene() const;
  int runningTag() const;
  // Waits until the screen with this tag runs and its cross-fade is over.
  bool waitForScreen(int tag, int timeoutMs = 15000);
  bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 15000);
  // Lets the window run for a while (timers, actions, worker results).
  void run(int milliseconds);

  // The first node of the running screen showing this image (buttons by their normal image).
  scene::Sprite* findSprite(const QString& image) const;
  scene::Button* findButton(const QString& normalImage) const;
  std::vector<scene::Button*> buttons() const;
  // The list's Add fingerprint button (a title button, as the names of named rows are too).
  scene::Button* addFingerprintButton() const;
  // The delete button of a row of the list.
  scene::Button* deleteButton(int row) const;
  // True while the enrolment screen shows its completion message.
  bool enrolmentPromptShown() const;
  template <class NodeType>
  std::vector<NodeType*> nodesOf() const {
    std::vector<NodeType*> found;
    if (scene::Scene* running = runningScene()) {
      for (scene::Node* node : running->children()) {
        if (auto* typed = dynamic_cast<NodeType*>(node)) found.push_back(typed);
      }
    }
    return found;
  }

  // A left click at a design point (origin bottom left).
  void clickAt(double x, double y);
  // A click at the centre of a node; false when there is none.
  bool click(scene::Node* node);
  bool clickButton(const QString& normalImage) { return click(findButton(normalImage)); }
  // Turns the mouse wheel over a design point: notches up (positive) or down (negative).
  void wheelAt(double x, double y, int notches);
  // Types into the widget that has the keyboard focus.
  void type(const QString& text);
  void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // Saves the window, in device pixels, as <folder>/<name>.png with each "/" of the name turned
  // into "-"; returns the path, or an empty string when it cannot be saved.
  QString screenshot(const QString& name);

 private:
  std::vector<std::string> devicePaths_;
  QString screenshotFolder_;
  std::unique_ptr<AppDelegate> app_;
};

}  // namespace guidriver
