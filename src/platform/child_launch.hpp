#pragma once
// Starting the program again as a child on the launcher's own console and
// standard output and error, with standard input from the null device, and
// ending it by force. The child inherits the environment plus the given
// variables. The system ends the child when the launcher ends in any way,
// killed outright included: a job object that kills its processes when its
// last handle closes (Windows), the parent-death signal SIGKILL (Linux).
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::platform {

class launchedChild {
public:
  explicit launchedChild(std::intptr_t handle) : handle_(handle) {}
  // Ends the child at once (exit code 1 where the system has one) and
  // returns once it has ended; a child that has already ended, or a failure,
  // changes nothing. On POSIX the wait also leaves no zombie.
  void terminate();

private:
  std::intptr_t handle_; // process handle on Windows, PID elsewhere
};

struct childCommand {
  std::string program;   // the located program file
  std::string element0;  // argument 0 as the launcher was given it
  std::vector<std::string> arguments; // after element 0
  std::string commandLine; // the same arguments as one Windows command line
  std::vector<std::pair<std::string, std::string>> extraEnvironment;
};

// Fails with the system's reason when the process cannot be created.
boost::system::result<launchedChild> startChild(const childCommand& command);

} // namespace quenvar::platform
