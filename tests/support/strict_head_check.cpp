#include "support/strict_head_check.hpp"

#include "support/child_process.hpp"

namespace quenvar::test {

std::string strictHeadProblems(std::uint16_t port, const std::vector<std::pair<std::string, int>>& targets) {
  // The script's first line names Debian's own python3, where python3-h11
  // is installed, whatever python3 comes first on PATH.
  std::vector<std::string> argv{QUENVAR_STRICT_HEAD_CHECK, std::to_string(port)};
  for (const auto& [target, status] : targets) argv.push_back(target + "=" + std::to_string(status));
  childProcess check(QUENVAR_STRICT_HEAD_CHECK, argv);
  if (!check.started()) return "the strict reader did not start";
  std::string output = check.readRest();
  const auto status = check.waitExit();
  if (status == 0) return {};
  return output.empty() ? "the strict reader failed without a word" : output;
}

} // namespace quenvar::test
