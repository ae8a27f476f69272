/*
 * Creates a certificate authority for the test process and issues server certificates from it. The
 * constructor writes the CA certificate to a temporary file and points SSL_CERT_FILE at it, so
 * get() must run before a client loads its trust store.
 */
#include "support/test_ca.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zorvane::test {

namespace {
constexpr int kDays = 7;
}

TestCa::TestCa() {
  ca_ = devcloud::make_ca("Zorvane Test CA", kDays);
  server_ = devcloud::issue_certificate(ca_, {"localhost"}, {"127.0.0.1"}, kDays);
  char tmpl[] = "/tmp/zorvane-test-ca-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("test CA: temp file");
  ::close(fd);
  ca_file_ = tmpl;
  {
    std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
    out << ca_.cert_pem;
    if (!out) throw std::runtime_error("test CA: write CA file");
  }
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  // The file outlives the object on purpose: child processes may still read it.
  static const std::filesystem::path removed_at_exit = ca_file_;
  // atexit() takes a plain function pointer, so the lambda cannot capture; the path is static for
  // that reason.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(removed_at_exit, ec);
  });
}

const TestCa& TestCa::get() {
  // Never deleted, so references to it stay valid during exit.
  static const TestCa* ca = new TestCa();
  return *ca;
}

CertAndKey TestCa::issue(const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) const {
  return devcloud::issue_certificate(ca_, dns_names, ip_addresses, kDays);
}

const CertAndKey& TestCa::untrusted_server() {
  static const CertAndKey* cert = [] {
    // This CA is never written to the trusted file. Names and lifetime match the normal server
    // certificate, so only the issuer differs.
    CertAndKey other_ca = devcloud::make_ca("Untrusted Test CA", kDays);
    return new CertAndKey(
        devcloud::issue_certificate(other_ca, {"localhost"}, {"127.0.0.1"}, kDays));
  }();
  return *cert;
}

}  // namespace zorvane::test
