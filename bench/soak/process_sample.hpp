#pragma once
// What /proc tells about the server under test.
#include <string>

namespace soak {

struct processSample {
  bool alive = false;
  long fds = -1;     // entries in /proc/PID/fd
  long rssKiB = -1;  // VmRSS
  long threads = -1;
};

processSample sampleProcess(int pid);

} // namespace soak
