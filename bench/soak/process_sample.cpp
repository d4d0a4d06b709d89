#include "process_sample.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace soak {

namespace {

long statusField(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + name.size() + 2));
}

} // namespace

processSample sampleProcess(int pid) {
  processSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  if (!status) return s;
  std::stringstream text;
  text << "\n" << status.rdbuf();
  const std::string all = text.str();
  s.alive = all.find("\nState:\tZ") == std::string::npos;
  s.rssKiB = statusField(all, "VmRSS");
  s.threads = statusField(all, "Threads");
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it(dir + "/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  if (!error) s.fds = count;
  return s;
}

} // namespace soak
