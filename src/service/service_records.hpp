#pragma once
// The records that pass between the service dispatcher's relay and Execute.
#include "service/win32_seam.hpp"

#include <cstdint>

namespace quenvar::service {

// A status that Execute sends; only State and AcceptedControls are ever set
// by it. The last three fields never reach the service control manager.
struct statusReport {
  std::uint32_t State = 0;
  std::uint32_t AcceptedControls = 0; // SERVICE_ACCEPT_* bits
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
  std::uint32_t ProcessId = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  friend bool operator==(const statusReport&, const statusReport&) = default;
};

// One control as the relay delivers it, with the last status the service
// control manager accepted at the moment of delivery.
struct controlRequest {
  std::uint32_t ControlCode = 0;
  std::uint32_t EventType = 0;
  void* EventData = nullptr;
  statusReport CurrentStatus;
};

struct executeResult {
  bool svcSpecificEC = false;
  std::uint32_t exitCode = 0;
};

// The exit codes every report carries: (service-specific, 0) until the
// relay ends.
struct exitRecord {
  bool serviceSpecific = true;
  std::uint32_t code = 0;
};

// SERVICE_STATUS for a report: the service type, the nine lowest
// accepted-control bits, and the exit record's code as a Win32 or a
// service-specific exit code.
serviceStatus toServiceStatus(const statusReport& report, const exitRecord& exit);

} // namespace quenvar::service
