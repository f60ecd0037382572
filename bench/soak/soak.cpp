// quorvex2-soak: the program, in this process on Qt's offscreen platform, driven through many
// management cycles against a virtual key in a child process, as a user would click them. Each
// cycle enrols a fingerprint and deletes it; now and then a cycle also unplugs and replugs the
// key, resets it to its factory state (the PIN is then created again on the next enrolment) or
// changes the PIN; a cycle 0 before them does each of these once. After every task the key's
// state and the list are checked against what the user did; after warm-up and at the end the
// process's resident memory, open file descriptors and threads are taken, and the descriptors
// and threads must not have grown.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver.h"
#include "navigation.h"
#include "processfigures.h"
#include "reportstream.h"
#include "soakoptions.h"
#include "userflows.h"
#include "virtualkey/virtualkey.h"

// AddressSanitizer holds freed memory in its quarantine (up to 256 MB), so under it resident
// memory grows with every allocation and says nothing of the program's own growth.
#if defined(__SANITIZE_ADDRESS__)
#define SOAK_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef SOAK_UNDER_ADDRESS_SANITIZER
#define SOAK_UNDER_ADDRESS_SANITIZER 0
#endif

namespace {

using soak::ProcessFigures;
using soak::SoakOptions;

// The soak's own report; the program's log lines go to standard output too and are dropped
// unless --verbose asks for them. Failures on standard error stay.
std::FILE* report = stdout;

// The key's automatic touch for the factory reset.
constexpr int kTouchDelayMs = 300;
// How long the counts may take to hold still (or come back to the reference) once the program
// is idle: a worker that posted its last result may still be leaving its thread and letting go
// of its handle on the key for a moment after that.
constexpr int kSettleCountsMs = 5000;
constexpr int kSettleStepMs = 100;
constexpr long kMemoryGrowthGoalKb = 1024;

// A PIN the soak makes up: created after each factory reset, or the new one of a PIN change.
std::string createdPinOf(int cycle) { return "Soak" + std::to_string(cycle); }
std::string changedPinOf(int cycle) { return std::to_string(100000 + 37 * cycle); }

double megabytes(long kilobytes) { return kilobytes / 1024.0; }

const char* goalMet(bool met) { return met ? "met" : "NOT met"; }

class Soak {
 public:
  Soak(const SoakOptions& options, virtualkey::KeyControl& key, guidriver::Driver& driver)
      : options_(options), driver_(driver), flows_(key, driver) {}

  // Every cycle, up to the first wrong one; true when all were right.
  bool run() {
    clock_.start();
    if (!flows_.settleAndCheck("the launch")) {
      printFailures("launch");
      return false;
    }
    // Cycle 0, before the counted ones, does every task once (every task is due in it): the
    // first visit of a screen decodes its images into the program's image cache for good, a
    // cost paid once that is no growth.
    if (!runCycle(0)) return false;
    const int warmUp = soak::warmUpCycles(options_.cycles);
    if (warmUp == 0) takeWarmUpFigures(0);
    for (int cycle = 1; cycle <= options_.cycles; ++cycle) {
      ++cyclesDone_;
      if (!runCycle(cycle)) return false;
      ++cyclesCorrect_;
      if (cycle == warmUp) takeWarmUpFigures(cycle);
    }
    end_ = settledFigures(warmUp_ ? &*warmUp_ : nullptr);
    return true;
  }

  bool countsConstant() const { return warmUp_ && end_ && end_->sameCounts(*warmUp_); }

  void printFigures() const {
    const double seconds = clock_.elapsed() / 1000.0;
    std::fprintf(report, "soak: %d of %d cycles done, %d correct (goal: every cycle correct, %s)\n", cyclesDone_,
                 options_.cycles, cyclesCorrect_, goalMet(cyclesCorrect_ == options_.cycles));
    std::fprintf(report, "soak: tasks done:");
    for (const TaskCount& count : taskCounts_) std::fprintf(report, " %s %d,", count.name, count.done);
    std::fprintf(report, " in %.1f s with cycle 0\n", seconds);
    if (!warmUp_ || !end_) {
      std::fprintf(report, "soak: memory, file descriptors and threads not compared: the run did not end well\n");
      return;
    }
    const long growthKb = end_->residentKb - warmUp_->residentKb;
    std::fprintf(report, "soak: resident memory after warm-up (cycle %d): %.1f MB, at the end: %.1f MB\n", warmUpCycle_,
                 megabytes(warmUp_->residentKb), megabytes(end_->residentKb));
    std::fprintf(report, "soak: memory growth after warm-up: %+ld kB (goal: under 1 MB, %s)\n", growthKb,
                 goalMet(growthKb < kMemoryGrowthGoalKb));
    if (SOAK_UNDER_ADDRESS_SANITIZER) {
      std::fprintf(report,
                   "soak: (built with AddressSanitizer, whose quarantine keeps freed memory resident: the memory "
                   "figures mean nothing here; bench/soak.sh measures them in a release build)\n");
    }
    std::fprintf(report, "soak: open file descriptors: %d after warm-up, %d at the end (goal: constant, %s)\n",
                 warmUp_->fileDescriptors, end_->fileDescriptors,
                 goalMet(warmUp_->fileDescriptors == end_->fileDescriptors));
    std::fprintf(report, "soak: threads: %d after warm-up, %d at the end (goal: constant, %s)\n", warmUp_->threads,
                 end_->threads, goalMet(warmUp_->threads == end_->threads));
  }

 private:
  struct Task {
    const char* name;
    int every;  // cycles
    std::function<bool()> run;
  };
  struct TaskCount {
    const char* name;
    int done = 0;
  };

  // The tasks of a cycle in the order they run: the key replugged and reset first, so that the
  // enrolment after a reset is the one that creates the PIN again, and the PIN changed last.
  std::vector<Task> tasksOf(int cycle) {
    return {
        {"replug", options_.replugEvery, [this] { return flows_.unplugAndReplug(); }},
        {"factory reset", options_.resetEvery, [this] { return flows_.factoryReset(); }},
        {"enrol", 1, [this, cycle] { return flows_.enrolOne(createdPinOf(cycle)); }},
        {"delete", 1, [this] { return flows_.deleteFirst(); }},
        {"PIN change", options_.pinChangeEvery, [this, cycle] { return flows_.changePin(changedPinOf(cycle)); }},
    };
  }

  bool runCycle(int cycle) {
    QElapsedTimer cycleClock;
    cycleClock.start();
    std::string done;
    for (const Task& task : tasksOf(cycle)) {
      if (!soak::dueIn(cycle, task.every)) continue;
      done += (done.empty() ? "" : ", ") + std::string(task.name);
      if (!task.run()) {
        std::fprintf(report, "cycle %d/%d: %s: FAILED in %s\n", cycle, options_.cycles, done.c_str(), task.name);
        printFailures("cycle-" + std::to_string(cycle));
        return false;
      }
      countTask(task.name);
    }
    // The resident memory of every cycle shows how it grows: by steps at the first of a kind of
    // task, or steadily.
    std::fprintf(report, "cycle %d/%d: %s: ok (%.1f s, resident memory %.1f MB)\n", cycle, options_.cycles,
                 done.c_str(), cycleClock.elapsed() / 1000.0, megabytes(soak::readProcessFigures().residentKb));
    std::fflush(report);
    return true;
  }

  void countTask(const char* name) {
    for (TaskCount& count : taskCounts_) {
      if (std::string(count.name) == name) {
        ++count.done;
        return;
      }
    }
    taskCounts_.push_back({name, 1});
  }

  void printFailures(const std::string& moment) {
    for (const std::string& failure : flows_.failures()) std::fprintf(report, "  %s\n", failure.c_str());
    std::fprintf(report, "  screen saved as %s\n", qPrintable(driver_.screenshot(QString::fromStdString(moment))));
    std::fflush(report);
  }

  void takeWarmUpFigures(int cycle) {
    warmUp_ = settledFigures(nullptr);
    warmUpCycle_ = cycle;
    std::fprintf(report,
                 "soak: after warm-up (cycle %d): resident memory %.1f MB, %d open file descriptors, %d threads\n",
                 cycle, megabytes(warmUp_->residentKb), warmUp_->fileDescriptors, warmUp_->threads);
  }

  // The figures once the counts hold still while the program stands idle on the list, and,
  // given a reference, once they equal it; after kSettleCountsMs whatever they are.
  ProcessFigures settledFigures(const ProcessFigures* reference) {
    QElapsedTimer clock;
    clock.start();
    ProcessFigures previous = soak::readProcessFigures();
    for (;;) {
      driver_.run(kSettleStepMs);
      const ProcessFigures now = soak::readProcessFigures();
      const bool still = now.sameCounts(previous);
      const bool asReference = reference == nullptr || now.sameCounts(*reference);
      if ((still && asReference) || clock.elapsed() > kSettleCountsMs) return now;
      previous = now;
    }
  }

  const SoakOptions& options_;
  guidriver::Driver& driver_;
  soak::UserFlows flows_;
  QElapsedTimer clock_;
  int cyclesDone_ = 0;
  int cyclesCorrect_ = 0;
  std::vector<TaskCount> taskCounts_;
  std::optional<ProcessFigures> warmUp_;
  std::optional<ProcessFigures> end_;
  int warmUpCycle_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<SoakOptions> options = soak::parseSoakOptions(argc, argv, &error);
  if (!options) {
    std::fprintf(stderr, "quorvex2-soak: %s\n%s", error.c_str(), soak::kSoakUsage);
    return 2;
  }
  if (options->helpAsked) {
    std::fputs(soak::kSoakUsage, stdout);
    return 0;
  }
  if (!options->verbose) report = guidriver::reportOnlyToStandardOutput();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);

  auto key = virtualkey::VirtualKeyProcess::start({}, &error, VIRTUAL_KEY_EXECUTABLE);
  if (key == nullptr) {
    std::fprintf(stderr, "quorvex2-soak: cannot start the virtual key: %s\n", error.c_str());
    return 1;
  }
  if (!key->autoFinger(options->fingerDelayMs, {0}) || !key->autoTouch(kTouchDelayMs)) {
    std::fprintf(stderr, "quorvex2-soak: the virtual key does not take its automatic modes\n");
    return 1;
  }
  std::fprintf(report, "soak: %d cycles against the virtual key at %s\n", options->cycles, key->devicePath().c_str());
  std::fflush(report);

  bool passed = false;
  {
    guidriver::Driver driver({key->devicePath()}, QDir(QString::fromStdString(options->failureFolder)).absolutePath());
    driver.launch();
    Soak soak(*options, *key, driver);
    passed = soak.run() && soak.countsConstant();
    soak.printFigures();
  }
  std::fprintf(report, "soak %s\n", passed ? "passed" : "FAILED");
  std::fflush(report);
  return passed ? 0 : 1;
}
