#include "control/connect.h"

#include "core/log_targets.h"
#include "core/logging.h"
#include "queue/consumer_url.h"

namespace zorvane::control {

awaitable<std::shared_ptr<net::WebSocket>> create_web_socket_client(std::string consumer_base_url,
                                                                    ApiSocketCreds creds) {
  auto url = queue::command_control_consumer_url(consumer_base_url, creds.channel, creds.token,
                                                 queue::get_subscription_name());
  if (!url) {
    log::error(kCcHandlerTarget, "Could not create web socket connection: {}", url.error());
    co_return nullptr;
  }
  auto connect = net::ws_connect(std::move(*url));
  auto socket = co_await std::move(connect);
  if (!socket) {
    log::error(kCcHandlerTarget, "Could not create web socket connection: {}", socket.error());
    co_return nullptr;
  }
  log::info(kCcHandlerTarget, "Websocket connection created successfully");
  co_return std::move(*socket);
}

}  // namespace zorvane::control
