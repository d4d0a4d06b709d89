/*
 * Checks how the service query, the arguments and the launched-child flag together select a run
 * mode.
 */
#include "app/run_mode.hpp"

#include <gtest/gtest.h>

namespace quenvar::app {
namespace {

TEST(runModeSelection, table) {
  const auto no = boost::system::result<bool>(false);
  const auto yes = boost::system::result<bool>(true);
  // A failed query is treated like a negative one, leaving the arguments to decide.
  const auto failed = boost::system::result<bool>(boost::system::in_place_error, boost::system::error_code(5, boost::system::system_category()));
  struct row {
    boost::system::result<bool> service;
    std::vector<std::string> args;
    runMode expected;
    bool launchedChild = false;
  };
  // A positive service answer outranks everything else. Otherwise --daemon counts only as the
  // exact second element, and an empty list has to be accepted. The launched child receives
  // --daemon too, so its flag must turn launcher into console, or it would launch yet another
  // child.
  const std::vector<row> rows = {
      {no, {"quenvar"}, runMode::console},
      {no, {}, runMode::console},
      {no, {"quenvar", "--daemon"}, runMode::launcher},
      {no, {"quenvar", "--daemon", "more", "args"}, runMode::launcher},
      {no, {"quenvar", "x", "--daemon"}, runMode::console},
      {no, {"quenvar", "--DAEMON"}, runMode::console},
      {no, {"quenvar", "--daemonx"}, runMode::console},
      {no, {"quenvar", "-daemon"}, runMode::console},
      {no, {"quenvar", " --daemon"}, runMode::console},
      {yes, {"quenvar"}, runMode::service},
      {yes, {"quenvar", "--daemon"}, runMode::service},
      {failed, {"quenvar", "--daemon"}, runMode::launcher},
      {failed, {"quenvar"}, runMode::console},
      {no, {"quenvar", "--daemon"}, runMode::console, true},
      {yes, {"quenvar", "--daemon"}, runMode::service, true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(selectRunMode(rows[i].service, rows[i].args, rows[i].launchedChild), rows[i].expected);
  }
}

} // namespace
} // namespace quenvar::app
