#include "service/service_records.hpp"

#include "service/service_constants.hpp"

namespace quenvar::service {

namespace {

constexpr std::uint32_t acceptedControlBits = 0x1FF; // SERVICE_ACCEPT_STOP (1) to SERVICE_ACCEPT_USERMODEREBOOT (256)

} // namespace

serviceStatus toServiceStatus(const statusReport& report, const exitRecord& exit) {
  serviceStatus s;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = report.State;
  s.dwControlsAccepted = report.AcceptedControls & acceptedControlBits;
  if (exit.code != 0) {
    s.dwWin32ExitCode = exit.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.code;
    s.dwServiceSpecificExitCode = exit.serviceSpecific ? exit.code : 0;
  }
  s.dwCheckPoint = report.CheckPoint;
  s.dwWaitHint = report.WaitHint;
  return s;
}

} // namespace quenvar::service
