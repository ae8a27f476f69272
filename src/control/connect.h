#pragma once

#include <memory>
#include <string>

#include "core/asio.h"
#include "net/websocket.h"

namespace zorvane::control {

// The command-and-control topic and its token from one authorization.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// Opens the command-and-control consumer socket below `consumer_base_url` (new subscription
// name each time). Returns nothing on failure, after logging it.
awaitable<std::shared_ptr<net::WebSocket>> create_web_socket_client(std::string consumer_base_url,
                                                                    ApiSocketCreds creds);

}  // namespace zorvane::control
