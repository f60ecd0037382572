// What the peer judge tests start from: a virtual key of the case's kind with a PIN, the
// program's state for it, and the judge script run with the case's client against that key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "casename.h"
#include "judgecommand.h"
#include "sharedstate.h"
#include "virtualkey/virtualkey.h"

namespace judge {

using testsupport::PrintTo;

inline const std::string kPin = "1234";

struct JudgeCase {
  const char* name;
  virtualkey::Profile profile;
  bool fido2Token;  // else python-fido2
};

inline std::string caseName(const testing::TestParamInfo<JudgeCase>& info) { return info.param.name; }

class JudgeTest : public testing::TestWithParam<JudgeCase> {
 protected:
  void SetUp() override {
    if (clientMissing(GetParam().fido2Token, PEER_PYTHON)) GTEST_SKIP() << GetParam().name << " is not installed";
    virtualkey::Options options;
    options.config = virtualkey::KeyConfig::forProfile(GetParam().profile);
    std::string error;
    key = virtualkey::VirtualKey::start(options, &error);
    ASSERT_NE(key, nullptr) << error;
    ASSERT_TRUE(key->setPin(kPin));
  }

  // The judge script's standard output for these arguments; its exit status in *status.
  std::string runScript(const std::string& script, const std::vector<std::string>& arguments, int* status) {
    std::vector<std::string> words =
        scriptWords(PEER_PYTHON, script, GetParam().fido2Token, PEER_CHARDEV_SHIM, key->hidrawPath());
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run(commandLine(words), status);
  }

  std::unique_ptr<virtualkey::VirtualKey> key;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
};

}  // namespace judge
