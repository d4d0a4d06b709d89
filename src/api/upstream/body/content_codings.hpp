#pragma once
// What a reply's content codings mean for its reader. Only gzip is asked
// for, so a reply may carry gzip (or its old name x-gzip), stacked as often
// as it was applied up to five deep, and identity. Any other
// coding was never asked for and cannot be read: its body fails to read, on
// every platform alike.
#include "api/upstream/wire/header_lines.hpp"

namespace quenvar::api {

struct contentCodings {
  bool readable = true;
  int gzipLayers = 0; // how many times the body must be gunzipped
};

// Every Content-Encoding field of fields, in order, each a comma-separated
// list; letter case and blanks do not matter.
contentCodings readContentCodings(const headerFields& fields);

} // namespace quenvar::api
