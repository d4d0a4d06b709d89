#include "api/upstream/trust_store_posix.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>

namespace quenvar::api {

x509_store_st* sharedTrustStore(const std::string& extraCaFile) {
  static std::mutex lock;
  // One store per extra file; in the program there is exactly one. Stores
  // live until the process ends, so the map is never destroyed either.
  static auto& stores = *new std::map<std::string, X509_STORE*>;
  std::lock_guard guard(lock);
  if (const auto found = stores.find(extraCaFile); found != stores.end()) return found->second;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // A missing extra file leaves the system's store alone in force.
  if (X509_STORE_set_default_paths(store) != 1 ||
      (!extraCaFile.empty() && X509_STORE_load_file(store, extraCaFile.c_str()) != 1)) {
    ERR_clear_error();
  }
  stores.emplace(extraCaFile, store);
  return store;
}

} // namespace quenvar::api
