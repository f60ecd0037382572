// Whether this user may open the FIDO devices of the machine. A key whose node belongs to root
// looks, to the program, like no key at all; this says why, on standard error, at launch.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Where the check looks: the sysfs class directory of the hidraw nodes and the directory of
// their device nodes.
struct HidrawLocations {
  std::string classDirectory = "/sys/class/hidraw";
  std::string deviceDirectory = "/dev";
};

// One line for each FIDO device (usage page 0xF1D0) of the machine, and for each of the extra
// paths, whose node exists but that this process may not open for reading and writing (EACCES
// or EPERM): it names the device and how to get access. Nodes that open, that are missing or
// that are no FIDO device give no line.
std::vector<std::string> fidoAccessProblems(const std::vector<std::string>& extraPaths,
                                            const HidrawLocations& locations = {});

}  // namespace platform
