/*
 * Copies the Toolhelp process snapshot into plain entries, so the handle is closed before the
 * caller sees the list.
 */
#include "platform/process_list.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace quenvar::platform {

namespace {

boost::system::error_code lastError() {
  // Has to run right after the failing call, since a later API call may overwrite the thread's
  // last error.
  return boost::system::error_code(static_cast<int>(GetLastError()), boost::system::system_category());
}

class systemList final : public processList {
public:
  // Taking the list opens no process, so no access right is needed.
  boost::system::result<std::vector<processEntry>> snapshot() const override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // This call reports failure with INVALID_HANDLE_VALUE, not with null.
    if (snap == INVALID_HANDLE_VALUE) return lastError();
    std::vector<processEntry> list;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
      list.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    CloseHandle(snap);
    return list;
  }

  unsigned long currentProcessId() const override { return GetCurrentProcessId(); }
};

} // namespace

const processList& systemProcessList() {
  static const systemList machine;
  return machine;
}

} // namespace quenvar::platform
