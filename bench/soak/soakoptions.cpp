/*
 * Turns the command line into a SoakOptions, reading the arguments from left to right over the
 * defaults. Options that take a number come from one table, which pairs each name with the field
 * it fills and its smallest value; the others are compared one by one. The first wrong argument
 * ends the parse with a message and no options. A help request does not end it, so a wrong
 * argument after it still fails.
 */
#include "soakoptions.h"

#include <charconv>
#include <cstring>

namespace soak {

// The defaults are written out by hand here and must follow those in SoakOptions.
const char kSoakUsage[] =
    "Usage: quorvex2-soak [--cycles N] [--pin-change-every N] [--replug-every N] [--reset-every N]\n"
    "                     [--finger-delay MS] [--failures DIR] [--verbose]\n"
    "Drives Quorvex2 through N cycles (default 200) against a virtual key: each cycle enrols a\n"
    "fingerprint and deletes it; every 10th also changes the PIN, every 25th unplugs and replugs\n"
    "the key, every 50th resets it to its factory state and creates the PIN again. A cycle 0\n"
    "before them does every task once. Checks the key after every task and prints the resident\n"
    "memory, open file descriptors and threads after warm-up and at the end. Exits with status 1\n"
    "when a cycle was wrong or a count grew.\n";

namespace {

// A whole decimal number of at least minimum.
bool parseCount(const char* text, int minimum, int* value) {
  const char* end = text + std::strlen(text);
  const auto [stop, failure] = std::from_chars(text, end, *value);
  // The whole text must be the number: "12x" stops before the end, and an empty or overflowing
  // text fails in from_chars.
  return failure == std::errc() && stop == end && *value >= minimum;
}

struct CountOption {
  const char* name;
  int SoakOptions::*field;
  int minimum;
};

// The intervals start at 1 because dueIn() divides by them; a finger delay of 0 is allowed.
constexpr CountOption kCountOptions[] = {
    {"--cycles", &SoakOptions::cycles, 1},
    {"--pin-change-every", &SoakOptions::pinChangeEvery, 1},
    {"--replug-every", &SoakOptions::replugEvery, 1},
    {"--reset-every", &SoakOptions::resetEvery, 1},
    {"--finger-delay", &SoakOptions::fingerDelayMs, 0},
};

const CountOption* countOptionNamed(const char* name) {
  for (const CountOption& option : kCountOptions) {
    if (std::strcmp(option.name, name) == 0) return &option;
  }
  return nullptr;
}

}  // namespace

std::optional<SoakOptions> parseSoakOptions(int argc, char** argv, std::string* error) {
  SoakOptions options;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    const bool hasValue = index + 1 < argc;
    if (const CountOption* count = countOptionNamed(argument)) {
      // The index moves on to the value only when there is one, so argv is not read past its last
      // argument.
      if (!hasValue || !parseCount(argv[++index], count->minimum, &(options.*count->field))) {
        *error = std::string(argument) + " takes a whole number of at least " + std::to_string(count->minimum);
        return std::nullopt;
      }
    } else if (std::strcmp(argument, "--failures") == 0 && hasValue) {
      options.failureFolder = argv[++index];
    } else if (std::strcmp(argument, "--verbose") == 0) {
      options.verbose = true;
    } else if (std::strcmp(argument, "--help") == 0) {
      options.helpAsked = true;
    } else {
      *error = std::string("unknown option ") + argument;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace soak
