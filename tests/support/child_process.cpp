#include "support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace quenvar::test {

childProcess::childProcess(const std::vector<std::string>& argv) { spawn(argv.at(0).c_str(), true, argv); }

childProcess::childProcess(const std::string& program, const std::vector<std::string>& argv) {
  spawn(program.c_str(), false, argv);
}

void childProcess::signal(int signalNumber) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signalNumber);
}

std::vector<int> childProcess::children() const {
  std::vector<int> out;
  std::ifstream list("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  for (int pid; list >> pid;) out.push_back(pid);
  return out;
}

void childProcess::spawn(const char* program, bool searchPath, const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing else of the test's: an inherited listener (the fake upstream's
  // fixed port) would stay open as long as the child, and under Wine a
  // killed program lingers for a moment, so the next test could not bind it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Its own process group, so a kill reaches wine's helpers too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = searchPath ? posix_spawnp(&pid, program, &actions, &attr, args.data(), environ)
                                : posix_spawn(&pid, program, &actions, &attr, args.data(), environ);
  if (failed == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  out_ = fds[0];
}

childProcess::~childProcess() {
  kill();
  if (out_ >= 0) ::close(out_);
}

void childProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  // The whole group: the program's own children (a launcher's server, wine's
  // processes) go with it.
  ::kill(-pid_, SIGKILL);
  waitExit(std::chrono::seconds(10));
}

bool childProcess::readMore(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (out_ < 0 || left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> childProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    if (!readMore(deadline)) return std::nullopt;
  }
}

std::string childProcess::readRest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readMore(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::optional<int> childProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_ && pid_ > 0) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

namespace {

std::vector<std::string> commandFrom(const char* variable, const char* fallback) {
  const char* command = std::getenv(variable);
  std::vector<std::string> argv;
  std::istringstream words(command ? command : fallback);
  for (std::string w; words >> w;) argv.push_back(w);
  return argv;
}

} // namespace

std::vector<std::string> programUnderTest() { return commandFrom("QUENVAR_COMMAND", QUENVAR_NATIVE_EXE); }

std::vector<std::string> fixtureProgramUnderTest() {
  return commandFrom("QUENVAR_FIXTURE_COMMAND", QUENVAR_NATIVE_FIXTURE_EXE);
}

std::string fixtureCaDir() {
  const char* dir = std::getenv("QUENVAR_FIXTURE_CA_DIR");
  return dir ? dir : QUENVAR_NATIVE_FIXTURE_CA_DIR;
}

bool programRunsUnderWine() {
  auto argv = programUnderTest();
  return !argv.empty() && argv[0].find("wine") != std::string::npos;
}

} // namespace quenvar::test
