#pragma once
// What looking up a program by name needs from the machine: a seam, so the
// lookup rules run against a fake in tests.
#include <optional>
#include <string>

namespace quenvar::platform {

// Whether programs are looked up by the Windows rules (PATHEXT, the working
// directory) on this platform.
#ifdef _WIN32
inline constexpr bool windowsLookupRules = true;
#else
inline constexpr bool windowsLookupRules = false;
#endif

// Relative paths are relative to the working directory; names are UTF-8.
struct lookupEnvironment {
  virtual ~lookupEnvironment() = default;
  // An existing file that is not a directory (links followed).
  virtual bool isFile(const std::string& path) const = 0;
  // Only the POSIX rules ask; may be answered for files only.
  virtual bool isExecutable(const std::string& path) const = 0;
  virtual std::optional<std::string> getEnv(const std::string& name) const = 0;
  virtual std::string workingDirectory() const = 0;
};

// The machine this process runs on.
const lookupEnvironment& systemLookupEnvironment();

} // namespace quenvar::platform
