// Starting the program: the start lines, the modes chosen by the command
// line, and what happens when the port cannot be had.
#include "e2e/server_fixture.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <regex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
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
    // Under Wine a program killed by the test before holds its listener
    // for a moment after it is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  childProcess program(programUnderTest());
  EXPECT_EQ(program.readLine().value_or("<none>"), "Server starting on port 22345...");
  EXPECT_EQ(program.readLine().value_or("<none>"), "Server started on port 22345.");
  auto error = program.readLine().value_or("<none>");
  EXPECT_TRUE(error.starts_with("Server error: listen tcp :22345: bind: ")) << error;
  EXPECT_GT(error.size(), std::string("Server error: listen tcp :22345: bind: ").size()) << "no system message";
  EXPECT_EQ(program.waitExit(std::chrono::seconds(60)), 1);
  EXPECT_EQ(program.readRest(), "");
}

} // namespace
} // namespace quenvar::test

namespace quenvar::test {
namespace {

// Accept failures are forced with a small open-file limit, which Wine's
// process does not take over from the Linux side.
TEST(nativeOnly, acceptFailuresPauseDoublingAndServingGoesOn) {
  auto argv = programUnderTest();
  argv.insert(argv.begin(), {"prlimit", "--nofile=12:12", "--"});
  ASSERT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10))) << "port 22345 is already taken by another program";
  childProcess program(argv);
  ASSERT_EQ(program.readLine().value_or("<none>"), "Server starting on port 22345...");
  ASSERT_EQ(program.readLine().value_or("<none>"), "Server started on port 22345.");
  ASSERT_TRUE(waitForPort(apiPort, std::chrono::seconds(30)));

  std::vector<std::unique_ptr<rawClient>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<rawClient>(apiPort));
  const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp .*:22345: )"
                         R"(.+; retrying in (\d+m?s))");
  // Each pause doubles the last, unless an accept in between succeeded (a
  // descriptor came free) and the pauses start again from 5 ms.
  auto millis = [](const std::string& d) { return d.ends_with("ms") ? std::stoi(d) : std::stoi(d) * 1000; };
  int last = 0;
  for (int lines = 0; last < 20; ++lines) {
    ASSERT_LT(lines, 20) << "the pause never reached 20ms";
    auto line = program.readLine().value_or("<none>");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, dated)) << line;
    const int delay = millis(m[1]);
    EXPECT_TRUE(delay == 5 || delay == std::min(last * 2, 1000)) << last << " then " << delay;
    last = delay;
  }

  idle.clear(); // the server's descriptors come free as these close
  std::optional<wireReply> reply;
  for (int attempt = 0; attempt < 50 && !reply; ++attempt) reply = fetchOnce(apiPort, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

} // namespace
} // namespace quenvar::test
