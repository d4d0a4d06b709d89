#pragma once
// Where the upstream lives and what extra CA it is trusted with. The program
// uses the values fixed at build time; tests build handlers with their own.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenvar::api {

struct upstreamSettings {
  std::string base;   // absolute https address ending in "/"
  std::string caFile; // extra PEM bundle trusted besides the platform's store; empty: none
  // The addresses (literals) a host name stands for, in place of the
  // system's resolver, for tests that need a name with an address that never
  // answers or a lookup that never ends. Runs on a lookup thread and may
  // block. Empty: the system's resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // The port this server listens on, which no call may connect to on this
  // machine; 0: none.
  std::uint16_t ownPort = 0;
};

// The port the program serves on.
inline constexpr std::uint16_t servedPort = 22345;

const upstreamSettings& builtInUpstream();

} // namespace quenvar::api
