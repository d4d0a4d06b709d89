#pragma once
// Locating the program that the launcher starts again, by the rules the
// system uses to start a program by name, and the child's command line.
// Pure apart from the file-system seam, so every rule runs against a fake.
#include "platform/lookup_environment.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quenvar::app {

using platform::lookupEnvironment;

enum class lookupRules { windows, posix };

// The rules of the platform this build targets.
inline lookupRules nativeLookupRules() {
  return platform::windowsLookupRules ? lookupRules::windows : lookupRules::posix;
}

enum class lookupReason {
  notFound,                  // a bare name found nowhere
  relativeToWorkingDirectory, // a bare name refused
  fileDoesNotExist,          // a path that names no (usable) file
  permissionDenied,          // POSIX: a path to a file that may not be run
};

struct lookupFailure {
  std::string name; // element 0 as given
  lookupRules rules;
  lookupReason reason;

  // The error's text without the logger's date: exec: "<name>": <reason>
  std::string text() const;
};

struct lookupResult {
  std::string path;                     // the located program, when found
  std::optional<lookupFailure> failure; // set when the lookup failed

  bool found() const { return !failure.has_value(); }
};

lookupResult lookupProgram(std::string_view name, lookupRules rules, const lookupEnvironment& env);

// Windows quoting of the program name as the first element of a command
// line: in double quotes when it holds a blank or a tab, or is empty. The
// system reads the first element up to its closing quote without any
// backslash escapes, so nothing inside is escaped (a file name holds no
// double quote).
std::string quoteCommandLineArgument(std::string_view arg);

// The child's Windows command line: element 0 and "--daemon", one blank apart.
std::string buildChildCommandLine(std::string_view element0);

} // namespace quenvar::app
