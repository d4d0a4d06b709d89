#pragma once
// An in-memory service control manager and event log behind the Win32 seam,
// for unit tests on every platform.
//
// - StartServiceCtrlDispatcherW runs the table's ServiceMain on a thread of
//   its own, as Windows does, while the calling thread plays the dispatcher:
//   it runs the registered control handler for each control sent with
//   sendControl. It returns once the service has reported SERVICE_STOPPED
//   (or the test called disconnect()) and its ServiceMain has returned.
// - Controls are delivered as sent, whatever the service accepts: the test
//   plays the control manager's policy.
// - Any call fails on request with a chosen error code (failCall).
// - Every call, every accepted status report and every event is recorded and
//   can be read back from any thread; the service database is a map.
#include "service/win32_seam.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quenvar::service {

class serviceSimulator final : public win32Seam {
public:
  static constexpr std::chrono::seconds patience{10};

  struct recordedEvent {
    eventSourceHandle source;
    std::uint16_t type = 0;
    std::uint16_t category = 0;
    std::uint32_t eventId = 0;
    bool withUserSid = false;
    std::vector<std::u16string> strings;
    std::size_t rawDataSize = 0;
    std::string text() const; // the first insertion string in UTF-8
  };

  struct registeredService {
    serviceConfig config;
    std::u16string description;
  };

  serviceSimulator() = default;
  ~serviceSimulator() override;
  serviceSimulator(const serviceSimulator&) = delete;
  serviceSimulator& operator=(const serviceSimulator&) = delete;

  // Set-up. The nth call (from 1) of the named seam call fails with
  // `error`; nth 0 makes every call fail.
  void failCall(std::string_view call, std::uint32_t error, unsigned nth = 0);
  void addService(const serviceConfig& config, std::u16string description = {});
  // What FormatMessageW finds for the code in the language (0: the default
  // language).
  void setMessage(std::uint32_t code, std::uint32_t languageId, std::u16string text);

  // The control manager's side. The answer is ERROR_SERVICE_NOT_ACTIVE when
  // no dispatcher runs, the service has stopped or no handler is registered.
  std::future<std::uint32_t> sendControl(std::uint32_t control, std::uint32_t eventType = 0,
                                         void* eventData = nullptr);
  // The control manager gives up on the process: the dispatcher returns once
  // ServiceMain has, even without a stopped report.
  void disconnect();
  bool waitForReports(std::size_t count, std::chrono::milliseconds timeout = patience) const;
  bool waitForServiceMainReturn(std::chrono::milliseconds timeout = patience) const;
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = patience) const;

  // Read-back.
  std::vector<serviceStatus> reports() const; // accepted SetServiceStatus reports, in order
  std::vector<recordedEvent> events() const;
  std::vector<std::string> calls() const;     // every seam call by name, in order, failed ones too
  std::optional<registeredService> service(const std::u16string& name) const;
  std::vector<std::u16string> dispatcherTable() const;
  std::size_t openHandles() const;            // manager, service and event-source handles not closed

  // The seam.
  win32Result<eventSourceHandle> RegisterEventSourceW(const optionalText& uncServerName,
                                                      const std::u16string& sourceName) override;
  win32Result<void> ReportEventW(eventSourceHandle eventLog, std::uint16_t type, std::uint16_t category,
                                 std::uint32_t eventId, const void* userSid, const std::vector<std::u16string>& strings,
                                 std::span<const std::byte> rawData) override;
  win32Result<void> DeregisterEventSource(eventSourceHandle eventLog) override;
  win32Result<std::u16string> FormatMessageW(std::uint32_t flags, const void* source, std::uint32_t messageId,
                                             std::uint32_t languageId, std::uint32_t size,
                                             const void* arguments) override;
  win32Result<scHandle> OpenSCManagerW(const optionalText& machineName, const optionalText& databaseName,
                                       std::uint32_t desiredAccess) override;
  win32Result<scHandle> OpenServiceW(scHandle manager, const std::u16string& serviceName,
                                     std::uint32_t desiredAccess) override;
  win32Result<scHandle> CreateServiceW(scHandle manager, const serviceConfig& config) override;
  win32Result<void> ChangeServiceConfig2W(scHandle service, std::uint32_t infoLevel,
                                          const std::u16string& description) override;
  win32Result<void> DeleteService(scHandle service) override;
  win32Result<void> CloseServiceHandle(scHandle handle) override;
  win32Result<void> StartServiceCtrlDispatcherW(const std::vector<serviceTableEntry>& table) override;
  win32Result<statusHandle> RegisterServiceCtrlHandlerExW(const std::u16string& serviceName, controlHandlerEx handler,
                                                          void* context) override;
  win32Result<void> SetServiceStatus(statusHandle status, const serviceStatus& report) override;

private:
  enum class handleKind { manager, service, eventSource, status };
  struct handleRecord {
    handleKind kind;
    std::u16string serviceName;
  };
  struct failure {
    std::string call;
    std::uint32_t error;
    unsigned nth;
  };
  struct queuedControl {
    std::uint32_t control;
    std::uint32_t eventType;
    void* eventData;
    std::promise<std::uint32_t> answer;
  };

  // Logs the call and tells whether it is to fail. Called with lock_ held.
  std::optional<win32Error> enter(std::string_view call);
  void* newHandle(handleKind kind, std::u16string serviceName = {});
  const handleRecord* find(void* handle, handleKind kind) const;
  void dispatchControls(std::unique_lock<std::mutex>& guard);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;

  std::vector<failure> failures_;
  std::map<std::string, unsigned, std::less<>> callCounts_;
  std::vector<std::string> calls_;

  std::map<void*, handleRecord> handles_;
  std::uintptr_t lastHandle_ = 0x1000;
  std::map<std::u16string, registeredService> services_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::u16string> messages_;
  std::vector<recordedEvent> events_;
  std::vector<serviceStatus> reports_;

  // The dispatcher.
  bool dispatching_ = false;
  std::vector<std::u16string> table_;
  controlHandlerEx handler_;
  void* handlerContext_ = nullptr;
  statusHandle status_;
  bool stopped_ = false;
  bool disconnected_ = false;
  bool serviceMainReturned_ = false;
  std::deque<queuedControl> controls_;
  std::thread serviceMainThread_;
};

// How test failures show a status.
void PrintTo(const serviceStatus& s, std::ostream* os);

} // namespace quenvar::service
