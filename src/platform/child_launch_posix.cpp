#include "platform/child_launch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quenvar::platform {

namespace {

std::vector<std::string> childEnvironment(const childCommand& command) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const bool replaced = std::any_of(command.extraEnvironment.begin(), command.extraEnvironment.end(),
                                      [&](const auto& kv) { return entry.starts_with(kv.first + "="); });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : command.extraEnvironment) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec: async-signal-safe calls only, since the launcher
// may have other threads. The errno of the first failure goes to `report`;
// an exec that succeeds closes it (close-on-exec), which the parent reads
// as success.
[[noreturn]] void becomeChild(const char* program, char* const* argv, char* const* envp, pid_t launcher, int report) {
  int failure = 0;
  // The launcher's death kills the child: nothing else would end it once
  // the launcher is killed outright and no notification reaches it. The
  // signal is tied to the thread that forked, the launcher's main thread,
  // which lives as long as the launcher does.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failure = errno;
  // The launcher may have died before the request took hold: then its
  // parent is already another process and no signal will come.
  if (failure == 0 && ::getppid() != launcher) ::_exit(1);
  // Default handling of every signal and none blocked, whatever the
  // launcher blocks or catches.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaultAction, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (failure == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) failure = errno;
    if (null > STDIN_FILENO) ::close(null);
  }
  if (failure == 0) {
    ::execve(program, argv, envp);
    failure = errno;
  }
  while (::write(report, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's errno from before its exec, or 0 once it has exec'd.
int readStartFailure(int report) {
  int failure = 0;
  ssize_t n;
  while ((n = ::read(report, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof failure) ? failure : 0;
}

boost::system::error_code errnoCode(int value) {
  return boost::system::error_code(value, boost::system::generic_category());
}

} // namespace

boost::system::result<launchedChild> startChild(const childCommand& command) {
  std::vector<std::string> args{command.element0};
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> env = childEnvironment(command);
  auto argv = pointers(args);
  auto envp = pointers(env);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {boost::system::in_place_error, errnoCode(errno)};
  const pid_t launcher = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(command.program.c_str(), argv.data(), envp.data(), launcher, report[1]);
  const int forkFailure = pid < 0 ? errno : 0;
  ::close(report[1]);
  const int failure = pid < 0 ? forkFailure : readStartFailure(report[0]);
  ::close(report[0]);
  if (pid < 0) return {boost::system::in_place_error, errnoCode(failure)};
  if (failure != 0) {
    // The child never became the program: reaped here, nothing is left.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {boost::system::in_place_error, errnoCode(failure)};
  }
  return launchedChild(pid);
}

void launchedChild::terminate() {
  const auto pid = static_cast<pid_t>(handle_);
  if (::kill(pid, SIGKILL) != 0) return;
  // Reaped here, so the child is not left behind as a zombie and its
  // sockets are closed by the time the launcher's exit is seen.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

} // namespace quenvar::platform
