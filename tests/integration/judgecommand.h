// Running a judge (a client we did not write) from a test: its command line built from words
// the shell takes as they are, its standard output and exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace judge {

inline std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The words joined into one shell command, each quoted.
inline std::string commandLine(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + shellQuoted(word);
  return command;
}

// The command's standard output; its exit status in *status (-1 when it did not exit).
inline std::string run(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return {};
  }
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int ended = pclose(pipe);
  *status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
  return out;
}

// Whether the judge's client cannot be run here: fido2-token, or python with python-fido2.
inline bool clientMissing(bool fido2Token, const std::string& python) {
  const std::string check = fido2Token ? "! command -v fido2-token" : "! " + shellQuoted(python) + " -c 'import fido2'";
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

// The judge script's command words up to its own command: the client, and for fido2-token the
// preload shim and the key's FUSE file.
inline std::vector<std::string> scriptWords(const std::string& python, const std::string& script, bool fido2Token,
                                            const std::string& shim, const std::string& hidraw) {
  std::vector<std::string> words{python, script};
  if (fido2Token) {
    words.insert(words.end(), {"fido2-token", "--shim", shim, "--hidraw", hidraw});
  } else {
    words.push_back("python-fido2");
  }
  return words;
}

}  // namespace judge
