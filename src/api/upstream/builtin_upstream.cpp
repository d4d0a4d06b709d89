#include "api/upstream/upstream_settings.hpp"

namespace quenvar::api {

// Fixed when the program is built; nothing about the upstream is read at run
// time.
const upstreamSettings& builtInUpstream() {
  static const upstreamSettings settings{QUENVAR_UPSTREAM_BASE, QUENVAR_UPSTREAM_CA_FILE, {}, servedPort};
  return settings;
}

} // namespace quenvar::api
