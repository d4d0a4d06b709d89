// The process's TLS client context and its extra CA file: a file that could
// not be read is tried again, but not at every call.
#include "api/upstream/tls/openssl/tls_context_posix.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace quenvar::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(extraCaFile, aFailedReadIsTriedAgainASecondLaterNotBefore) {
  const fs::path file = fs::temp_directory_path() / ("quenvar-late-ca-" + std::to_string(::getpid()) + ".pem");
  fs::remove(file);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sharedTlsContext(file.string(), start), nullptr);
  fs::copy_file(test::throwawayCertificates().caFile, file);
  EXPECT_EQ(sharedTlsContext(file.string(), start + 500ms), nullptr) << "read again within the second";
  auto* const context = sharedTlsContext(file.string(), start + caRetryPause);
  EXPECT_NE(context, nullptr);
  fs::remove(file);
  EXPECT_EQ(sharedTlsContext(file.string(), start + 5s), context) << "a context once made is kept";
}

} // namespace
} // namespace quenvar::api
