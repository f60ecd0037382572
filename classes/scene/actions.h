// Timed actions on nodes and scenes: delays, calls, fades, sequences and endless repeats,
// stepped by the director while any of them runs. An action belongs to its target and dies
// with it (or with stopAllActions on it).
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace scene {

// Something actions can run on: a node (which has an opacity) or a scene (which has none).
class ActionTarget {
 public:
  virtual ~ActionTarget();
  virtual double opacity() const { return 255.0; }
  virtual void setOpacity(double) {}
  // Stops and forgets every action running on this target.
  void stopAllActions();
  void runAction(std::unique_ptr<class Action> action);
  // True while an action running on this target will still call a function once its delay is
  // over (a pending screen switch or retry); an endless repeat (a blink, the busy sign) never
  // counts, whatever it holds.
  bool hasPendingCall() const;
};

class Action {
 public:
  virtual ~Action() = default;
  // Called once before the first step.
  virtual void start(ActionTarget& target) { (void)target; }
  // Advances by elapsed seconds; returns the seconds left over once the action is done, or a
  // negative value while it still runs.
  virtual double step(ActionTarget& target, double elapsed) = 0;
  // Whether the action, as far as it has run, still has a function to call before it ends.
  virtual bool callPending() const { return false; }
};

std::unique_ptr<Action> delayTime(double seconds);
std::unique_ptr<Action> callFunc(std::function<void()> function);
std::unique_ptr<Action> fadeTo(double seconds, double opacity);
std::unique_ptr<Action> fadeIn(double seconds);
std::unique_ptr<Action> fadeOut(double seconds);
std::unique_ptr<Action> sequence(std::vector<std::unique_ptr<Action>> actions);
std::unique_ptr<Action> repeatForever(std::function<std::unique_ptr<Action>()> makeAction);

// The waiting blink: visible 1.3 s, fade out 0.4 s, fade in 0.4 s, visible 1.7 s, for ever.
std::unique_ptr<Action> waitingBlink();

// Runs the actions of every target; driven by the director's frame timer.
class ActionManager {
 public:
  static ActionManager& instance();
  void add(ActionTarget& target, std::unique_ptr<Action> action);
  void removeAllFor(const ActionTarget& target);
  // Advances every running action by elapsed seconds.
  void tick(double elapsed);
  bool empty() const;
  // Whether an action running on target still has a function to call (Action::callPending).
  bool callPendingFor(const ActionTarget& target) const;
  // Called whenever an action is added, so the director can start its frame timer.
  std::function<void()> onActionAdded;

 private:
  struct Running {
    ActionTarget* target;
    std::unique_ptr<Action> action;
    bool started = false;
    bool removed = false;
  };
  std::vector<std::unique_ptr<Running>> running_;
  bool ticking_ = false;
};

}  // namespace scene
