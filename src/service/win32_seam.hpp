#pragma once
// The seam between the service host and Windows: exactly the Win32 calls the
// host makes, with types that build on every platform. The Windows build
// passes each call to Windows (windows_seam.hpp); the unit tests run the host
// against an in-memory service control manager and event log
// (tests/support/service_simulator.hpp).
//
// Conventions of the seam:
// - Each call keeps its Win32 name and parameters in their order. UTF-16
//   texts are std::u16string; a text that Win32 allows to be NULL is an
//   optionalText, std::nullopt meaning NULL.
// - A failing call returns the thread's last-error value of that moment
//   (GetLastError), which may be 0 when Windows gave none.
// - Handles are opaque; only the seam that returned one can use it.
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenvar::service {

struct win32Error {
  std::uint32_t code = 0;
};

template <class T>
using win32Result = boost::system::result<T, win32Error>;

template <class tag>
struct opaqueHandle {
  void* value = nullptr;
  explicit operator bool() const { return value != nullptr; }
  friend bool operator==(opaqueHandle, opaqueHandle) = default;
};

using scHandle = opaqueHandle<struct scHandleTag>;                  // SC_HANDLE
using statusHandle = opaqueHandle<struct statusHandleTag>;          // SERVICE_STATUS_HANDLE
using eventSourceHandle = opaqueHandle<struct eventSourceHandleTag>; // HANDLE of an event source

using optionalText = std::optional<std::u16string>;

// SERVICE_STATUS, member for member.
struct serviceStatus {
  std::uint32_t dwServiceType = 0;
  std::uint32_t dwCurrentState = 0;
  std::uint32_t dwControlsAccepted = 0;
  std::uint32_t dwWin32ExitCode = 0;
  std::uint32_t dwServiceSpecificExitCode = 0;
  std::uint32_t dwCheckPoint = 0;
  std::uint32_t dwWaitHint = 0;
  friend bool operator==(const serviceStatus&, const serviceStatus&) = default;
};

// The parameters of CreateServiceW after the manager handle, in order.
struct serviceConfig {
  std::u16string serviceName;
  optionalText displayName;
  std::uint32_t desiredAccess = 0;
  std::uint32_t serviceType = 0;
  std::uint32_t startType = 0;
  std::uint32_t errorControl = 0;
  std::u16string binaryPathName;
  optionalText loadOrderGroup;
  std::uint32_t* tagId = nullptr;
  optionalText dependencies; // the names, each ended by a zero unit
  optionalText serviceStartName;
  optionalText password;
};

// A HandlerEx callback: control, event type, event data, context; returns
// the answer to the control (NO_ERROR or an error code).
using controlHandlerEx = std::function<std::uint32_t(std::uint32_t, std::uint32_t, void*, void*)>;

// One SERVICE_TABLE_ENTRYW. The table ends without a NULL entry of its own:
// the seam adds it. ServiceMain gets the start arguments, element 0 being the
// service name.
struct serviceTableEntry {
  std::u16string serviceName;
  std::function<void(std::vector<std::u16string>)> serviceMain;
};

class win32Seam {
public:
  virtual ~win32Seam() = default;

  // The event log.
  virtual win32Result<eventSourceHandle> RegisterEventSourceW(const optionalText& uncServerName,
                                                              const std::u16string& sourceName) = 0;
  virtual win32Result<void> ReportEventW(eventSourceHandle eventLog, std::uint16_t type, std::uint16_t category,
                                         std::uint32_t eventId, const void* userSid,
                                         const std::vector<std::u16string>& strings,
                                         std::span<const std::byte> rawData) = 0;
  virtual win32Result<void> DeregisterEventSource(eventSourceHandle eventLog) = 0;
  // The message in a buffer of `size` UTF-16 units: the text written, or
  // the failure (the message would not fit, or there is none).
  virtual win32Result<std::u16string> FormatMessageW(std::uint32_t flags, const void* source,
                                                     std::uint32_t messageId, std::uint32_t languageId,
                                                     std::uint32_t size, const void* arguments) = 0;

  // The service control manager's database.
  virtual win32Result<scHandle> OpenSCManagerW(const optionalText& machineName, const optionalText& databaseName,
                                               std::uint32_t desiredAccess) = 0;
  virtual win32Result<scHandle> OpenServiceW(scHandle manager, const std::u16string& serviceName,
                                             std::uint32_t desiredAccess) = 0;
  virtual win32Result<scHandle> CreateServiceW(scHandle manager, const serviceConfig& config) = 0;
  // Only the level SERVICE_CONFIG_DESCRIPTION: `description` is the
  // lpDescription of its SERVICE_DESCRIPTIONW.
  virtual win32Result<void> ChangeServiceConfig2W(scHandle service, std::uint32_t infoLevel,
                                                  const std::u16string& description) = 0;
  virtual win32Result<void> DeleteService(scHandle service) = 0;
  virtual win32Result<void> CloseServiceHandle(scHandle handle) = 0;

  // The service dispatcher. StartServiceCtrlDispatcherW blocks the calling
  // thread, which then runs the control handlers, until the services have
  // stopped; each ServiceMain runs on a thread of its own.
  virtual win32Result<void> StartServiceCtrlDispatcherW(const std::vector<serviceTableEntry>& table) = 0;
  virtual win32Result<statusHandle> RegisterServiceCtrlHandlerExW(const std::u16string& serviceName,
                                                                  controlHandlerEx handler, void* context) = 0;
  virtual win32Result<void> SetServiceStatus(statusHandle status, const serviceStatus& report) = 0;
};

} // namespace quenvar::service
