#include "platform/process_list.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace quenvar::platform {

namespace {

boost::system::error_code lastError() {
  return boost::system::error_code(static_cast<int>(GetLastError()), boost::system::system_category());
}

class systemList final : public processList {
public:
  // Taking the list opens no process, so no access right is needed.
  boost::system::result<std::vector<processEntry>> snapshot() const override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return lastError();
    std::vector<processEntry> list;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
      list.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    CloseHandle(snap);
    return list;
  }

  unsigned long currentProcessId() const override { return GetCurrentProcessId(); }

  // Asked of this process only, which holds every right on itself.
  boost::system::result<unsigned long> currentSessionId() const override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return lastError();
    return static_cast<unsigned long>(session);
  }

  // Wine, known by the function its ntdll adds, puts every process in
  // session 1; its service manager's children too.
  bool servicesHaveSessionZero() const override {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
  }
};

} // namespace

const processList& systemProcessList() {
  static const systemList machine;
  return machine;
}

} // namespace quenvar::platform
