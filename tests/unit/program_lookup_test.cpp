/*
 * Checks how a bare program name or a path is resolved to the file to run, under Windows and POSIX
 * rules, independently of the host. Each table row becomes a fakeMachine, which lookupProgram
 * queries; outcome() then reduces the result to a located path or an exact error text for
 * comparison. One further test puts the same kind of questions to the real system environment,
 * using a folder it creates. The last one covers the command line built for the child process.
 */
#include "app/program_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::app {
namespace {

using envList = std::vector<std::pair<std::string, std::string>>;

// An in-memory machine. Entries are absolute paths: one ending in a
// separator is a directory, one starting with "!" a file that may not be run.
// Windows paths compare case-insensitively and "/" equals "\", as the system
// has it; relative paths are resolved against the working directory.
class fakeMachine final : public lookupEnvironment {
public:
  // key() and envKey() read rules_ and workingDirectory_, so both must be set before the body
  // stores the first entry or variable.
  fakeMachine(lookupRules rules, std::string workingDirectory, const std::vector<std::string>& entries, envList env)
      : rules_(rules), workingDirectory_(std::move(workingDirectory)) {
    for (auto entry : entries) {
      const bool runnable = entry.front() != '!';
      if (!runnable) entry.erase(0, 1);
      // The trailing separator decides before the runnable mark does, so a directory never lands
      // in a file set. isFile and isExecutable then both answer false for it, which is how a
      // directory named quenvar.exe gets passed over.
      const bool directory = entry.back() == '/' || entry.back() == '\\';
      (directory ? directories_ : runnable ? executables_ : plainFiles_).insert(key(entry));
    }
    // A later pair replaces an earlier one with the same key; under Windows rules PATH and Path
    // share one key.
    for (auto& [name, value] : env) env_[envKey(name)] = value;
  }

  // A file that may not be run still counts as a file, so a lookup can tell a permission failure
  // from a missing file.
  bool isFile(const std::string& path) const override {
    return executables_.count(key(path)) > 0 || plainFiles_.count(key(path)) > 0;
  }
  bool isExecutable(const std::string& path) const override { return executables_.count(key(path)) > 0; }
  // nullopt means the variable is absent, which is a different answer from a variable that is set
  // but empty.
  std::optional<std::string> getEnv(const std::string& name) const override {
    const auto it = env_.find(envKey(name));
    return it == env_.end() ? std::nullopt : std::optional(it->second);
  }
  std::string workingDirectory() const override { return workingDirectory_; }

private:
  bool windows() const { return rules_ == lookupRules::windows; }

  static std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }

  std::string envKey(const std::string& name) const { return windows() ? lower(name) : name; }

  // Absolute, one separator between segments, no "." segments.
  std::string key(const std::string& path) const {
    const char separator = windows() ? '\\' : '/';
    std::string full = windows() ? lower(path) : path;
    // Slashes are converted before the absolute test below, which looks for two leading
    // backslashes, so //srv/share is recognised too.
    if (windows()) std::replace(full.begin(), full.end(), '/', '\\');
    // A drive letter with its colon counts as absolute even when no separator follows.
    // D:tools\quenvar.exe therefore keeps the key d:tools\quenvar.exe and is not placed under
    // C:\work.
    const bool absolute = windows() ? (full.size() > 1 && (full[1] == ':' || full.rfind("\\\\", 0) == 0))
                                    : full.front() == '/';
    if (!absolute) full = (windows() ? lower(workingDirectory_) : workingDirectory_) + separator + full;
    std::string normal;
    std::size_t start = 0;
    // The bound includes full.size(), and std::min turns npos into that size, so the last segment
    // is handled before start passes the end.
    while (start <= full.size()) {
      const std::size_t end = std::min(full.find(separator, start), full.size());
      const std::string segment = full.substr(start, end - start);
      // Empty and dot segments vanish: C:/work/./quenvar.exe becomes c:\work\quenvar.exe. On
      // Windows the first segment gets no separator, so a UNC key lacks its two leading
      // backslashes, for stored entries and queries alike. Dot-dot segments are kept as they are.
      if (!segment.empty() && segment != ".") normal += (normal.empty() && windows() ? "" : std::string(1, separator)) + segment;
      start = end + 1;
    }
    return normal;
  }

  lookupRules rules_;
  std::string workingDirectory_;
  std::set<std::string> executables_, plainFiles_, directories_;
  std::map<std::string, std::string> env_;
};

struct lookupCase {
  const char* what;
  std::vector<std::string> entries;
  envList env;      // added to the default environment; a repeated name wins
  std::string name;
  std::string expected; // the located path, or the failure's text
};

// The failure is dereferenced whenever nothing was found, so a result without a path has to carry
// one.
std::string outcome(const lookupResult& result) { return result.found() ? result.path : result.failure->text(); }

void runCases(lookupRules rules, const std::string& workingDirectory, const envList& defaults,
              const std::vector<lookupCase>& cases) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    envList env = row.env;
    for (const auto& entry : defaults) {
      // Names are compared exactly, even for Windows, so a row replaces a default only when it
      // spells the name the same way.
      const bool overridden = std::any_of(env.begin(), env.end(), [&](const auto& e) { return e.first == entry.first; });
      if (!overridden) env.push_back(entry);
    }
    const fakeMachine machine(rules, workingDirectory, row.entries, env);
    EXPECT_EQ(outcome(lookupProgram(row.name, rules, machine)), row.expected);
  }
}

const std::string winNotFound = "exec: \"quenvar\": executable file not found in %PATH%";
const std::string winRefused = "exec: \"quenvar\": cannot run executable found relative to current directory";

// The search tries every extension in one directory before moving to the next, so
// C:\bin\quenvar.cmd beats C:\tools\quenvar.com although .com ranks first. No row has a match in
// C:\work, which keeps the working-directory rule out of these results. Since fakeMachine ignores
// case, only the exact comparison of the returned text shows that .BAT was lower-cased.
TEST(programLookupWindows, bareNamesAlongPathAndExtensions) {
  runCases(lookupRules::windows, "C:\\work", {{"PATH", "C:\\bin;C:\\tools"}},
           {
               {"default extension", {"C:\\tools\\quenvar.exe"}, {}, "quenvar", "C:\\tools\\quenvar.exe"},
               {"first directory wins", {"C:\\bin\\quenvar.exe", "C:\\tools\\quenvar.exe"}, {}, "quenvar", "C:\\bin\\quenvar.exe"},
               {"earlier directory beats earlier extension", {"C:\\bin\\quenvar.cmd", "C:\\tools\\quenvar.com"}, {}, "quenvar", "C:\\bin\\quenvar.cmd"},
               {".com before .exe", {"C:\\bin\\quenvar.exe", "C:\\bin\\quenvar.com"}, {}, "quenvar", "C:\\bin\\quenvar.com"},
               {"empty PATHEXT means the defaults", {"C:\\bin\\quenvar.bat"}, {{"PATHEXT", ""}}, "quenvar", "C:\\bin\\quenvar.bat"},
               {"custom PATHEXT lower-cased, empties skipped", {"C:\\bin\\quenvar.com", "C:\\bin\\quenvar.bat"}, {{"PATHEXT", ";.EXE;;.BAT"}}, "quenvar", "C:\\bin\\quenvar.bat"},
               {"PATHEXT entry without its dot", {"C:\\bin\\quenvar.exe"}, {{"PATHEXT", "EXE"}}, "quenvar", "C:\\bin\\quenvar.exe"},
               {"PATHEXT without entries takes the name itself", {"C:\\bin\\quenvar"}, {{"PATHEXT", ";"}}, "quenvar", "C:\\bin\\quenvar"},
               {"PATHEXT without entries adds nothing", {"C:\\bin\\quenvar.exe"}, {{"PATHEXT", ";"}}, "quenvar", winNotFound},
               {"name without extension is never taken as is", {"C:\\bin\\quenvar"}, {}, "quenvar", winNotFound},
               {"name with an existing extension taken as is", {"C:\\bin\\quenvar.exe", "C:\\bin\\quenvar.exe.com"}, {}, "quenvar.exe", "C:\\bin\\quenvar.exe"},
               {"name with a missing extension gets one appended", {"C:\\bin\\quenvar.v2.exe"}, {}, "quenvar.v2", "C:\\bin\\quenvar.v2.exe"},
               {"directory named like the program", {"C:\\bin\\quenvar.exe\\", "C:\\tools\\quenvar.exe"}, {}, "quenvar", "C:\\tools\\quenvar.exe"},
               {"only a directory", {"C:\\bin\\quenvar.exe\\"}, {}, "quenvar.exe", "exec: \"quenvar.exe\": executable file not found in %PATH%"},
               {"found nowhere", {"C:\\other\\quenvar.exe"}, {}, "quenvar", winNotFound},
               {"PATH empty", {"C:\\bin\\quenvar.exe"}, {{"PATH", ""}}, "quenvar", winNotFound},
               {"quoted entries, one holding a separator", {"C:\\a;b\\quenvar.exe"}, {{"PATH", "\"C:\\Program Files\";;\"C:\\a;b\""}}, "quenvar", "C:\\a;b\\quenvar.exe"},
               {"trailing separator in an entry", {"C:\\bin\\quenvar.exe"}, {{"PATH", "C:\\bin\\"}}, "quenvar", "C:\\bin\\quenvar.exe"},
               {"quote in the name is escaped", {}, {}, "quen\"var", "exec: \"quen\\\"var\": executable file not found in %PATH%"},
               {"empty name", {"C:\\bin\\.exe"}, {}, "", "exec: \"\": executable file not found in %PATH%"},
           });
}

TEST(programLookupWindows, workingDirectoryAndRelativeEntries) {
  // The rows depend on this variable being present at all. It is a list so that it can serve as a
  // whole row environment, or through noCwd[0] beside a PATH of the row's own.
  const envList noCwd = {{"NoDefaultCurrentDirectoryInExePath", ""}};
  runCases(lookupRules::windows, "C:\\work", {{"PATH", "C:\\bin;C:\\tools"}},
           {
               {"only in the working directory", {"C:\\work\\quenvar.exe"}, {}, "quenvar", winRefused},
               {"another file first along PATH", {"C:\\work\\quenvar.exe", "C:\\bin\\quenvar.exe"}, {}, "quenvar", winRefused},
               {"working directory ignored when the variable is set", {"C:\\work\\quenvar.exe", "C:\\bin\\quenvar.exe"}, noCwd, "quenvar", "C:\\bin\\quenvar.exe"},
               {"working directory not searched when the variable is set", {"C:\\work\\quenvar.exe"}, noCwd, "quenvar", winNotFound},
               {"same file first along PATH", {"C:\\work\\quenvar.exe", "C:\\bin\\quenvar.exe"}, {{"PATH", "c:\\WORK\\;C:\\bin"}}, "quenvar", "c:\\WORK\\quenvar.exe"},
               {"same file spelt with slashes", {"C:\\work\\quenvar.exe"}, {{"PATH", "C:/work/./"}}, "quenvar", "C:/work/./quenvar.exe"},
               {"first match in a relative entry", {"C:\\work\\bin\\quenvar.exe", "C:\\tools\\quenvar.exe"}, {{"PATH", "bin;C:\\tools"}}, "quenvar", winRefused},
               {"first match in a drive-relative entry", {"D:tools\\quenvar.exe"}, {{"PATH", "D:tools"}}, "quenvar", winRefused},
               {"dot entry refused even without the working-directory check", {"C:\\work\\quenvar.exe"}, {{"PATH", "."}, noCwd[0]}, "quenvar", winRefused},
               {"relative entry without a match passed over", {"C:\\tools\\quenvar.exe"}, {{"PATH", "bin;C:\\tools"}}, "quenvar", "C:\\tools\\quenvar.exe"},
               {"UNC entry is absolute", {"\\\\srv\\share\\quenvar.exe"}, {{"PATH", "\\\\srv\\share"}}, "quenvar", "\\\\srv\\share\\quenvar.exe"},
           });
}

// A separator or drive colon makes the name a path: PATH is not consulted, but extensions are
// still tried, so sub\quenvar gives sub\quenvar.exe. Such a relative result is returned as
// written, unlike a relative match found through PATH, which is refused.
TEST(programLookupWindows, paths) {
  runCases(lookupRules::windows, "C:\\work", {{"PATH", "C:\\bin"}},
           {
               {"absolute with extension added", {"C:\\tools\\quenvar.exe"}, {}, "C:\\tools\\quenvar", "C:\\tools\\quenvar.exe"},
               {"relative with backslash", {"C:\\work\\sub\\quenvar.exe"}, {}, "sub\\quenvar", "sub\\quenvar.exe"},
               {"relative with slash", {"C:\\work\\sub\\quenvar.exe"}, {}, "sub/quenvar.exe", "sub/quenvar.exe"},
               {"drive letter makes a path", {"C:\\bin\\quenvar.exe", "C:\\work\\quenvar.exe"}, {}, "C:quenvar", "exec: \"C:quenvar\": file does not exist"},
               {"not searched along PATH", {"C:\\bin\\sub\\quenvar.exe"}, {}, "sub\\quenvar", "exec: \"sub\\\\quenvar\": file does not exist"},
               {"missing, backslashes escaped", {}, {}, "C:\\tools\\quenvar", "exec: \"C:\\\\tools\\\\quenvar\": file does not exist"},
               {"a directory", {"C:\\tools\\quenvar.exe\\"}, {}, "C:\\tools\\quenvar.exe", "exec: \"C:\\\\tools\\\\quenvar.exe\": file does not exist"},
               {"dot in a folder is no extension", {"C:\\my.tools\\quenvar"}, {}, "C:\\my.tools\\quenvar", "exec: \"C:\\\\my.tools\\\\quenvar\": file does not exist"},
           });
}

// During a PATH search a file that may not be run is skipped, while the same file named by a path
// yields permission denied. An empty entry stands for the working directory, so :/usr/bin finds
// /home/u/quenvar first and refuses it. With /usr/bin:. the absolute match comes first and wins.
// In the last row both the backslash and the quote of the name gain a backslash.
TEST(programLookupPosix, bareNamesAndPaths) {
  const std::string notFound = "exec: \"quenvar\": executable file not found in $PATH";
  const std::string refused = "exec: \"quenvar\": cannot run executable found relative to current directory";
  runCases(lookupRules::posix, "/home/u", {{"PATH", "/usr/bin:/opt/q/bin"}},
           {
               {"along PATH", {"/opt/q/bin/quenvar"}, {}, "quenvar", "/opt/q/bin/quenvar"},
               {"first directory wins", {"/usr/bin/quenvar", "/opt/q/bin/quenvar"}, {}, "quenvar", "/usr/bin/quenvar"},
               {"not executable passed over", {"!/usr/bin/quenvar", "/opt/q/bin/quenvar"}, {}, "quenvar", "/opt/q/bin/quenvar"},
               {"directory passed over", {"/usr/bin/quenvar/", "/opt/q/bin/quenvar"}, {}, "quenvar", "/opt/q/bin/quenvar"},
               {"working directory not searched", {"/home/u/quenvar"}, {}, "quenvar", notFound},
               {"no extensions added", {"/usr/bin/quenvar.exe"}, {}, "quenvar", notFound},
               {"PATH empty", {"/usr/bin/quenvar"}, {{"PATH", ""}}, "quenvar", notFound},
               {"empty entry is the working directory", {"/home/u/quenvar", "/usr/bin/quenvar"}, {{"PATH", ":/usr/bin"}}, "quenvar", refused},
               {"trailing empty entry", {"/home/u/quenvar"}, {{"PATH", "/usr/bin:"}}, "quenvar", refused},
               {"dot entry", {"/home/u/quenvar"}, {{"PATH", "/usr/bin:."}}, "quenvar", refused},
               {"relative entry", {"/home/u/bin/quenvar"}, {{"PATH", "bin"}}, "quenvar", refused},
               {"absolute match before a relative one", {"/home/u/quenvar", "/usr/bin/quenvar"}, {{"PATH", "/usr/bin:."}}, "quenvar", "/usr/bin/quenvar"},
               {"path taken as is", {"/home/u/quenvar"}, {}, "./quenvar", "./quenvar"},
               {"absolute path", {"/opt/q/bin/quenvar"}, {}, "/opt/q/bin/quenvar", "/opt/q/bin/quenvar"},
               {"missing path", {"/usr/bin/quenvar"}, {}, "./quenvar", "exec: \"./quenvar\": file does not exist"},
               {"path to a directory", {"/home/u/quenvar/"}, {}, "./quenvar", "exec: \"./quenvar\": file does not exist"},
               {"path not executable", {"!/home/u/quenvar"}, {}, "./quenvar", "exec: \"./quenvar\": permission denied"},
               {"backslash is no separator", {"/usr/bin/a\\quenvar"}, {}, "a\\quenvar", "/usr/bin/a\\quenvar"},
               {"escaping in the text", {}, {}, "a\\\"b", "exec: \"a\\\\\\\"b\": executable file not found in $PATH"},
           });
}

// The real machine: a file, a directory and a missing name in a fresh folder.
TEST(programLookupSystem, realFilesAndEnvironment) {
  namespace fs = std::filesystem;
  // The random suffix keeps runs that share the temporary directory apart.
  const fs::path folder = fs::temp_directory_path() / ("quenvar-lookup-" + std::to_string(std::random_device{}()));
  // One call creates the folder and, inside it, a directory whose name looks like a program, so
  // isFile has to check the type and not just existence.
  fs::create_directories(folder / "sub.exe");
  const fs::path program = folder / "prog.exe";
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the file is examined.
  std::ofstream(program) << "x";
  // On POSIX a newly created file has no execute bit, and the isExecutable check below needs one.
  fs::permissions(program, fs::perms::owner_all);
  const auto& machine = platform::systemLookupEnvironment();

  EXPECT_TRUE(machine.isFile(program.string()));
  EXPECT_TRUE(machine.isExecutable(program.string()));
  EXPECT_FALSE(machine.isFile((folder / "sub.exe").string()));
  EXPECT_FALSE(machine.isFile((folder / "missing.exe").string()));
  EXPECT_EQ(outcome(lookupProgram(program.string(), nativeLookupRules(), machine)), program.string());
  EXPECT_EQ(machine.workingDirectory(), fs::current_path().string());
  EXPECT_EQ(machine.getEnv("QUENVAR_LOOKUP_SURELY_UNSET"), std::nullopt);
  const char* path = std::getenv("PATH");
  // Building a std::string from a null pointer is undefined, so a missing PATH must end the test
  // before the comparison.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(machine.getEnv("PATH"), std::string(path));
  fs::remove_all(folder);
}

TEST(childCommandLine, quotingOfElementZero) {
  // Quotes appear only around an element that is empty or holds a blank or tab. The \t in the
  // fourth row is a real tab, not a folder name starting with t. Backslashes stay single, even
  // right before the closing quote.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"C:\\q\\quenvar.exe", "C:\\q\\quenvar.exe"},
      {"quenvar", "quenvar"},
      {"C:\\Program Files\\q\\quenvar.exe", "\"C:\\Program Files\\q\\quenvar.exe\""},
      {"C:\\tab\there\\quenvar.exe", "\"C:\\tab\there\\quenvar.exe\""},
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\""},
      {"", "\"\""},
  };
  for (const auto& [element0, quoted] : rows) {
    SCOPED_TRACE(element0);
    EXPECT_EQ(quoteCommandLineArgument(element0), quoted);
  }
  // The flag follows as the second element, the position in which selectRunMode accepts it.
  EXPECT_EQ(buildChildCommandLine("C:\\Program Files\\quenvar.exe"), "\"C:\\Program Files\\quenvar.exe\" --daemon");
  EXPECT_EQ(buildChildCommandLine("quenvar"), "quenvar --daemon");
}

} // namespace
} // namespace quenvar::app
