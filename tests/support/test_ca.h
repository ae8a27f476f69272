#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dev-cloud/certificates.h"

namespace zorvane::test {

using devcloud::CertAndKey;

// A process-wide certificate authority made at run time (nothing on disk in the repo).
// The first call to TestCa::get() writes the CA certificate to a temporary file and points
// SSL_CERT_FILE at it, so every client TLS context created afterwards trusts it.
//
//   auto& ca = TestCa::get();
//   env["SSL_CERT_FILE"] = ca.ca_file().string();   // for an agent run as a process
//   TestServer server({.tls = true});                 // serves ca.server()
class TestCa {
 public:
  static const TestCa& get();

  const std::string& ca_cert_pem() const { return ca_.cert_pem; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Server certificate for DNS "localhost" and IP 127.0.0.1, signed by this CA.
  const CertAndKey& server() const { return server_; }

  // A certificate signed by this CA for the given names (e.g. a host the client does not
  // connect to, to test host-name verification).
  CertAndKey issue(const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ip_addresses) const;

  // A certificate for "localhost" and 127.0.0.1 signed by a different CA that nobody
  // trusts (to test verification failures).
  static const CertAndKey& untrusted_server();

 private:
  TestCa();
  CertAndKey ca_;
  CertAndKey server_;
  std::filesystem::path ca_file_;
};

}  // namespace zorvane::test
