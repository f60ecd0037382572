// Quorvex2: one instance per user, the window, and the key manager behind it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launch.h"
#include "quorvex/buildconstants.h"

namespace {

constexpr char kInstanceName[] = "Marrowfen_Ostrel";

void printHelp() {
  std::printf(
      "Usage: quorvex2 [--device PATH]...\n"
      "Manage the fingerprints and the PIN of a security key.\n\n"
      "  --device PATH  use this HID node as an attached key (may be given more than once)\n"
      "  --help         show this help and exit\n"
      "  --version      show the version and exit\n\n"
      "Diagnostics go to standard output and standard error; nothing is written to files.\n");
}

struct Options {
  std::vector<std::string> devicePaths;
  bool exitNow = false;
  int exitCode = 0;
};

// Qt's own options (-platform and the like) are left to QApplication.
Options parseOptions(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (std::strcmp(argument, "--help") == 0) {
      printHelp();
      options.exitNow = true;
    } else if (std::strcmp(argument, "--version") == 0) {
      std::printf("Quorvex2 Ver. %s\n", buildconstants::kVersionText);
      options.exitNow = true;
    } else if (std::strcmp(argument, "--device") == 0) {
      if (index + 1 >= argc) {
        std::fprintf(stderr, "quorvex2: --device needs a path\n");
        options.exitNow = true;
        options.exitCode = 2;
        return options;
      }
      options.devicePaths.emplace_back(argv[++index]);
    } else if (std::strncmp(argument, "--device=", 9) == 0) {
      options.devicePaths.emplace_back(argument + 9);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  if (options.exitNow) return options.exitCode;

  // A second start ends at once, silently, and leaves the running one alone. Without any lock
  // the program cannot tell whether it is the only one, so it says why and does not start.
  launch::InstanceLock instance(kInstanceName);
  if (instance.heldElsewhere()) return 0;
  if (!instance.acquired()) {
    std::fprintf(stderr, "quorvex2: cannot take the instance lock: %s\n", instance.problem().c_str());
    return 1;
  }

  // A key the user may not open would otherwise just look absent.
  for (const std::string& problem : launch::fidoAccessProblems(options.devicePaths)) {
    std::fprintf(stderr, "%s\n", problem.c_str());
  }

  return launch::runApplication(argc, argv, options.devicePaths);
}
