/*
 * Builds the consumer URL from the configured base address, the caller's channel and token, and a
 * freshly drawn subscription name, then awaits the web socket connection to it. A failure in
 * either step is logged and returned as a null pointer, so a caller must test the result before
 * using it.
 */
#include "queue/connect.h"

#include "core/logging.h"
#include "core/settings.h"
#include "queue/consumer_url.h"

namespace zorvane::queue {

awaitable<std::shared_ptr<net::WebSocket>> create_web_socket_client(ApiSocketCreds creds) {
  auto url = command_control_consumer_url(settings::queue_consumer_base_url(), creds.channel,
                                          creds.token, get_subscription_name());
  if (!url) {
    log::error(kCcHandlerTarget, "Could not create web socket connection: {}", url.error());
    co_return nullptr;
  }
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto connect = net::ws_connect(std::move(*url));
  auto socket = co_await std::move(connect);
  if (!socket) {
    log::error(kCcHandlerTarget, "Could not create web socket connection: {}", socket.error());
    co_return nullptr;
  }
  log::info(kCcHandlerTarget, "Websocket connection created successfully");
  co_return std::move(*socket);
}

}  // namespace zorvane::queue
