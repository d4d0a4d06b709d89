#pragma once
// Starts the program under test in console mode and waits until it serves.
#include "support/child_process.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quenvar::test {

inline constexpr std::uint16_t apiPort = 22345;

// Starts the program; fails the test first when something else already
// serves the port, since its replies would be taken for the program's.
inline std::unique_ptr<childProcess> startProgram(std::vector<std::string> extraArgs = {}) {
  EXPECT_TRUE(waitForPortFree(apiPort, std::chrono::seconds(10)))
      << "port 22345 is already taken by another program";
  auto argv = programUnderTest();
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  return std::make_unique<childProcess>(argv);
}

// The program started without arguments, after its two start lines, with
// the port open.
class consoleServer : public ::testing::Test {
protected:
  void SetUp() override {
    program = startProgram();
    ASSERT_TRUE(program->started());
    ASSERT_EQ(program->readLine().value_or("<none>"), "Server starting on port 22345...");
    ASSERT_EQ(program->readLine().value_or("<none>"), "Server started on port 22345.");
    ASSERT_TRUE(waitForPort(apiPort, std::chrono::seconds(30)));
  }
  void TearDown() override { program.reset(); }

  std::unique_ptr<childProcess> program;
};

} // namespace quenvar::test
