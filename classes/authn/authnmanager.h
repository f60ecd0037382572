// Key discovery: the attached FIDO HID collections that answer CTAPHID_INIT and pass
// AuthNGetInfo::CheckDevice, as the device list every command object is copied from.
#pragma once

#include <string>
#include <vector>

#include "ctapcommand.h"

// Empties deviceList, then appends one entry per accepted key in enumeration order; extraPaths
// are HID nodes given on the command line, looked at after the machine's own. Devices at
// knownPaths (keys already listed) are passed over without a word sent to them. Returns the
// number of accepted keys.
int EnumerateDevices(std::vector<CTAPCommand>& deviceList, const std::vector<std::string>& extraPaths = {},
                     const std::vector<std::string>& knownPaths = {});
