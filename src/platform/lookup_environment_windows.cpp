#include "platform/lookup_environment_common.hpp"

#include <cstdlib>

namespace quenvar::platform {

namespace {

class systemEnvironment final : public lookupEnvironment {
public:
  bool isFile(const std::string& path) const override { return detail::isNonDirectoryFile(path); }
  // Windows decides by extension, not by a file mode.
  bool isExecutable(const std::string& path) const override { return isFile(path); }
  std::optional<std::string> getEnv(const std::string& name) const override {
    // The wide call sees names and values beyond the ANSI code page.
    const wchar_t* value = _wgetenv(detail::pathFromUtf8(name).wstring().c_str());
    if (value == nullptr) return std::nullopt;
    return detail::utf8FromPath(std::filesystem::path(value));
  }
  std::string workingDirectory() const override { return detail::currentDirectory(); }
};

} // namespace

const lookupEnvironment& systemLookupEnvironment() {
  static const systemEnvironment machine;
  return machine;
}

} // namespace quenvar::platform
