/*
 * Answers the lookup questions from the live system at each call and caches nothing, so a changed
 * file, variable or working directory shows in the next answer. The one shared object has no
 * state.
 */
#include "platform/lookup_environment_common.hpp"

#include <cstdlib>
#include <unistd.h>

namespace quenvar::platform {

namespace {

class systemEnvironment final : public lookupEnvironment {
public:
  bool isFile(const std::string& path) const override { return detail::isNonDirectoryFile(path); }
  // access() asks with this process's identity, which mode bits alone cannot.
  bool isExecutable(const std::string& path) const override { return ::access(path.c_str(), X_OK) == 0; }
  std::optional<std::string> getEnv(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    // Only an unset variable gives nullopt; one set to nothing gives an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  std::string workingDirectory() const override { return detail::currentDirectory(); }
};

} // namespace

const lookupEnvironment& systemLookupEnvironment() {
  // Built on the first call, so other static initializers may use it too.
  static const systemEnvironment machine;
  return machine;
}

} // namespace quenvar::platform
