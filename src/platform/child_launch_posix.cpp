#include "platform/child_launch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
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

} // namespace

boost::system::result<launchedChild> startChild(const childCommand& command) {
  std::vector<std::string> args{command.element0};
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> env = childEnvironment(command);
  auto argv = pointers(args);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child starts with the default handling of every signal, whatever
  // the launcher blocks or catches.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0)
    return {boost::system::in_place_error, boost::system::error_code(failed, boost::system::generic_category())};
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
