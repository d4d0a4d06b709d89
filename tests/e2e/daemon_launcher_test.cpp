// "--daemon": the program started again as a child that serves, ended at the
// launcher's first interrupt or termination.
#include "e2e/server_fixture.hpp"

#include <csignal>
#include <fstream>
#include <regex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quenvar::test {
namespace {

// Orphans come to this process instead of init while it lives, so a child
// that its parent left unreaped stays here as a zombie.
class orphanCatcher {
public:
  orphanCatcher() { set_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~orphanCatcher() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool set() const { return set_; }

private:
  bool set_;
};

// Whether the process, an orphan that came to this one, has ended within
// the bound; one still running then is killed, so that it does not hold the
// port for the tests after this one.
bool orphanEndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// The launcher with its child serving; the child's two start lines read.
std::unique_ptr<childProcess> startLauncher() {
  auto launcher = startProgram({"--daemon", "ignored", "arguments"});
  EXPECT_EQ(launcher->readLine().value_or("<none>"), "Server starting on port 22345...");
  EXPECT_EQ(launcher->readLine().value_or("<none>"), "Server started on port 22345.");
  EXPECT_TRUE(waitForPort(apiPort, std::chrono::seconds(30)));
  return launcher;
}

TEST(daemonLauncher, servesThroughItsChild) {
  auto launcher = startLauncher();
  auto reply = fetchOnce(apiPort, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"message\":\"Hello, World!\"}\n");
}

void expectNotificationEndsBoth(int sig) {
  auto launcher = startLauncher();
  launcher->signal(sig);
  EXPECT_EQ(launcher->waitExit(), 0);
  EXPECT_EQ(launcher->readRest(), "") << "the launcher writes nothing";
  EXPECT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10))) << "the child still serves";
}

// Under Wine SIGINT arrives as the console's Ctrl+C event.
TEST(daemonLauncher, interruptEndsChildAndLauncherSilently) { expectNotificationEndsBoth(SIGINT); }

// Wine has no console event for SIGTERM: it just ends the process.
TEST(nativeOnly, terminationEndsChildAndLauncherSilently) { expectNotificationEndsBoth(SIGTERM); }

// A launcher ended outright (SIGKILL, TerminateProcess) gets no notification
// to act on: the system must take its child along, or the child serves on
// and holds the port.
TEST(daemonLauncher, killedLauncherTakesItsChildAlong) {
  orphanCatcher catcher;
  ASSERT_TRUE(catcher.set());
  auto launcher = startLauncher();
  // Natively the child is the launcher's own process and is watched itself;
  // Wine starts it apart from the launcher, and the port tells.
  const auto children = launcher->children();
  ASSERT_TRUE(programRunsUnderWine() || !children.empty());
  launcher->signal(SIGKILL);
  EXPECT_FALSE(launcher->waitExit().has_value()) << "the launcher ended by itself, not by the signal";
  for (const int child : children)
    EXPECT_TRUE(orphanEndsWithin(child, std::chrono::seconds(5))) << "process " << child << " outlived its launcher";
  EXPECT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(5))) << "the port is still held";
}

TEST(nativeOnly, launcherHasOneChildThatDoesNotLaunchAgain) {
  auto launcher = startLauncher();
  const auto children = launcher->children();
  ASSERT_EQ(children.size(), 1u);
  std::ifstream grandchildren("/proc/" + std::to_string(children[0]) + "/task/" + std::to_string(children[0]) +
                              "/children");
  std::string any;
  EXPECT_FALSE(grandchildren >> any) << "the child started a process of its own";
}

TEST(daemonLauncher, twoInterruptsInQuickSuccessionActOnce) {
  auto launcher = startLauncher();
  launcher->signal(SIGINT);
  launcher->signal(SIGINT);
  EXPECT_EQ(launcher->waitExit(), 0);
  EXPECT_EQ(launcher->readRest(), "");
  EXPECT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10)));
}


TEST(nativeOnly, killedChildIsReapedBeforeTheLauncherEnds) {
  orphanCatcher catcher;
  ASSERT_TRUE(catcher.set());
  auto launcher = startLauncher();
  const auto children = launcher->children();
  ASSERT_EQ(children.size(), 1u);
  launcher->signal(SIGINT);
  EXPECT_EQ(launcher->waitExit(), 0);
  const pid_t left = ::waitpid(children[0], nullptr, WNOHANG);
  EXPECT_EQ(left, -1) << "the killed child outlived the launcher unreaped";
  EXPECT_FALSE(rawClient(apiPort).connected()) << "the port is still held";
}

TEST(nativeOnly, childEndingByItselfLeavesTheLauncherWaiting) {
  auto launcher = startLauncher();
  auto children = launcher->children();
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGKILL);
  EXPECT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10)));
  EXPECT_FALSE(launcher->waitExit(std::chrono::milliseconds(300)).has_value()) << "the launcher went on its own";
  launcher->signal(SIGTERM);
  EXPECT_EQ(launcher->waitExit(), 0);
}

TEST(nativeOnly, elementZeroNamingNoProgramFailsWithADatedLine) {
  const auto program = programUnderTest().front();
  const std::string stamp = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  struct row {
    std::string element0, reason;
  };
  for (const auto& [element0, reason] :
       std::vector<row>{{"no-such-quenvar", "executable file not found in \\$PATH"},
                        {"/no/such/dir/quenvar", "file does not exist"}}) {
    SCOPED_TRACE(element0);
    ASSERT_FALSE(rawClient(apiPort).connected());
    childProcess launcher(program, {element0, "--daemon"});
    EXPECT_EQ(launcher.waitExit(), 1);
    const std::string out = launcher.readRest();
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "exec: \"" + element0 + "\": " + reason + "\n")))
        << out;
    EXPECT_FALSE(rawClient(apiPort).connected()) << "no child may serve";
  }
}

TEST(nativeOnly, programTheSystemRefusesToStartFailsWithForkExecLine) {
  // Found and executable, but not a program the system can run.
  const std::string fake = ::testing::TempDir() + "quenvar-not-a-program";
  std::ofstream(fake) << "not a program\n";
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  childProcess launcher(programUnderTest().front(), {fake, "--daemon"});
  EXPECT_EQ(launcher.waitExit(), 1);
  const std::string out = launcher.readRest();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} fork/exec )" + fake +
                                                   R"(: Exec format error\n)")))
      << out;
  ::unlink(fake.c_str());
}

} // namespace
} // namespace quenvar::test
