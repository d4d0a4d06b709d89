#include "platform/parent_process.hpp"

#include <windows.h>
#include <tlhelp32.h>

namespace quenvar::platform {

boost::system::result<unsigned long> parentProcessId() {
  using boost::system::error_code;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return {boost::system::in_place_error, error_code(static_cast<int>(GetLastError()), boost::system::system_category())};
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      found = true;
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  if (!found) return {boost::system::in_place_error, error_code(ERROR_NOT_FOUND, boost::system::system_category())};
  return static_cast<unsigned long>(parent);
}

unsigned long currentProcessId() { return GetCurrentProcessId(); }

} // namespace quenvar::platform
