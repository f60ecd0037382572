/*
 * Runs timed actions by passing elapsed time along: a step returns a negative value while the
 * action runs, or the seconds it did not use, which a sequence hands to its next action so that
 * timing does not drift with the frame rate. ActionTarget forwards to the single ActionManager,
 * which owns the actions but holds plain pointers to their targets. A target's destructor
 * therefore removes its entries before the pointer goes stale.
 */
#include "actions.h"

#include <algorithm>

namespace scene {
namespace {

class DelayTime final : public Action {
 public:
  explicit DelayTime(double seconds) : left_(seconds) {}
  double step(ActionTarget&, double elapsed) override {
    left_ -= elapsed;
    // With 0.1 s left and 0.25 s elapsed, 0.15 s goes back to the caller. Ending exactly on time
    // returns zero, which counts as done.
    return left_ <= 0 ? -left_ : -1.0;
  }

 private:
  double left_;
};

class CallFunc final : public Action {
 public:
  explicit CallFunc(std::function<void()> function) : function_(std::move(function)) {}
  double step(ActionTarget&, double elapsed) override {
    // Set before the call, so the action no longer counts as pending while its function runs.
    called_ = true;
    function_();
    return elapsed;
  }
  bool callPending() const override { return !called_; }

 private:
  std::function<void()> function_;
  bool called_ = false;
};

class FadeTo final : public Action {
 public:
  FadeTo(double seconds, double opacity) : duration_(seconds), to_(opacity) {}
  // The starting opacity is read here, not at construction, so a fade inside a sequence begins
  // from what the actions before it left.
  void start(ActionTarget& target) override { from_ = target.opacity(); }
  double step(ActionTarget& target, double elapsed) override {
    done_ += elapsed;
    // The test for a zero duration also keeps the division below from dividing by zero.
    if (duration_ <= 0 || done_ >= duration_) {
      target.setOpacity(to_);
      return duration_ <= 0 ? elapsed : done_ - duration_;
    }
    // Linear: a fade from 255 to 0 over 0.4 s stands at 191.25 after 0.1 s.
    target.setOpacity(from_ + (to_ - from_) * done_ / duration_);
    return -1.0;
  }

 private:
  double duration_;
  double to_;
  double from_ = 255.0;
  double done_ = 0.0;
};

class Sequence final : public Action {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Action>> actions) : actions_(std::move(actions)) {}
  double step(ActionTarget& target, double elapsed) override {
    // One step can finish several actions. With 0.5 s for a 0.2 s delay, a call and a 1 s delay,
    // the call runs at once and the last delay starts with 0.3 s already used.
    while (current_ < actions_.size()) {
      if (!started_) {
        actions_[current_]->start(target);
        started_ = true;
      }
      const double left = actions_[current_]->step(target, elapsed);
      if (left < 0) return -1.0;
      elapsed = left;
      ++current_;
      started_ = false;
    }
    return elapsed;
  }
  bool callPending() const override {
    // Starts at the current action, so calls already made are not asked about.
    return std::any_of(actions_.begin() + static_cast<std::ptrdiff_t>(current_), actions_.end(),
                       [](const std::unique_ptr<Action>& action) { return action->callPending(); });
  }

 private:
  std::vector<std::unique_ptr<Action>> actions_;
  std::size_t current_ = 0;
  bool started_ = false;
};

class RepeatForever final : public Action {
 public:
  // Takes a maker and not an action, because a finished action cannot be rewound: each round gets
  // a new one.
  explicit RepeatForever(std::function<std::unique_ptr<Action>()> makeAction) : makeAction_(std::move(makeAction)) {}
  double step(ActionTarget& target, double elapsed) override {
    // A round that takes no time would repeat without end within one step.
    for (int rounds = 0; rounds < 64; ++rounds) {
      if (current_ == nullptr) {
        current_ = makeAction_();
        current_->start(target);
      }
      const double left = current_->step(target, elapsed);
      if (left < 0) return -1.0;
      current_.reset();
      elapsed = left;
    }
    // After 64 rounds the time still left is dropped and the repeat goes on at the next step; it
    // never reports itself done.
    return -1.0;
  }

 private:
  std::function<std::unique_ptr<Action>()> makeAction_;
  std::unique_ptr<Action> current_;
};

}  // namespace

ActionTarget::~ActionTarget() { stopAllActions(); }

void ActionTarget::stopAllActions() { ActionManager::instance().removeAllFor(*this); }

void ActionTarget::runAction(std::unique_ptr<Action> action) {
  ActionManager::instance().add(*this, std::move(action));
}

bool ActionTarget::hasPendingCall() const { return ActionManager::instance().callPendingFor(*this); }

std::unique_ptr<Action> delayTime(double seconds) { return std::make_unique<DelayTime>(seconds); }
std::unique_ptr<Action> callFunc(std::function<void()> function) {
  return std::make_unique<CallFunc>(std::move(function));
}
std::unique_ptr<Action> fadeTo(double seconds, double opacity) { return std::make_unique<FadeTo>(seconds, opacity); }
std::unique_ptr<Action> fadeIn(double seconds) { return fadeTo(seconds, 255); }
std::unique_ptr<Action> fadeOut(double seconds) { return fadeTo(seconds, 0); }
std::unique_ptr<Action> sequence(std::vector<std::unique_ptr<Action>> actions) {
  return std::make_unique<Sequence>(std::move(actions));
}
std::unique_ptr<Action> repeatForever(std::function<std::unique_ptr<Action>()> makeAction) {
  return std::make_unique<RepeatForever>(std::move(makeAction));
}

std::unique_ptr<Action> waitingBlink() {
  return repeatForever([] {
    std::vector<std::unique_ptr<Action>> round;
    // One round takes 3.8 s; the last delay and the next round's first add up to 3 s visible
    // between blinks.
    round.push_back(delayTime(1.3));
    round.push_back(fadeOut(0.4));
    round.push_back(fadeIn(0.4));
    round.push_back(delayTime(1.7));
    return sequence(std::move(round));
  });
}

ActionManager& ActionManager::instance() {
  static ActionManager manager;
  return manager;
}

void ActionManager::add(ActionTarget& target, std::unique_ptr<Action> action) {
  // Each entry is allocated separately, so a reference tick holds to one stays valid when an
  // action added during the tick makes the vector grow.
  running_.push_back(std::make_unique<Running>(Running{&target, std::move(action)}));
  if (onActionAdded) onActionAdded();
}

void ActionManager::removeAllFor(const ActionTarget& target) {
  for (auto& entry : running_) {
    if (entry->target == &target) entry->removed = true;
  }
  // Erasing during a tick would shift the indexes tick is walking, so it is left to the end of
  // tick.
  if (!ticking_) std::erase_if(running_, [](const auto& entry) { return entry->removed; });
}

// Actions may add or remove actions (a call that switches scenes, say) while they run: new
// ones wait for the next tick, removed ones are only marked until the tick is over.
void ActionManager::tick(double elapsed) {
  ticking_ = true;
  // Counted before the loop, which keeps actions added during this tick out of it.
  const std::size_t count = running_.size();
  for (std::size_t index = 0; index < count; ++index) {
    Running& entry = *running_[index];
    if (entry.removed) continue;
    if (!entry.started) {
      entry.action->start(*entry.target);
      entry.started = true;
    }
    // Taken out of the entry while it runs, so a call that stops its own target's actions
    // does not destroy the action under its feet.
    std::unique_ptr<Action> action = std::move(entry.action);
    const bool finished = action->step(*entry.target, elapsed) >= 0;
    Running& after = *running_[index];
    if (finished) after.removed = true;
    // If the step removed its own entry, the action is not put back and is destroyed here, after
    // its step has returned.
    if (!after.removed) after.action = std::move(action);
  }
  ticking_ = false;
  std::erase_if(running_, [](const auto& entry) { return entry->removed; });
}

bool ActionManager::empty() const { return running_.empty(); }

// An action taken out of its entry while it steps (this is asked from within its call) has
// reached that call already.
bool ActionManager::callPendingFor(const ActionTarget& target) const {
  return std::any_of(running_.begin(), running_.end(), [&target](const std::unique_ptr<Running>& entry) {
    return entry->target == &target && !entry->removed && entry->action != nullptr && entry->action->callPending();
  });
}

}  // namespace scene
