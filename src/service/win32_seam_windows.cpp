#include "service/windows_seam.hpp"

#include <windows.h>

#include <condition_variable>
#include <cwchar>
#include <list>
#include <mutex>

namespace quenvar::service {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 passes to Windows unconverted");

win32Error lastError() { return win32Error{static_cast<std::uint32_t>(GetLastError())}; }

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
const wchar_t* wideOrNull(const optionalText& text) { return text ? wide(*text) : nullptr; }

std::u16string fromWide(const wchar_t* text, std::size_t length) {
  std::u16string out(length, u'\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(text[i]);
  return out;
}

template <class handle>
handle native(void* value) {
  return static_cast<handle>(value);
}

// ServiceMain receives no context, so the one entry of the dispatcher's
// table is reached through this process-wide state. An own-process service's
// process runs exactly one service and calls StartServiceCtrlDispatcherW
// once, so one slot suffices; it is set before that call and cleared after.
struct dispatcherState {
  std::mutex lock;
  std::condition_variable serviceMainDone;
  const serviceTableEntry* entry = nullptr;
  int serviceMainsRunning = 0;
};
dispatcherState dispatcher;

void WINAPI serviceMainBridge(DWORD argc, LPWSTR* argv) {
  {
    std::lock_guard guard(dispatcher.lock);
    ++dispatcher.serviceMainsRunning;
  }
  // No exception may cross into Windows.
  try {
    std::vector<std::u16string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(fromWide(argv[i], wcslen(argv[i])));
    dispatcher.entry->serviceMain(std::move(args));
  } catch (...) {
  }
  std::lock_guard guard(dispatcher.lock);
  --dispatcher.serviceMainsRunning;
  dispatcher.serviceMainDone.notify_all();
}

struct registeredHandler {
  controlHandlerEx handler;
  void* context;
};

// Windows hands back the registration as the handler's own context.
DWORD WINAPI controlHandlerBridge(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  try {
    const auto* registration = static_cast<const registeredHandler*>(context);
    return registration->handler(control, eventType, eventData, registration->context);
  } catch (...) {
    return NO_ERROR;
  }
}

class windowsSeamImpl final : public win32Seam {
public:
  win32Result<eventSourceHandle> RegisterEventSourceW(const optionalText& uncServerName,
                                                      const std::u16string& sourceName) override {
    HANDLE h = ::RegisterEventSourceW(wideOrNull(uncServerName), wide(sourceName));
    if (h == nullptr) return lastError();
    return eventSourceHandle{h};
  }

  win32Result<void> ReportEventW(eventSourceHandle eventLog, std::uint16_t type, std::uint16_t category,
                                 std::uint32_t eventId, const void* userSid, const std::vector<std::u16string>& strings,
                                 std::span<const std::byte> rawData) override {
    std::vector<LPCWSTR> texts;
    for (const auto& s : strings) texts.push_back(wide(s));
    const BOOL ok = ::ReportEventW(native<HANDLE>(eventLog.value), type, category, eventId,
                                   const_cast<PSID>(userSid), static_cast<WORD>(texts.size()),
                                   static_cast<DWORD>(rawData.size()), texts.empty() ? nullptr : texts.data(),
                                   rawData.empty() ? nullptr : const_cast<std::byte*>(rawData.data()));
    if (!ok) return lastError();
    return {};
  }

  win32Result<void> DeregisterEventSource(eventSourceHandle eventLog) override {
    if (!::DeregisterEventSource(native<HANDLE>(eventLog.value))) return lastError();
    return {};
  }

  win32Result<std::u16string> FormatMessageW(std::uint32_t flags, const void* source, std::uint32_t messageId,
                                             std::uint32_t languageId, std::uint32_t size,
                                             const void* arguments) override {
    std::vector<wchar_t> buffer(size > 0 ? size : 1);
    const DWORD n = ::FormatMessageW(flags, source, messageId, languageId, buffer.data(), size,
                                     reinterpret_cast<va_list*>(const_cast<void*>(arguments)));
    if (n == 0) return lastError();
    return fromWide(buffer.data(), n);
  }

  win32Result<scHandle> OpenSCManagerW(const optionalText& machineName, const optionalText& databaseName,
                                       std::uint32_t desiredAccess) override {
    SC_HANDLE h = ::OpenSCManagerW(wideOrNull(machineName), wideOrNull(databaseName), desiredAccess);
    if (h == nullptr) return lastError();
    return scHandle{h};
  }

  win32Result<scHandle> OpenServiceW(scHandle manager, const std::u16string& serviceName,
                                     std::uint32_t desiredAccess) override {
    SC_HANDLE h = ::OpenServiceW(native<SC_HANDLE>(manager.value), wide(serviceName), desiredAccess);
    if (h == nullptr) return lastError();
    return scHandle{h};
  }

  win32Result<scHandle> CreateServiceW(scHandle manager, const serviceConfig& c) override {
    SC_HANDLE h = ::CreateServiceW(native<SC_HANDLE>(manager.value), wide(c.serviceName), wideOrNull(c.displayName),
                                   c.desiredAccess, c.serviceType, c.startType, c.errorControl,
                                   wide(c.binaryPathName), wideOrNull(c.loadOrderGroup),
                                   reinterpret_cast<LPDWORD>(c.tagId), wideOrNull(c.dependencies),
                                   wideOrNull(c.serviceStartName), wideOrNull(c.password));
    if (h == nullptr) return lastError();
    return scHandle{h};
  }

  win32Result<void> ChangeServiceConfig2W(scHandle service, std::uint32_t infoLevel,
                                          const std::u16string& description) override {
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return win32Error{ERROR_INVALID_PARAMETER};
    std::u16string text = description; // lpDescription is not const
    SERVICE_DESCRIPTIONW info{reinterpret_cast<LPWSTR>(text.data())};
    if (!::ChangeServiceConfig2W(native<SC_HANDLE>(service.value), infoLevel, &info)) return lastError();
    return {};
  }

  win32Result<void> DeleteService(scHandle service) override {
    if (!::DeleteService(native<SC_HANDLE>(service.value))) return lastError();
    return {};
  }

  win32Result<void> CloseServiceHandle(scHandle handle) override {
    if (!::CloseServiceHandle(native<SC_HANDLE>(handle.value))) return lastError();
    return {};
  }

  // Returns once the service has stopped and its ServiceMain has returned:
  // Windows lets the dispatcher go as soon as SERVICE_STOPPED is reported,
  // and the caller's objects must outlive ServiceMain.
  win32Result<void> StartServiceCtrlDispatcherW(const std::vector<serviceTableEntry>& table) override {
    if (table.size() != 1) return win32Error{ERROR_INVALID_PARAMETER};
    {
      std::lock_guard guard(dispatcher.lock);
      if (dispatcher.entry != nullptr) return win32Error{ERROR_SERVICE_ALREADY_RUNNING};
      dispatcher.entry = &table[0];
    }
    std::u16string name = table[0].serviceName;
    SERVICE_TABLE_ENTRYW entries[] = {{reinterpret_cast<LPWSTR>(name.data()), &serviceMainBridge}, {nullptr, nullptr}};
    const BOOL ok = ::StartServiceCtrlDispatcherW(entries);
    const win32Error failure = ok ? win32Error{} : lastError();
    std::unique_lock guard(dispatcher.lock);
    dispatcher.serviceMainDone.wait(guard, [] { return dispatcher.serviceMainsRunning == 0; });
    dispatcher.entry = nullptr;
    if (!ok) return failure;
    return {};
  }

  win32Result<statusHandle> RegisterServiceCtrlHandlerExW(const std::u16string& serviceName, controlHandlerEx handler,
                                                          void* context) override {
    registeredHandler* registration = nullptr;
    {
      // Kept for good: Windows may call a handler until the dispatcher
      // returns, and a list never moves its elements.
      std::lock_guard guard(lock_);
      registration = &handlers_.emplace_back(registeredHandler{std::move(handler), context});
    }
    SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(wide(serviceName), &controlHandlerBridge, registration);
    if (h == nullptr) return lastError();
    return statusHandle{h};
  }

  win32Result<void> SetServiceStatus(statusHandle status, const serviceStatus& s) override {
    SERVICE_STATUS raw{s.dwServiceType,    s.dwCurrentState,           s.dwControlsAccepted, s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint};
    if (!::SetServiceStatus(native<SERVICE_STATUS_HANDLE>(status.value), &raw)) return lastError();
    return {};
  }

private:
  std::mutex lock_;
  std::list<registeredHandler> handlers_;
};

} // namespace

win32Seam& windowsSeam() {
  static auto* seam = new windowsSeamImpl();
  return *seam;
}

} // namespace quenvar::service
