#pragma once
// How the launcher ends a child on Windows, written against the two process
// calls it makes, so that tests can play a child that is already ending.
namespace quenvar::platform {

class childProcessCalls {
public:
  virtual ~childProcessCalls() = default;
  // TerminateProcess: false when the system refused, as it does for a
  // process that is already ending.
  virtual bool terminate() = 0;
  // WaitForSingleObject on the process handle, without a time limit.
  virtual void waitForExit() = 0;
};

// Ends the child and returns once it has ended.
void endChild(childProcessCalls& child);

} // namespace quenvar::platform
