// Starting the program: the start lines, the modes chosen by the command
// line, and what happens when the port cannot be had.
#include "e2e/server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenvar::test {
namespace {

TEST(consoleStart, argumentsOtherThanDaemonFirstGiveConsoleMode) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"x", "--daemon"}, {"--DAEMON"}, {"-daemon"}}) {
    SCOPED_TRACE(args[0]);
    auto program = startProgram(args);
    EXPECT_EQ(program->readLine().value_or("<none>"), "Server starting on port 22345...");
    EXPECT_EQ(program->readLine().value_or("<none>"), "Server started on port 22345.");
    ASSERT_TRUE(waitForPort(apiPort, std::chrono::seconds(30)));
    auto reply = fetchOnce(apiPort, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

TEST(consoleStart, launcherIsNotInThisBuild) {
  auto program = startProgram({"--daemon", "more"});
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 2);
  EXPECT_EQ(program->readRest(), "quenvar: the --daemon launcher is not available in this build\n");
  EXPECT_FALSE(rawClient(apiPort).connected());
}

class portHolder {
public:
  portHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1; // the last test's connections may still be in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(apiPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~portHolder() { ::close(fd_); }
  bool held() const { return held_; }

private:
  int fd_;
  bool held_ = false;
};

TEST(consoleStart, portInUseEndsWithServerErrorLine) {
  portHolder holder;
  ASSERT_TRUE(holder.held());
  auto program = startProgram();
  EXPECT_EQ(program->readLine().value_or("<none>"), "Server starting on port 22345...");
  EXPECT_EQ(program->readLine().value_or("<none>"), "Server started on port 22345.");
  auto error = program->readLine().value_or("<none>");
  EXPECT_TRUE(error.starts_with("Server error: listen tcp :22345: bind: ")) << error;
  EXPECT_GT(error.size(), std::string("Server error: listen tcp :22345: bind: ").size()) << "no system message";
  EXPECT_EQ(program->waitExit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(program->readRest(), "");
}

} // namespace
} // namespace quenvar::test
