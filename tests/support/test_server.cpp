/*
 * Completes the options before the base server is constructed, calling TestCa::get() even without
 * TLS so that clients trust the test CA.
 */
#include "support/test_server.h"

namespace zorvane::test {

namespace {
TestServerOptions with_test_certificate(TestServerOptions options) {
  const TestCa& ca = TestCa::get();
  if (options.tls && !options.certificate) options.certificate = ca.server();
  return options;
}
}  // namespace

TestServer::TestServer(TestServerOptions options)
    : devcloud::Server(with_test_certificate(std::move(options))) {}

}  // namespace zorvane::test
