#include "support/test_certificates.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quenvar::test {

namespace {

namespace fs = std::filesystem;

// Own configuration files, so the host's openssl.cnf adds nothing.
constexpr const char* caConfig = R"([req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
CN = Quenvar test CA
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
)";

std::string serverConfig(const serverIdentity& server) {
  std::string config = "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + server.commonName +
                       "\n[ext]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                       "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
  if (!server.altNames.empty()) config += "subjectAltName = " + server.altNames + "\n";
  return config;
}

const char* validDays = "7";

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh serial each run: a Windows client caches certificates by issuer
// and serial, and every run has a CA of the same name.
std::string randomSerial() {
  std::random_device random;
  const unsigned long long value = (static_cast<unsigned long long>(random()) << 31) ^ random();
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", value | 1ULL << 56);
  return text;
}

// Runs openssl with args in dir, its output going to log; empty on success.
std::string runOpenssl(const fs::path& dir, std::vector<std::string> args, const fs::path& log) {
  args.insert(args.begin(), "openssl");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return "cannot start openssl: " + std::string(std::strerror(failed));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "openssl " + args.at(1) + " failed: " + readFile(log);
}

} // namespace

std::string writeCertificates(const std::string& folder, const serverIdentity& server) {
  const fs::path dir(folder);
  const fs::path log = dir / "openssl.log";
  if (!writeFile(dir / "ca.cnf", caConfig) || !writeFile(dir / "server.cnf", serverConfig(server)))
    return "cannot write the openssl configuration into " + dir.string();
  const std::vector<std::string> serverKey =
      server.rsaKey ? std::vector<std::string>{"-newkey", "rsa:2048"}
                    : std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
  std::vector<std::string> serverRequest = {"req", "-new", "-config", "server.cnf"};
  serverRequest.insert(serverRequest.end(), serverKey.begin(), serverKey.end());
  serverRequest.insert(serverRequest.end(), {"-nodes", "-keyout", "server.key", "-out", "server.csr"});
  const std::vector<std::vector<std::string>> steps = {
      // An RSA authority: Wine's crypt32 rejects an ECDSA signature whose r
      // or s is shorter than 32 bytes (one signature in about 128), which
      // Windows accepts, and the Windows build's tests run under Wine.
      {"req", "-x509", "-new", "-config", "ca.cnf", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
       "ca.pem", "-days", validDays, "-sha256"},
      serverRequest,
      {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", randomSerial(),
       "-days", validDays, "-sha256", "-extfile", "server.cnf", "-extensions", "ext", "-out", "server.pem"},
  };
  std::string failure;
  for (const auto& step : steps) {
    failure = runOpenssl(dir, step, log);
    if (!failure.empty()) break;
  }
  std::error_code ignored;
  for (const char* scratch : {"ca.cnf", "server.cnf", "server.csr", "ca.key", "openssl.log"})
    fs::remove(dir / scratch, ignored);
  return failure;
}

namespace {

constexpr std::string_view folderPrefix = "quenvar-certs-";

// A test process that crashed left its folder behind: the folder names its
// process, so the next one removes it once that process is gone.
void removeOrphanedFolders(const fs::path& base) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(folderPrefix)) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + folderPrefix.size(), &end, 10);
    if (pid <= 0 || *end != '-' || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), error);
  }
}

// Owns the per-process folder and removes it when the process exits.
struct throwawayFolder {
  testCertificates certificates;
  throwawayFolder() {
    const fs::path base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    removeOrphanedFolders(base);
    std::string pattern = (base / (std::string(folderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "test certificates: cannot make a folder under %s\n", base.c_str());
      return;
    }
    const std::string failure = writeCertificates(pattern);
    if (!failure.empty()) {
      std::fprintf(stderr, "test certificates: %s\n", failure.c_str());
      std::error_code ignored;
      fs::remove_all(pattern, ignored);
      return;
    }
    certificates = certificatesIn(pattern);
  }
  ~throwawayFolder() {
    if (certificates.dir.empty()) return;
    std::error_code ignored;
    fs::remove_all(certificates.dir, ignored);
  }
};

} // namespace

testCertificates certificatesIn(const std::string& dir) {
  const fs::path d(dir);
  return {dir, (d / "ca.pem").string(), (d / "server.pem").string(), (d / "server.key").string()};
}

const testCertificates& throwawayCertificates() {
  static const throwawayFolder folder;
  return folder.certificates;
}

} // namespace quenvar::test
