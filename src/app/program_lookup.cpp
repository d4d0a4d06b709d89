/*
 * Finds the file a program name stands for, under Windows or POSIX rules, and builds the child's
 * command line. Under both rule sets a name with a separator is taken as a path and PATH is not
 * searched; a bare name is looked for in the PATH entries in order, and the first match settles
 * the answer. A bare name found only relative to the working directory ends in a failure instead
 * of a path. Files and variables are reached through lookupEnvironment alone, so the rules
 * themselves make no system calls. A failure carries the name, rules and reason from which its
 * text is built.
 */
#include "app/program_lookup.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace quenvar::app {

namespace {

// ---- shared pieces ------------------------------------------------------------

lookupResult located(std::string path) { return {std::move(path), std::nullopt}; }

lookupResult failed(std::string_view name, lookupRules rules, lookupReason reason) {
  return {{}, lookupFailure{std::string(name), rules, reason}};
}

// Folds A to Z only, so the result does not depend on the locale and the bytes of multi-byte UTF-8
// characters stay as they are.
std::string asciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Running one step past the last character closes the final part. Empty parts are kept: "a::b"
  // gives "a", "" and "b", and an empty text gives one empty part, so callers must decide what an
  // empty part means.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// ---- Windows rules ------------------------------------------------------------

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// "C:name" and "\name" both count as relative, since each still depends on a current directory or
// drive.
bool isWindowsAbsolute(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                     path[1] == ':' && isWindowsSeparator(path[2]);
  const bool unc = path.size() >= 2 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]);
  return drive || unc;
}

// "C:" joins without a separator: "C:name" stays relative to that drive's
// current directory, as the system reads it.
std::string joinWindows(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !isWindowsSeparator(joined.back()) && joined.back() != ':') joined += '\\';
  return joined.append(name);
}

// Separators unified, letter case folded, "." and repeated separators dropped
// and ".." applied, so that two spellings of one path compare equal.
std::string comparableWindowsPath(std::string_view path) {
  std::string lowered = asciiLower(std::string(path));
  std::replace(lowered.begin(), lowered.end(), '/', '\\');
  // Noted before the split, because the leading empty segments that mark such a path are dropped
  // below.
  const bool unc = lowered.rfind("\\\\", 0) == 0;
  std::vector<std::string> kept;
  for (auto& segment : splitAt(lowered, '\\')) {
    if (segment.empty() || segment == ".") continue;
    // The first segment is never popped, so the drive survives: "c:\a\..\..\b" gives "c:\b".
    if (segment == ".." && kept.size() > 1) kept.pop_back();
    else if (segment != "..") kept.push_back(std::move(segment));
  }
  std::string result = unc ? "\\" : "";
  for (const auto& segment : kept) result += (result.empty() && !unc ? "" : "\\") + segment;
  return result;
}

std::string fullWindowsPath(const std::string& path, const std::string& workingDirectory) {
  return isWindowsAbsolute(path) ? path : joinWindows(workingDirectory, path);
}

// Entries split at ";" except inside double quotes, which are then removed;
// empty entries are skipped.
std::vector<std::string> windowsPathDirectories(std::string_view pathValue) {
  std::vector<std::string> dirs;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i <= pathValue.size(); ++i) {
    const bool end = i == pathValue.size();
    if (!end && pathValue[i] == '"') {
      // Quotes only switch the state and are not copied: "C:\a;b";D:\c gives C:\a;b and D:\c. An
      // unclosed quote runs to the end of the value, where the last entry is still added.
      quoted = !quoted;
    } else if (end || (pathValue[i] == ';' && !quoted)) {
      if (!current.empty()) dirs.push_back(std::move(current));
      current.clear();
    } else {
      current += pathValue[i];
    }
  }
  return dirs;
}

std::vector<std::string> executableExtensions(const lookupEnvironment& env) {
  const auto pathext = env.getEnv("PATHEXT");
  if (!pathext || pathext->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> extensions;
  for (auto& entry : splitAt(asciiLower(*pathext), ';')) {
    if (entry.empty()) continue;
    // An entry "EXE" becomes ".exe". Entries are lower-cased, so a found path ends in the
    // lower-case extension.
    if (entry.front() != '.') entry.insert(0, ".");
    extensions.push_back(std::move(entry));
  }
  return extensions;
}

// The dot must come after the last separator: "a.b\tool" has no extension.
bool hasExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto separator = name.find_last_of(":\\/");
  return separator == std::string_view::npos || separator < dot;
}

// A PATHEXT that lists no extension at all leaves only the name itself.
std::optional<std::string> findWindowsFile(const std::string& file, const std::vector<std::string>& extensions,
                                           const lookupEnvironment& env) {
  // A name with an extension is tried as it stands and then with each extension added, so
  // "tool.v2" can still find "tool.v2.exe". A name without one is not tried bare while there are
  // extensions to add.
  if ((extensions.empty() || hasExtension(file)) && env.isFile(file)) return file;
  for (const auto& extension : extensions) {
    if (env.isFile(file + extension)) return file + extension;
  }
  return std::nullopt;
}

lookupResult lookupWindows(std::string_view name, const lookupEnvironment& env) {
  const auto extensions = executableExtensions(env);
  const std::string file(name);
  if (file.find_first_of(":\\/") != std::string::npos) {
    if (auto found = findWindowsFile(file, extensions, env)) return located(*found);
    return failed(name, lookupRules::windows, lookupReason::fileDoesNotExist);
  }

  std::optional<std::string> inWorkingDirectory;
  // Whether the variable is set decides, not its value.
  if (!env.getEnv("NoDefaultCurrentDirectoryInExePath")) inWorkingDirectory = findWindowsFile(file, extensions, env);

  const std::string workingDirectory = env.workingDirectory();
  for (const auto& dir : windowsPathDirectories(env.getEnv("PATH").value_or(""))) {
    const auto found = findWindowsFile(joinWindows(dir, file), extensions, env);
    if (!found) continue;
    const bool sameAsWorkingDirectory =
        inWorkingDirectory && comparableWindowsPath(fullWindowsPath(*inWorkingDirectory, workingDirectory)) ==
                                  comparableWindowsPath(fullWindowsPath(*found, workingDirectory));
    // With C:\w as working directory and tool.exe in it, a first match C:\bin\tool.exe fails,
    // because the two places name different files. A match C:\W\tool.exe is the same file and is
    // returned. A PATH entry "." finds the same file too, but fails because ".\tool.exe" is not
    // absolute.
    if ((inWorkingDirectory && !sameAsWorkingDirectory) || !isWindowsAbsolute(*found)) {
      return failed(name, lookupRules::windows, lookupReason::relativeToWorkingDirectory);
    }
    return located(*found);
  }
  return failed(name, lookupRules::windows,
                inWorkingDirectory ? lookupReason::relativeToWorkingDirectory : lookupReason::notFound);
}

// ---- POSIX rules --------------------------------------------------------------

std::string joinPosix(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // dir must not be empty, since back() needs a character; lookupPosix puts "." in place of an
  // empty entry first.
  if (joined.back() != '/') joined += '/';
  return joined.append(name);
}

lookupResult lookupPosix(std::string_view name, const lookupEnvironment& env) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (!env.isFile(file)) return failed(name, lookupRules::posix, lookupReason::fileDoesNotExist);
    if (!env.isExecutable(file)) return failed(name, lookupRules::posix, lookupReason::permissionDenied);
    return located(file);
  }
  // An unset PATH becomes one empty entry, so the working directory is still looked at, and a
  // program there is reported as relativeToWorkingDirectory, not notFound.
  for (auto dir : splitAt(env.getEnv("PATH").value_or(""), ':')) {
    if (dir.empty()) dir = "."; // an empty entry names the working directory
    const std::string candidate = joinPosix(dir, file);
    // A file that is not executable is passed over here, so a later entry can still match; only a
    // name with a slash reports permissionDenied.
    if (!env.isFile(candidate) || !env.isExecutable(candidate)) continue;
    if (candidate.front() != '/') return failed(name, lookupRules::posix, lookupReason::relativeToWorkingDirectory);
    return located(candidate);
  }
  return failed(name, lookupRules::posix, lookupReason::notFound);
}

std::string reasonText(lookupRules rules, lookupReason reason) {
  switch (reason) {
  case lookupReason::notFound:
    return rules == lookupRules::windows ? "executable file not found in %PATH%" : "executable file not found in $PATH";
  case lookupReason::relativeToWorkingDirectory:
    return "cannot run executable found relative to current directory";
  case lookupReason::fileDoesNotExist:
    return "file does not exist";
  case lookupReason::permissionDenied:
    return "permission denied";
  }
  return "file does not exist";
}

} // namespace

std::string lookupFailure::text() const {
  std::string quoted = "\"";
  for (const char c : name) {
    // Backslashes and quotes are escaped, so C:\x appears as "C:\\x" in the message.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "exec: " + quoted + ": " + reasonText(rules, reason);
}

lookupResult lookupProgram(std::string_view name, lookupRules rules, const lookupEnvironment& env) {
  // An empty name is no program anywhere; searching for it would only find
  // bare extensions such as ".exe".
  if (name.empty()) return failed(name, rules, lookupReason::notFound);
  return rules == lookupRules::windows ? lookupWindows(name, env) : lookupPosix(name, env);
}

std::string quoteCommandLineArgument(std::string_view arg) {
  // An empty argument is quoted as well, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t") == std::string_view::npos) return std::string(arg);
  return "\"" + std::string(arg) + "\"";
}

// Must name the same argument as the list daemonize passes beside it.
std::string buildChildCommandLine(std::string_view element0) {
  return quoteCommandLineArgument(element0) + " --daemon";
}

} // namespace quenvar::app
