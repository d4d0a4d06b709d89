#pragma once
// Starts the program under test as a user would and watches its standard
// error. The child is killed by its PID when the object goes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenvar::test {

class childProcess {
public:
  // argv[0] is looked up on PATH. Standard error is captured; standard
  // output is captured into the same stream.
  explicit childProcess(const std::vector<std::string>& argv);
  // Runs the file at program with argv as given, argv[0] included.
  childProcess(const std::string& program, const std::vector<std::string>& argv);
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The next whole line of standard error (without its line feed), or
  // nullopt at end of output or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything the child wrote until it exited (waits for the exit).
  std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The exit status, or nullopt when the child has not exited in time or
  // ended by a signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill();
  void signal(int signalNumber);
  // The PIDs of the process's own children.
  std::vector<int> children() const;

private:
  void spawn(const char* program, bool searchPath, const std::vector<std::string>& argv);
  bool readMore(std::chrono::steady_clock::time_point deadline);
  int pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string pending_;
};

// The command that starts the program under test: QUENVAR_COMMAND split at
// blanks (for instance "wine /path/quenvar.exe"), else the native build.
std::vector<std::string> programUnderTest();

// The test build of the program whose upstream is 127.0.0.1:22346
// (QUENVAR_FIXTURE_COMMAND, or the native quenvar_fixture), and the folder
// whose ca.pem it trusts (QUENVAR_FIXTURE_CA_DIR, or the native build's).
std::vector<std::string> fixtureProgramUnderTest();
std::string fixtureCaDir();
bool programRunsUnderWine();

} // namespace quenvar::test
