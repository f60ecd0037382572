// The launch check that explains a FIDO device this user may not open, against a made-up sysfs
// tree and device directory. The check runs in a child process that, when the tests run as
// root, first becomes "nobody": root opens any file whatever its mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "access.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Builds a small sysfs and device tree under /tmp, runs platform::fidoAccessProblems on it and
// compares the lines it returns. addNode and addFile plant what the check is to find, and
// locations_ points the check at the tree. problems() forks, runs the check in the child and
// brings the lines back over a pipe, so nodes must be planted before it is called.
constexpr uid_t kNobody = 65534;
const std::string kFidoDescriptor("\x06\xD0\xF1\x09\x01\xA1\x01", 7);  // Usage Page 0xF1D0
const std::string kKeyboardDescriptor("\x05\x01\x09\x06\xA1\x01", 6);  // Generic Desktop

class AccessCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvex2-access.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "class");
    fs::create_directories(root_ / "dev");
    // Everyone may walk the tree: only the nodes' own modes decide.
    for (const fs::path& folder : {root_, root_ / "class", root_ / "dev"}) ::chmod(folder.c_str(), 0755);
    locations_.classDirectory = (root_ / "class").string();
    locations_.deviceDirectory = (root_ / "dev").string();
  }

  void TearDown() override { fs::remove_all(root_); }

  // A hidraw node in sysfs; with a device node of this mode unless nodeMode is negative.
  void addNode(const std::string& name, const std::string& hidId, const std::string& descriptor, int nodeMode) {
    const fs::path device = root_ / "class" / name / "device";
    fs::create_directories(device);
    std::ofstream(device / "uevent") << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=key\n";
    std::ofstream(device / "report_descriptor", std::ios::binary) << descriptor;
    // Goes from class/hidraw3/device, say, up to class and stops before root_, which SetUp has
    // opened. Under a umask of 077 these folders would otherwise be closed to the child.
    for (fs::path folder = device; folder != root_; folder = folder.parent_path()) ::chmod(folder.c_str(), 0755);
    if (nodeMode >= 0) addFile(root_ / "dev" / name, nodeMode);
  }

  // The mode is set after creation because the umask cuts the mode a file is created with: under
  // 022, 0666 would end as 0644.
  static void addFile(const fs::path& path, int mode) {
    std::ofstream(path) << "";
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }

  // fidoAccessProblems as an unprivileged user sees them.
  std::vector<std::string> problems(const std::vector<std::string>& extraPaths = {}) {
    int channel[2];
    if (::pipe(channel) != 0) return {"pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(channel[0]);
      // Groups and group id go first: after setuid the process no longer has the right to change
      // them.
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(3);
      }
      std::string out;
      for (const std::string& line : platform::fidoAccessProblems(extraPaths, locations_)) out += line + '\n';
      // A short write counts as failure, so cut-off text is not taken for the full answer. _exit
      // leaves without running exit handlers or flushing stdio buffers copied from the parent.
      const bool written = ::write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
      ::_exit(written ? 0 : 4);
    }
    ::close(channel[1]);
    // The parent's write end is closed by now, so read returns 0 once the child has ended. Reading
    // comes before waitpid: a child blocked on a full pipe would never exit.
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Without this, a child that failed before writing would look like a check with nothing to
    // report.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged check did not finish";
    std::vector<std::string> lines;
    // For "a", newline, "b", newline, the pieces start at 0 and 2, and the search from 4 finds
    // nothing, so no empty last line is added.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  fs::path root_;
  platform::HidrawLocations locations_;
};

// The line names the node, its IDs and the fix: this program's rule for its own model, Debian's
// libfido2 rules for a key of another model.
struct DeniedCase {
  const char* name;
  const char* hidId;
  // Vendor and product as the message shows them, by their last four hex digits:
  // 0003:00001209:0000B10F becomes 1209:B10F.
  const char* ids;
  const char* ruleNamed;
  const char* ruleNotNamed;
};

void PrintTo(const DeniedCase& denied, std::ostream* out) { *out << denied.name; }

class DeniedAccessCheckTest : public AccessCheckTest, public testing::WithParamInterface<DeniedCase> {};

TEST_P(DeniedAccessCheckTest, AFidoNodeThisUserMayNotOpenIsNamedWithTheFix) {
  // Mode 0 shuts out the owner too, so the node is closed even when the tests run as an ordinary
  // user and the child keeps that user's id.
  addNode("hidraw3", GetParam().hidId, kFidoDescriptor, 0);
  const std::vector<std::string> lines = problems();
  ASSERT_EQ(lines.size(), 1u);
  const std::string node = (root_ / "dev" / "hidraw3").string();
  EXPECT_THAT(lines[0], HasSubstr(node + " (" + GetParam().ids + ")"));
  EXPECT_THAT(lines[0], HasSubstr("permission denied"));
  EXPECT_THAT(lines[0], HasSubstr("TAG+=\"uaccess\""));
  EXPECT_THAT(lines[0], HasSubstr(GetParam().ruleNamed));
  EXPECT_THAT(lines[0], Not(HasSubstr(GetParam().ruleNotNamed)));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DeniedAccessCheckTest,
    testing::Values(DeniedCase{"SupportedModel", "0003:00001209:0000B10F", "1209:B10F", "70-quorvex2-fido.rules",
                               "libfido2"},
                    DeniedCase{"AnotherModel", "0003:00001209:00000001", "1209:0001", "libfido2-1",
                               "70-quorvex2-fido.rules"}),
    [](const testing::TestParamInfo<DeniedCase>& info) { return std::string(info.param.name); });

struct QuietCase {
  const char* name;
  const char* hidId;
  bool fido;
  int nodeMode;  // negative: no device node
  friend void PrintTo(const QuietCase& quiet, std::ostream* out) { *out << quiet.name; }
};

class QuietAccessCheckTest : public AccessCheckTest, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietAccessCheckTest, SaysNothing) {
  addNode("hidraw0", GetParam().hidId, GetParam().fido ? kFidoDescriptor : kKeyboardDescriptor, GetParam().nodeMode);
  EXPECT_THAT(problems(), testing::IsEmpty());
}

// Only the first node can be opened. The others stay unreported because of a keyboard's
// descriptor, a missing device file or an empty HID_ID.
INSTANTIATE_TEST_SUITE_P(Nodes, QuietAccessCheckTest,
                         testing::Values(QuietCase{"FidoNodeOpenToAll", "0003:00001209:0000B10F", true, 0666},
                                         QuietCase{"OtherDeviceClosed", "0003:0000046D:0000C31C", false, 0},
                                         QuietCase{"FidoNodeWithoutDeviceFile", "0003:00001209:0000B10F", true, -1},
                                         QuietCase{"NoHidId", "", true, 0}),
                         [](const testing::TestParamInfo<QuietCase>& info) { return info.param.name; });

TEST_F(AccessCheckTest, DevicePathsGivenOnTheCommandLineAreCheckedToo) {
  // These files have no entry under class, so only the extra paths lead to them, and the message
  // has no IDs between path and reason. A path that does not exist gives no line.
  const fs::path closed = root_ / "dev" / "closed-key";
  const fs::path open = root_ / "dev" / "open-key";
  addFile(closed, 0);
  addFile(open, 0666);
  const std::vector<std::string> lines =
      problems({closed.string(), open.string(), (root_ / "dev" / "missing").string()});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(closed.string() + ": permission denied"));
  EXPECT_THAT(lines[0], Not(HasSubstr("open-key")));
}

}  // namespace
