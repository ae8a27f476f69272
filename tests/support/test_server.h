#pragma once

#include "dev-cloud/server.h"
#include "support/test_ca.h"

namespace zorvane::test {

using TestHeaders = devcloud::Headers;
using TestRequest = devcloud::Request;
using TestReply = devcloud::Reply;
using TestServerOptions = devcloud::ServerOptions;
using devcloud::WsMessage;
using devcloud::WsSession;

// The dev cloud's server with the test CA: TLS serves TestCa::get().server() unless the
// options name a certificate, and clients in this process trust the test CA.
//
//   TestServer server({.tls = true});
//   server.on_http([](const TestRequest& r) { return TestReply::json(R"({"ok":true})"); });
class TestServer : public devcloud::Server {
 public:
  explicit TestServer(TestServerOptions options = {});
};

}  // namespace zorvane::test
