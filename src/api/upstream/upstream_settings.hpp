#pragma once
// Where the upstream lives and what extra CA it is trusted with. The program
// uses the values fixed at build time; tests build handlers with their own.
#include <string>

namespace quenvar::api {

struct upstreamSettings {
  std::string base;   // absolute https address ending in "/"
  std::string caFile; // extra PEM bundle trusted besides the platform's store; empty: none
};

const upstreamSettings& builtInUpstream();

} // namespace quenvar::api
