// Who may open the key's file, and what a failed mount tells the user to do.
#include "hidrawfile.h"
#include "virtualkey/virtualkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>

namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using virtualkey::FuseSetup;

// Of the four combinations, the ordinary user who did not ask for other users is the one that must
// go without allow_other. Root gets it unasked.
TEST(MountOptions, OnlyRootsKeyOrOneAskedForIsOpenToOtherUsers) {
  struct Case {
    bool asRoot, otherUsers, allowOther;
  };
  for (const Case c :
       {Case{true, false, true}, Case{true, true, true}, Case{false, false, false}, Case{false, true, true}}) {
    SCOPED_TRACE(std::string(c.asRoot ? "root" : "user") + (c.otherUsers ? ", other users asked for" : ""));
    const std::string options = virtualkey::fuseMountOptions(c.asRoot, c.otherUsers);
    EXPECT_THAT(options, AllOf(HasSubstr("fsname=virtual-key"), HasSubstr("auto_unmount")));
    EXPECT_EQ(options.find("allow_other") != std::string::npos, c.allowOther) << options;
  }
}

// The key this process mounts carries the options for this user.
TEST(MountOptions, TheMountIsMadeWithThem) {
  std::string error;
  auto key = virtualkey::VirtualKey::start({}, &error);
  ASSERT_TRUE(key) << error;
  // The trailing space ends the mount point field, so a longer path that merely starts the same
  // does not match.
  const std::string mountPoint = key->directory() + "/mnt ";
  std::ifstream mounts("/proc/self/mounts");
  std::string line, mount;
  while (std::getline(mounts, line)) {
    if (line.find(" " + mountPoint) != std::string::npos) mount = line;
  }
  ASSERT_NE(mount, "") << "no mount at " << mountPoint;
  // The comma closes the number: without it, user 100 would also match a mount made by user 1000.
  EXPECT_THAT(mount, HasSubstr("user_id=" + std::to_string(::geteuid()) + ","));
  EXPECT_EQ(mount.find("allow_other") != std::string::npos, ::geteuid() == 0) << mount;
}

// One failed mount: what was found on the machine, who tried, and a piece of the advice that must
// appear. PrintTo makes the test framework show the case's name instead of its raw bytes.
struct AdviceCase {
  const char* name;
  FuseSetup setup;
  bool asRoot, otherUsers;
  const char* says;
  friend void PrintTo(const AdviceCase& c, std::ostream* out) { *out << c.name; }
};

// The defaults describe a machine where the helper is installed and set-uid root but
// user_allow_other is not set, so a case spells out just what differs. The arguments are
// positional: with(kUsable, true, false) is an installed helper without the set-uid bit.
FuseSetup with(FuseSetup::Device device, bool installed = true, bool setUid = true, bool userAllowOther = false) {
  return FuseSetup{device, installed, setUid, userAllowOther};
}
constexpr auto kUsable = FuseSetup::Device::Usable;
// Part of the general advice, given when no particular cause is seen. Cases that expect it also
// show that a state which explains nothing is not blamed.
constexpr char kGeneral[] = "FUSE refused the mount";

class MountFailureAdvice : public testing::TestWithParam<AdviceCase> {};

TEST_P(MountFailureAdvice, NamesTheCauseInOneLine) {
  const AdviceCase& c = GetParam();
  const std::string advice = virtualkey::mountFailureAdvice(c.setup, c.asRoot, c.otherUsers);
  EXPECT_THAT(advice, HasSubstr(c.says));
  EXPECT_THAT(advice, Not(HasSubstr("\n")));
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Causes, MountFailureAdvice,
    testing::Values(
        AdviceCase{"NoDevice", with(FuseSetup::Device::Missing), true, false, "there is no /dev/fuse"},
        AdviceCase{"DeviceClosedToTheUser", with(FuseSetup::Device::Closed), false, false,
                   "FUSE is not available to this user: /dev/fuse is not open to it"},
        AdviceCase{"NoHelper", with(kUsable, false, false), false, false, "install the package fuse3"},
        AdviceCase{"HelperNotSetUid", with(kUsable, true, false), false, false, "fusermount3 is not set-uid root"},
        // Root mounts without the set-uid bit; that is no explanation for root's failure.
        AdviceCase{"HelperNotSetUidAsRoot", with(kUsable, true, false), true, false, kGeneral},
        AdviceCase{"OtherUsersWithoutUserAllowOther", with(kUsable), false, true, "user_allow_other in /etc/fuse.conf"},
        AdviceCase{"OtherUsersWithUserAllowOther", with(kUsable, true, true, true), false, true, kGeneral},
        AdviceCase{"OtherUsersAsRoot", with(kUsable), true, true, kGeneral},
        AdviceCase{"NothingVisiblyWrong", with(kUsable), false, false, kGeneral}),
    [](const testing::TestParamInfo<AdviceCase>& info) { return info.param.name; });

}  // namespace
