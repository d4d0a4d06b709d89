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
  // The session this process runs in.
  virtual boost::system::result<unsigned long> currentSessionId() const = 0;
  // Whether services run in session 0 of their own, as on Windows since
  // Vista. Wine runs every process, services included, in one session.
  virtual bool servicesHaveSessionZero() const = 0;
};

// The machine this process runs on (Windows only).
const processList& systemProcessList();

// Whether the service control manager started the process: its parent is
// services.exe and it runs in session 0, where every service runs (where
// the system has no such session, the parent's name decides). Read from
// the list alone, without opening any process, so it holds under every
// service account (services.exe is protected; opening it may be refused).
// Fails when this process is missing from the list.
boost::system::result<bool> startedByServiceManager(const processList& system);

// This process's parent as the list names it.
boost::system::result<unsigned long> parentProcessId(const processList& system);

} // namespace quenvar::platform
