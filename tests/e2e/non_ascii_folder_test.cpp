// The program copied into folders whose names are not ASCII, as most of our
// users' install paths are: it finds itself, serves, and names such a path
// correctly in its failure lines.
#include "e2e/server_fixture.hpp"

#include <csignal>
#include <filesystem>
#include <regex>

namespace quenvar::test {
namespace {

namespace fs = std::filesystem;

fs::path utf8Path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8Text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The command that starts the program under test, with the program copied
// into `folder` (under the test's temporary folder) as `name`.
std::vector<std::string> programCopiedInto(const std::string& folder, const std::string& name) {
  auto argv = programUnderTest();
  const fs::path dir = utf8Path(::testing::TempDir()) / utf8Path(folder);
  fs::create_directories(dir);
  const fs::path copy = dir / utf8Path(name);
  fs::copy_file(argv.back(), copy, fs::copy_options::overwrite_existing);
  argv.back() = utf8Text(copy);
  return argv;
}

std::string exeName() { return programRunsUnderWine() ? "quenvar.exe" : "quenvar"; }

class nonAsciiFolder : public ::testing::TestWithParam<const char*> {
protected:
  std::unique_ptr<childProcess> start(const std::vector<std::string>& extraArgs) {
    EXPECT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10))) << "port 22345 is already taken";
    auto argv = programCopiedInto(GetParam(), exeName());
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto program = std::make_unique<childProcess>(argv);
    EXPECT_EQ(program->readLine().value_or("<none>"), "Server starting on port 22345...");
    EXPECT_EQ(program->readLine().value_or("<none>"), "Server started on port 22345.");
    EXPECT_TRUE(waitForPort(apiPort, std::chrono::seconds(30)));
    return program;
  }

  static void expectHello() {
    auto reply = fetchOnce(apiPort, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{\"message\":\"Hello, World!\"}\n");
  }
};

TEST_P(nonAsciiFolder, launcherServesThroughItsChildAndEndsAtInterrupt) {
  auto launcher = start({"--daemon"});
  expectHello();
  launcher->signal(SIGINT);
  EXPECT_EQ(launcher->waitExit(), 0);
  EXPECT_EQ(launcher->readRest(), "") << "the launcher writes nothing";
  EXPECT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10))) << "the child still serves";
}

TEST_P(nonAsciiFolder, consoleModeServes) {
  auto program = start({});
  expectHello();
}

// The launcher cannot start a program named without its extension (no
// "launcher.exe" lies beside it): the dated line quotes the path, folder
// name included, as given.
TEST_P(nonAsciiFolder, failureLineShowsThePath) {
  if (!programRunsUnderWine()) GTEST_SKIP() << "only Windows looks names up by extension";
  auto argv = programCopiedInto(GetParam(), "launcher");
  argv.push_back("--daemon");
  childProcess launcher(argv);
  EXPECT_EQ(launcher.waitExit(), 1);
  const std::string out = launcher.readRest();
  const std::string tail = std::string("\\\\") + GetParam() + "\\\\launcher\": file does not exist\n";
  EXPECT_TRUE(out.ends_with(tail)) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} exec: ")"))) << out;
}

INSTANTIATE_TEST_SUITE_P(folders, nonAsciiFolder, ::testing::Values("张三", "José"),
                         [](const auto& info) { return info.index == 0 ? std::string("chinese") : "accented"; });

} // namespace
} // namespace quenvar::test
