#include "api/upstream/tls/schannel/peer_check_windows.hpp"

#include "platform/wide_text_windows.hpp"
#include "api/upstream/tls/tls_socket.hpp"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace quenvar::api {
namespace {

std::string readFile(const std::string& path) {
  std::string text;
  FILE* file = _wfopen(wideText(path).c_str(), L"rb");
  if (!file) return text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// Adds every "CERTIFICATE" block of pem to store; the count added.
int addPemCertificates(HCERTSTORE store, std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  int added = 0;
  for (auto at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
    const auto stop = pem.find(end, at);
    if (stop == std::string_view::npos) break;
    const auto block = pem.substr(at, stop + end.size() - at);
    at = stop + end.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  return added;
}

std::shared_ptr<const peerTrust> load(const std::string& path) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return nullptr;
  if (addPemCertificates(store, readFile(path)) == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size up to hExclusiveTrustedPeople: Windows 7 and later take it, and
  // Wine takes no other size that carries an exclusive root.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
  config.hExclusiveRoot = store;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return std::make_shared<peerTrust>(store, engine);
}

// The bytes of host when it is an address literal; empty for a name.
std::vector<BYTE> addressOf(const std::wstring& host) {
  std::vector<BYTE> v6(16);
  if (InetPtonW(AF_INET6, host.c_str(), v6.data()) == 1) return v6;
  std::vector<BYTE> v4(4);
  if (InetPtonW(AF_INET, host.c_str(), v4.data()) == 1) return v4;
  return {};
}

// Whether one of server's subjectAltName entries passes match.
template <class Match>
bool anyAltName(PCCERT_CONTEXT server, Match match) {
  const CERT_INFO& info = *server->pCertInfo;
  const PCERT_EXTENSION names = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (!names) return false;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, names->Value.pbData, names->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < decoded->cAltEntry && !found; ++i) found = match(decoded->rgAltEntry[i]);
  LocalFree(decoded);
  return found;
}

// An address is matched as browsers match it: against the certificate's IP
// addresses, never a DNS name or the common name.
bool namesAddress(PCCERT_CONTEXT server, const std::vector<BYTE>& address) {
  return anyAltName(server, [&](const CERT_ALT_NAME_ENTRY& entry) {
    return entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
           std::equal(address.begin(), address.end(), entry.IPAddress.pbData);
  });
}

// A name is matched against DNS names only: the SSL policy would fall back
// to the subject's common name for a certificate that has none.
bool hasDnsNames(PCCERT_CONTEXT server) {
  return anyAltName(server, [](const CERT_ALT_NAME_ENTRY& entry) { return entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME; });
}

// Whether engine builds a chain for server that the SSL policy accepts for
// host; extra holds the certificates that may serve as intermediates. The
// policy matches DNS names only, so for an address it checks all but the
// name, which namesAddress checks.
bool chainHolds(HCERTCHAINENGINE engine, PCCERT_CONTEXT server, HCERTSTORE extra, const std::wstring& host,
                bool isAddress, std::chrono::milliseconds retrievalTimeout) {
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  // The size up to pftCacheResync: Windows takes this older layout, and
  // Wine takes no longer one.
  para.cbSize = offsetof(CERT_CHAIN_PARA, pftCacheResync) + sizeof(para.pftCacheResync);
  para.dwUrlRetrievalTimeout = static_cast<DWORD>(retrievalTimeout.count());
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // No issuer is fetched from an address a certificate names (AIA), as on
  // Linux: such an address is the peer's choice. Retrieval is otherwise
  // left on, since Windows installs most trusted roots on demand (automatic
  // root update) the first time a chain needs one. The time-out is what is
  // left of the call's budget for each retrieval; the call itself never
  // waits past its deadline for the check, which then holds only its own
  // thread.
  if (!CertGetCertificateChain(engine, server, nullptr, extra, &para, CERT_CHAIN_DISABLE_AIA, nullptr, &chain))
    return false;
  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID, declared only in the WinINet and
  // WinHTTP headers.
  constexpr DWORD ignoreName = 0x00001000;
  if (isAddress) ssl.fdwChecks = ignoreName;
  else ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The chain's own status is checked too: Wine's SSL policy passes a chain
  // that stops short of any root.
  constexpr DWORD broken = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_NOT_TIME_VALID |
                           CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_CYCLIC |
                           CERT_TRUST_IS_REVOKED;
  const bool ok = (chain->TrustStatus.dwErrorStatus & broken) == 0 &&
                  CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
  CertFreeCertificateChain(chain);
  return ok;
}

} // namespace

std::shared_ptr<const peerTrust> peerTrust::forFile(const std::string& path, std::chrono::steady_clock::time_point now) {
  struct loading {
    std::shared_ptr<const peerTrust> trust;
    std::chrono::steady_clock::time_point failedAt;
  };
  static std::mutex mutex;
  static std::map<std::string, loading> loaded;
  std::lock_guard lock(mutex);
  auto [entry, added] = loaded.try_emplace(path);
  auto& [trust, failedAt] = entry->second;
  if (trust || (!added && now - failedAt < caRetryPause)) return trust;
  // Under the lock, on the calling io thread: a local file, read at most
  // once a second, and only while it cannot be read.
  trust = path.empty() ? std::make_shared<peerTrust>(nullptr, nullptr) : load(path);
  if (!trust) failedAt = now;
  return trust;
}

peerTrust::~peerTrust() {
  if (fileRoots_) CertFreeCertificateChainEngine(fileRoots_);
  if (certificates_) CertCloseStore(certificates_, 0);
}

bool peerTrust::accepts(PCCERT_CONTEXT server, const std::wstring& host,
                        std::chrono::milliseconds retrievalTimeout) const {
  // Intermediates may come from the server or from the file.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (!extra) return false;
  CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
  if (certificates_) CertAddStoreToCollection(extra, certificates_, 0, 0);
  const auto address = addressOf(host);
  const bool isAddress = !address.empty();
  // The two chains share the time-out: the second gets what the first left.
  const auto until = std::chrono::steady_clock::now() + retrievalTimeout;
  const auto left = [until] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::max(rest, std::chrono::milliseconds(1));
  };
  const bool ok = (isAddress ? namesAddress(server, address) : hasDnsNames(server)) &&
                  (chainHolds(nullptr, server, extra, host, isAddress, left()) ||
                   (fileRoots_ && chainHolds(fileRoots_, server, extra, host, isAddress, left())));
  CertCloseStore(extra, 0);
  return ok;
}

} // namespace quenvar::api
