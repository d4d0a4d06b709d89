#pragma once
// Where the upstream lives and what extra CA it is trusted with. The program
// uses the values fixed at build time; tests build handlers with their own.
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
};

const upstreamSettings& builtInUpstream();

} // namespace quenvar::api
