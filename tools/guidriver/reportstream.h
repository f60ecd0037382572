// A driver's own report beside the program it drives: the program writes its log to standard
// output, which a driver's report also uses.
#pragma once

#include <cstdio>

namespace guidriver {

// Sends standard output to /dev/null from now on, so that the program's log is dropped, and
// returns a stream on the original standard output for the driver's report. Where that cannot
// be done, standard output is left as it is and returned.
std::FILE* reportOnlyToStandardOutput();

}  // namespace guidriver
