#pragma once

// A plain WebSocket server whose session the test drives by hand, and our client connected
// to it: for tests that script the peer frame by frame. A test starts with both ends open.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/websocket.h"
#include "support/runtime.h"
#include "support/test_server.h"

namespace zorvane::test {

class DrivenWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on_websocket("/", [](std::shared_ptr<WsSession>) {});
    auto connected = rt_.run(net::ws_connect(url()));
    ASSERT_TRUE(connected) << connected.error();
    ws_ = *connected;
    session_ = server_.wait_for_ws_session(0, std::chrono::seconds(5));
    ASSERT_TRUE(session_) << "the server saw no session";
  }

  std::string url() const { return server_.ws_base_url() + "/"; }

  // Declared first: the client's socket is closed on it when the test ends.
  Runtime rt_;
  TestServer server_;
  std::shared_ptr<net::WebSocket> ws_;
  std::shared_ptr<WsSession> session_;
};

}  // namespace zorvane::test
