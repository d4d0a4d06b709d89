#pragma once
// The certificates the upstream is verified against: the system's store plus
// an optional extra CA file. Loaded once per process and shared by every TLS
// connection, since parsing the system's bundle costs far more CPU than a
// whole request does.
#include <string>

struct x509_store_st;

namespace quenvar::api {

// Never null after the first successful load; null when even the system
// store cannot be read (every verification then fails). Thread-safe.
x509_store_st* sharedTrustStore(const std::string& extraCaFile);

} // namespace quenvar::api
