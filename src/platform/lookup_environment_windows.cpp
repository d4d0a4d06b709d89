#include "platform/lookup_environment_common.hpp"

#include <windows.h>

namespace quenvar::platform {

namespace {

class systemEnvironment final : public lookupEnvironment {
public:
  bool isFile(const std::string& path) const override { return detail::isNonDirectoryFile(path); }
  // Windows decides by extension, not by a file mode.
  bool isExecutable(const std::string& path) const override { return isFile(path); }
  std::optional<std::string> getEnv(const std::string& name) const override {
    // Straight from the process's wide environment: the C runtime's copy is
    // converted through the ANSI code page and loses other characters.
    const std::wstring wideName = detail::pathFromUtf8(name).wstring();
    for (DWORD size = 256;;) {
      std::wstring value(size, L'\0');
      SetLastError(ERROR_SUCCESS);
      const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
      if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      if (n < size) {
        value.resize(n);
        return detail::utf8FromPath(std::filesystem::path(value));
      }
      size = n; // too small: n is the size needed
    }
  }
  std::string workingDirectory() const override { return detail::currentDirectory(); }
};

} // namespace

const lookupEnvironment& systemLookupEnvironment() {
  static const systemEnvironment machine;
  return machine;
}

} // namespace quenvar::platform
