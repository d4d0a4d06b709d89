#include "platform/service_test.hpp"

#include "platform/parent_process.hpp"

#include <windows.h>

#include <cwctype>
#include <string>

namespace quenvar::platform {

namespace {

using boost::system::error_code;
using boost::system::system_category;

error_code lastError() { return error_code(static_cast<int>(GetLastError()), system_category()); }

boost::system::result<std::wstring> processImagePath(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return lastError();
  std::wstring path(MAX_PATH * 4, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
  const error_code failure = ok ? error_code{} : lastError();
  CloseHandle(process);
  if (!ok) return failure;
  path.resize(size);
  return path;
}

std::wstring lowered(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

} // namespace

// The service control manager is services.exe in the system folder, and it
// starts every service process itself: so the process is a service exactly
// when its parent is that program. The full path is compared, so a program
// that only shares the name does not count.
boost::system::result<bool> startedByServiceManager() {
  auto parent = parentProcessId();
  using boost::system::in_place_error;
  if (!parent) return {in_place_error, parent.error()};
  auto image = processImagePath(static_cast<DWORD>(*parent));
  if (!image) return {in_place_error, image.error()};
  wchar_t systemDir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(systemDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {in_place_error, lastError()};
  const std::wstring expected = std::wstring(systemDir, n) + L"\\services.exe";
  return lowered(*image) == lowered(expected);
}

} // namespace quenvar::platform
