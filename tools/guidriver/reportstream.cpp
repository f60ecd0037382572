/*
 * Points standard output at /dev/null while a duplicate descriptor keeps the original open for the
 * report.
 */
#include "reportstream.h"

#include <fcntl.h>
#include <unistd.h>

namespace guidriver {

std::FILE* reportOnlyToStandardOutput() {
  std::FILE* report = stdout;
  const int silent = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (std::FILE* own = fdopen(::dup(STDOUT_FILENO), "w"); own != nullptr && silent >= 0) {
    report = own;
    // Text buffered so far must still reach the original output.
    std::fflush(stdout);
    ::dup2(silent, STDOUT_FILENO);
  }
  if (silent >= 0) ::close(silent);
  return report;
}

}  // namespace guidriver
