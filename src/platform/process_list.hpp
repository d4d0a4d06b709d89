#pragma once
// The system's process list, as the service test reads it: a seam, so the
// test's rule runs against any list in unit tests.
#include <boost/system/result.hpp>

#include <string>
#include <vector>

namespace quenvar::platform {

struct processEntry {
  unsigned long id = 0;
  unsigned long parentId = 0;
  std::wstring exeFile; // the image's file name, without its folder
};

class processList {
public:
  virtual ~processList() = default;
  virtual boost::system::result<std::vector<processEntry>> snapshot() const = 0;
  virtual unsigned long currentProcessId() const = 0;
};

// The machine this process runs on (Windows only).
const processList& systemProcessList();

// Whether the service control manager started the process: its parent is
// services.exe. The session says nothing: in a Windows container the
// manager runs services in the container's session, which is not 0. A
// reused parent id cannot name services.exe, which starts at boot and keeps
// its id until shutdown. Read from the list alone, without opening any
// process, so it holds under every service account (services.exe is
// protected; opening it may be refused). Fails when this process is missing
// from the list.
boost::system::result<bool> startedByServiceManager(const processList& system);

// This process's parent as the list names it.
boost::system::result<unsigned long> parentProcessId(const processList& system);

} // namespace quenvar::platform
