// The program's workers and a client we did not write take turns on one standard fingerprint
// key: the client (python-fido2 through command 0x09, fido2-token through 0x40) reads back the
// fingerprints the program enrolled, renamed and deleted, and the program lists the ones the
// client enrolled and named, with the same id bytes and names. The client is
// tools/virtual-key/tests/peer/judge_enrollments.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "authnmanager.h"
#include "casename.h"
#include "judgefixture.h"
#include "pintext.h"
#include "sharedstate.h"
#include "templateinfo.h"
#include "virtualkey/virtualkey.h"
#include "workers.h"

namespace {

using testsupport::PrintTo;
using virtualkey::Profile;

using judge::JudgeCase;
using judge::kPin;
// Names of the longest length the key takes, counted in bytes, with characters of two and three.
constexpr std::string_view kProgramsName = "índice ✓ de la mano izquierda";
constexpr std::string_view kJudgesName = "pouce droit ✓, main principale";
static_assert(kProgramsName.size() == 32 && kJudgesName.size() == 32);

struct Enrolment {
  std::string id;  // hexadecimal, lower case
  std::string name;
  bool operator==(const Enrolment&) const = default;
};

void PrintTo(const Enrolment& enrolment, std::ostream* out) {
  *out << "{" << enrolment.id << ", \"" << enrolment.name << "\"}";
}

std::string hexOf(const TemplateInfo& info) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int index = 0; index < info.templateIdLength; ++index) {
    text += kDigits[info.templateId[static_cast<std::size_t>(index)] >> 4];
    text += kDigits[info.templateId[static_cast<std::size_t>(index)] & 0x0F];
  }
  return text;
}

class PeerJudgeTest : public judge::JudgeTest {
 protected:

  // The key found and taken on as the program does when it is plugged in.
  void discover() {
    ASSERT_EQ(discoverKeys(*state, {key->devicePath()}), key->devicePath());
    ASSERT_TRUE(firstKeyIsManaged(*state));
    ASSERT_TRUE(state->keyOffer().listNeedsPin) << "a standard key lists only under a token";
  }

  // The PIN typed and OK pressed: the typed PIN serves that one operation.
  ProbeResult verifyPin(PinMode mode) {
    state->pinMode = mode;
    state->setCurrentPin(pintext::pinBytesOf(kPin));
    return runPinOperation(*state, ProbeOperation::kVerifyPin);
  }

  std::vector<Enrolment> programsList() const {
    std::vector<Enrolment> list;
    for (const TemplateInfo& info : state->templateList()) list.push_back({hexOf(info), info.friendlyName});
    return list;
  }

  int indexOf(const std::string& id) const {
    const std::vector<Enrolment> list = programsList();
    for (std::size_t index = 0; index < list.size(); ++index) {
      if (list[index].id == id) return static_cast<int>(index);
    }
    return -1;
  }

  // The judge's standard output; its exit status in *status.
  std::string runJudge(const std::vector<std::string>& arguments, int* status) {
    return runScript(PEER_JUDGE_SCRIPT, arguments, status);
  }

  std::vector<Enrolment> judgesList() {
    int status = -1;
    const std::string out = runJudge({"list", key->devicePath(), kPin}, &status);
    EXPECT_EQ(status, 0) << "the judge could not list";
    const auto parsed = virtualkey::Json::parse(out);
    EXPECT_TRUE(parsed && parsed->type() == virtualkey::Json::Type::Array) << out;
    std::vector<Enrolment> list;
    if (!parsed) return list;
    for (std::size_t index = 0; index < parsed->size(); ++index) {
      list.push_back({(*parsed)[index]["id"].asString(), (*parsed)[index]["name"].asString()});
    }
    return list;
  }

  // The new fingerprint's id, in hexadecimal.
  std::string judgeEnrols(std::string_view name) {
    int status = -1;
    std::string out = runJudge({"enrol", key->devicePath(), kPin, std::string(name)}, &status);
    EXPECT_EQ(status, 0) << "the judge could not enrol";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

};

TEST_P(PeerJudgeTest, TheJudgeReadsWhatTheProgramEnrolledRenamedAndDeleted) {
  ASSERT_TRUE(key->addTemplate("keep"));
  ASSERT_TRUE(key->addTemplate("gone"));
  discover();
  ASSERT_EQ(verifyPin(PinMode::kVerifyForEnrol), ProbeResult::kDone);
  refreshTemplates(*state);
  const std::vector<Enrolment> before = programsList();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0].name, "keep");
  ASSERT_EQ(before[1].name, "gone");

  // One fingerprint, then the user's choice to stop.
  ASSERT_TRUE(key->autoFinger(5, {0}));
  state->setPostListener([this] {
    if (state->workerStatus.load() == WorkerResult::kEnrollDone) state->setEnrollDecision(-1);
  });
  state->workerTask = WorkerTask::kEnroll;
  enrollWorker(state);
  state->setPostListener(nullptr);
  ASSERT_EQ(state->workerStatus.load(), WorkerResult::kEnrollDone);
  ASSERT_EQ(programsList().size(), 3u);
  std::string enrolledId;
  for (const Enrolment& enrolment : programsList()) {
    if (enrolment.id != before[0].id && enrolment.id != before[1].id) enrolledId = enrolment.id;
  }
  ASSERT_EQ(enrolledId.size(), 32u) << "a template id of 16 bytes";

  state->selectedTemplate = indexOf(enrolledId);
  state->setPendingName(std::string(kProgramsName));
  state->workerTask = WorkerTask::kRename;
  renameWorker(state);
  ASSERT_EQ(state->workerStatus.load(), WorkerResult::kRenamed);

  state->selectedTemplate = indexOf(before[1].id);
  state->workerTask = WorkerTask::kDelete;
  deleteWorker(state);
  ASSERT_EQ(state->workerStatus.load(), WorkerResult::kDeleted);

  const std::vector<Enrolment> expected{before[0], {enrolledId, std::string(kProgramsName)}};
  EXPECT_EQ(programsList(), expected) << "the program's list, read again after the deletion";
  EXPECT_EQ(judgesList(), expected);
}

TEST_P(PeerJudgeTest, TheProgramListsWhatTheJudgeEnrolledAndNamed) {
  ASSERT_TRUE(key->autoFinger(5, {0}));
  discover();
  ASSERT_EQ(verifyPin(PinMode::kVerifyForList), ProbeResult::kDone);
  refreshTemplates(*state);
  ASSERT_FALSE(state->listLocked.load());
  ASSERT_TRUE(programsList().empty());

  const std::string id = judgeEnrols(kJudgesName);
  ASSERT_EQ(id.size(), 32u) << "a template id of 16 bytes: " << id;

  // The judge's tokens replaced the one the program's session stands on: the key refuses it,
  // and the list is locked until the PIN is given again.
  refreshTemplates(*state);
  EXPECT_TRUE(state->listLocked.load());
  EXPECT_TRUE(state->askListPin.load());
  EXPECT_TRUE(programsList().empty());

  ASSERT_EQ(verifyPin(PinMode::kVerifyForList), ProbeResult::kDone);
  refreshTemplates(*state);
  EXPECT_FALSE(state->listLocked.load());
  EXPECT_EQ(programsList(), (std::vector<Enrolment>{{id, std::string(kJudgesName)}}));
  EXPECT_EQ(judgesList(), programsList()) << "and the judge agrees";
}

// Debian 12's fido2-token manages fingerprints only through command 0x40, so it judges the
// preview form of the key; python-fido2 the standard one.
INSTANTIATE_TEST_SUITE_P(Judges, PeerJudgeTest,
                         testing::Values(JudgeCase{"PythonFido2", Profile::Standard, false},
                                         JudgeCase{"Fido2Token", Profile::StandardPreview, true}),
                         judge::caseName);

}  // namespace
