// What this process holds right now, as the kernel reports it: resident memory, open file
// descriptors and threads.
#pragma once

namespace soak {

struct ProcessFigures {
  long residentKb = -1;  // VmRSS; -1 when unreadable
  int fileDescriptors = -1;
  int threads = -1;

  bool sameCounts(const ProcessFigures& other) const {
    return fileDescriptors == other.fileDescriptors && threads == other.threads;
  }
};

ProcessFigures readProcessFigures();

}  // namespace soak
