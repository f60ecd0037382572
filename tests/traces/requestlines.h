// The program's requests as readable lines, one per CTAPHID message it wrote: the thread that
// sent it (the window's or a worker), the channel, the CTAPHID command and, for CBOR, the CTAP2 command byte, its name
// and the request map in CBOR diagnostic notation. What legitimately differs from run to run is masked (see README.md):
// INIT nonces, the channel numbers the key hands out, the platform's key-agreement point and the
// encrypted or MAC'd fields. Everything else is shown byte for byte: an integer or a length not
// in its shortest encoding carries its encoding indicator (_0 to _3), and bytes that do not
// decode as one CBOR item are shown as hex.
#pragma once

#include <string>
#include <vector>

#include "recordinghid.h"

namespace traces {

std::vector<std::string> requestLines(const std::vector<Written>& written);

}  // namespace traces
