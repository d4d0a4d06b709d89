#pragma once
// A throwaway certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost, made with the openssl command-line tool. Clients
// under test trust caFile; the fake upstream serves certFile and keyFile.
#include <string>

namespace quenvar::test {

struct testCertificates {
  std::string dir;
  std::string caFile;   // PEM, the CA to trust
  std::string certFile; // PEM, the server certificate
  std::string keyFile;  // PEM, the server's private key
};

// The file names writeCertificates uses inside its folder.
testCertificates certificatesIn(const std::string& dir);

// Made once per process in a fresh temporary folder that is removed at exit.
// All fields are empty when making them failed (the reason went to stderr).
const testCertificates& throwawayCertificates();

// Whom a server certificate names.
struct serverIdentity {
  std::string commonName = "localhost";
  std::string altNames = "IP:127.0.0.1, DNS:localhost"; // empty: no subjectAltName at all
  bool rsaKey = false; // RSA instead of P-256, for suites that sign with RSA only
};

// Writes a new CA, server certificate and key into dir (which must exist),
// under the names certificatesIn gives. Empty on success, else what failed.
std::string writeCertificates(const std::string& dir, const serverIdentity& server = {});

} // namespace quenvar::test
