// quorvex2-keytraffic: what each operation costs in key traffic. For every operation (launch,
// create PIN, change PIN, enrol, delete, factory reset, list and delete passkeys) it starts a
// virtual key in the state the operation needs, drives the program through the operation on Qt's
// offscreen platform with the key's trace on only around it, and then, on a fresh key in the same
// state, runs fido2-token doing the same (one run or several under one trace). bench/keytraffic.sh
// sums the traces into one table.
//
//   quorvex2-keytraffic --out DIR [--fido2-token PATH --shim PATH] [--only NAME] [--verbose]
//
// DIR receives <operation>.ours.jsonl and <operation>.fido2-token.jsonl (the key's traces) and
// operations.tsv: name, our outcome, fido2-token's outcome, fido2-token's command lines (joined
// by " ; "), what the operation starts from and goes through, and the PINs typed by ours and by
// fido2-token where the row is checked against fido2-token ("1/4"; else "-"). An outcome is
// "ok", "n/a: why" or "failed: why". The exit status is 1 when one of our flows failed.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "navigation.h"
#include "operations.h"
#include "virtualkey/virtualkey.h"

namespace {

using keytraffic::Operation;

// Time for the program to finish what a screen change starts (list refresh and the like) before
// tracing starts or stops.
constexpr int kSettleMs = 1500;
constexpr int kTokenTimeoutMs = 60000;

struct Options {
  std::filesystem::path out;
  std::string token;  // fido2-token's path; empty: not run
  std::string shim;   // preloaded into fido2-token so that libfido2 opens the key's FUSE file
  std::vector<std::string> only;
  bool verbose = false;
};

std::FILE* report = stderr;

void say(const std::string& line) {
  std::fprintf(report, "keytraffic: %s\n", line.c_str());
  std::fflush(report);
}

// Trace files are named in a control command line, which splits at spaces.
std::string fileNameOf(const std::string& operation) {
  std::string name = operation;
  for (char& character : name) {
    if (character == ' ') character = '-';
  }
  return name;
}

std::unique_ptr<virtualkey::VirtualKeyProcess> startKey(const keytraffic::KeyPreset& preset, std::string* error) {
  virtualkey::Options options;
  options.config.passkeyPreview = preset.passkeyPreview;
  auto key = virtualkey::VirtualKeyProcess::start(options, error, VIRTUAL_KEY_EXECUTABLE);
  if (key == nullptr) return nullptr;
  bool ready = (!preset.pinSet || key->setPin(keytraffic::kPin)) && key->autoFinger(preset.fingerDelayMs, {0}) &&
               key->autoTouch(preset.touchDelayMs);
  for (int index = 0; ready && index < preset.fingerprints; ++index) {
    ready = key->addTemplate("finger" + std::to_string(index));
  }
  for (const virtualkey::PasskeyPreset& passkey : preset.passkeys) {
    ready = ready && key->addPasskey(passkey).has_value();
  }
  if (!ready) {
    *error = "the key does not take its preset";
    return nullptr;
  }
  return key;
}

bool startTrace(virtualkey::KeyControl& key, const std::filesystem::path& path) {
  std::filesystem::remove(path);
  return key.trace(path.string());
}

bool stopTrace(virtualkey::KeyControl& key) { return key.command("trace off").ok; }

virtualkey::Json authenticatorOf(virtualkey::KeyControl& key) {
  const auto state = virtualkey::Json::parse(key.stateJson());
  return state ? (*state)["authenticator"] : virtualkey::Json();
}

// Lets the key finish and the program take what follows, so that the trace holds all of it.
void settle(guidriver::Driver& driver, virtualkey::KeyControl& key) {
  key.waitFor("idle", 30000);
  driver.run(kSettleMs);
}

std::string measureOurs(const Operation& operation, const std::filesystem::path& tracePath) {
  if (!operation.ours) return "n/a: " + operation.oursMissing;
  std::string error;
  auto key = startKey(operation.preset, &error);
  if (key == nullptr) return "failed: " + error;
  guidriver::Driver driver({key->devicePath()}, QString());
  if (operation.tracesLaunch && !startTrace(*key, tracePath)) return "failed: cannot trace";
  driver.launch();
  if (!driver.waitForScreen(kTagList)) return "failed: the list was not shown";
  settle(driver, *key);
  if (!operation.tracesLaunch && !startTrace(*key, tracePath)) return "failed: cannot trace";
  keytraffic::Session session{driver, *key};
  const bool flowPassed = operation.ours(session);
  settle(driver, *key);
  stopTrace(*key);
  if (!flowPassed) return "failed: the flow did not reach its end";
  return operation.done(authenticatorOf(*key)) ? "ok" : "failed: the key does not show it done";
}

// The last line fido2-token wrote, as the reason it gives.
std::string lastLineOf(const QByteArray& output) {
  const QList<QByteArray> lines = output.trimmed().split('\n');
  return lines.isEmpty() ? std::string() : lines.last().trimmed().toStdString();
}

struct TokenRun {
  int exitCode = -1;
  std::string reason;
};

// fido2-token reads PINs from the terminal, and from standard input when it has none: it runs in
// a session of its own, with the PINs on standard input.
TokenRun runToken(const Options& options, virtualkey::KeyControl& key, const QStringList& arguments,
                  const std::string& input) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("LD_PRELOAD", QString::fromStdString(options.shim));
  environment.insert("VIRTUAL_KEY_CHARDEV",
                     QString::fromStdString(std::filesystem::canonical(key.devicePath()).string()));
  QProcess token;
  token.setProcessEnvironment(environment);
  token.setChildProcessModifier([] { ::setsid(); });
  token.start(QString::fromStdString(options.token), arguments);
  if (!token.waitForStarted()) return {-1, "cannot start " + options.token};
  token.write(input.data(), static_cast<qint64>(input.size()));
  token.closeWriteChannel();
  if (!token.waitForFinished(kTokenTimeoutMs)) {
    token.kill();
    token.waitForFinished();
    return {-1, "no end within 60 s"};
  }
  const int exitCode = token.exitStatus() == QProcess::NormalExit ? token.exitCode() : -1;
  return {exitCode, lastLineOf(token.readAllStandardError())};
}

std::string commandLineOf(const std::vector<std::string>& options) {
  std::string line = "fido2-token";
  for (const std::string& option : options) line += " " + option;
  return line + " DEVICE";
}

// fido2-token's runs one after the other under one trace; the first that fails ends them.
std::string measureToken(const Options& options, const Operation& operation, const std::filesystem::path& tracePath,
                         std::string* commandLines, int* runCount) {
  if (!operation.tokenRuns) return "n/a: fido2-token has no such operation";
  std::string error;
  auto key = startKey(operation.preset, &error);
  if (key == nullptr) return "failed: " + error;
  const std::vector<std::vector<std::string>> runs = operation.tokenRuns(*key);
  *runCount = static_cast<int>(runs.size());
  commandLines->clear();
  for (const std::vector<std::string>& run : runs) {
    *commandLines += (commandLines->empty() ? "" : " ; ") + commandLineOf(run);
  }
  if (!startTrace(*key, tracePath)) return "failed: cannot trace";
  std::string failure;
  for (const std::vector<std::string>& run : runs) {
    QStringList arguments;
    for (const std::string& option : run) arguments << QString::fromStdString(option);
    arguments << QString::fromStdString(key->devicePath());
    const TokenRun done = runToken(options, *key, arguments, operation.tokenStdin);
    key->waitFor("idle", 30000);
    if (done.exitCode == 0) continue;
    failure = done.reason.empty() ? "exit status " + std::to_string(done.exitCode) : done.reason;
    if (runs.size() > 1) failure = commandLineOf(run) + ": " + failure;
    break;
  }
  stopTrace(*key);
  if (!failure.empty()) return "n/a: " + failure;
  return operation.done(authenticatorOf(*key)) ? "ok" : "n/a: the key does not show it done";
}

// What the operation starts from and what our flow goes through, for the table's legend.
std::string scopeOf(const Operation& operation) {
  const keytraffic::KeyPreset& preset = operation.preset;
  std::string scope = std::string("key: ") + (preset.pinSet ? "PIN" : "no PIN") + ", " +
                      std::to_string(preset.fingerprints) + " fingerprint(s)";
  if (preset.passkeyPreview || !preset.passkeys.empty()) {
    std::vector<std::string> sites;
    for (const virtualkey::PasskeyPreset& passkey : preset.passkeys) {
      if (std::find(sites.begin(), sites.end(), passkey.rpId) == sites.end()) sites.push_back(passkey.rpId);
    }
    scope += ", " + std::to_string(preset.passkeys.size()) + " passkey(s) on " + std::to_string(sites.size()) +
             " site(s)" + (preset.passkeyPreview ? " (managed through the preview command)" : "");
  }
  if (!operation.oursSteps.empty()) scope += "; ours: " + operation.oursSteps;
  return scope;
}

bool wanted(const Options& options, const Operation& operation) {
  if (options.only.empty()) return true;
  for (const std::string& name : options.only) {
    if (name == operation.name || name == fileNameOf(operation.name)) return true;
  }
  return false;
}

// Measures one operation on both sides and appends its line to operations.tsv; false when our
// flow failed.
bool measure(const Options& options, const Operation& operation, std::ofstream& table) {
  const std::string base = fileNameOf(operation.name);
  const std::string ours = measureOurs(operation, options.out / (base + ".ours.jsonl"));
  say(operation.name + ": ours " + ours);
  std::string token = "n/a: not run";
  std::string commandLines = "-";
  int tokenRuns = 0;
  if (!options.token.empty()) {
    token = measureToken(options, operation, options.out / (base + ".fido2-token.jsonl"), &commandLines, &tokenRuns);
    say(operation.name + ": fido2-token " + token);
  }
  // fido2-token reads one PIN a run.
  const std::string pinsTyped =
      operation.pinsTyped ? std::to_string(*operation.pinsTyped) + "/" + std::to_string(tokenRuns) : "-";
  table << operation.name << '\t' << ours << '\t' << token << '\t' << commandLines << '\t' << scopeOf(operation)
        << '\t' << pinsTyped << '\n';
  table.flush();
  return ours.rfind("failed", 0) != 0;
}

void printUsage(std::FILE* to) {
  std::fputs(
      "Usage: quorvex2-keytraffic --out DIR [--fido2-token PATH --shim PATH] [--only NAME]... [--verbose]\n"
      "Drives the program and fido2-token through each key operation against virtual keys and\n"
      "writes the key's traces and operations.tsv into DIR (see bench/keytraffic.sh).\n",
      to);
}

bool parseArguments(int argc, char** argv, Options* options) {
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const bool hasValue = index + 1 < argc;
    if (argument == "--out" && hasValue) {
      options->out = argv[++index];
    } else if (argument == "--fido2-token" && hasValue) {
      options->token = argv[++index];
    } else if (argument == "--shim" && hasValue) {
      options->shim = std::filesystem::absolute(argv[++index]).string();
    } else if (argument == "--only" && hasValue) {
      options->only.push_back(argv[++index]);
    } else if (argument == "--verbose") {
      options->verbose = true;
    } else {
      return false;
    }
  }
  return !options->out.empty() && (options->token.empty() || !options->shim.empty());
}

// The program's own log goes to standard output; it is dropped unless asked for.
void silenceStandardOutput() {
  const int silent = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (silent < 0) return;
  std::fflush(stdout);
  ::dup2(silent, STDOUT_FILENO);
  ::close(silent);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseArguments(argc, argv, &options)) {
    printUsage(stderr);
    return 2;
  }
  if (!options.verbose) silenceStandardOutput();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);

  std::filesystem::create_directories(options.out);
  std::ofstream table(options.out / "operations.tsv", std::ios::trunc);
  bool allPassed = true;
  for (const Operation& operation : keytraffic::operations()) {
    if (wanted(options, operation)) allPassed = measure(options, operation, table) && allPassed;
  }
  return allPassed ? 0 : 1;
}
