#include "processfigures.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

namespace soak {

namespace {

long residentKilobytes() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  long kilobytes = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return kilobytes;
}

// The entries of a /proc folder other than "." and "..". Listing /proc/self/fd opens one
// descriptor of its own, which is left out.
int entriesOf(const char* folder, bool leaveOutOwnDescriptor) {
  DIR* listing = ::opendir(folder);
  if (listing == nullptr) return -1;
  int entries = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++entries;
  }
  if (leaveOutOwnDescriptor) --entries;
  ::closedir(listing);
  return entries;
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  figures.residentKb = residentKilobytes();
  figures.fileDescriptors = entriesOf("/proc/self/fd", true);
  figures.threads = entriesOf("/proc/self/task", false);
  return figures;
}

}  // namespace soak
