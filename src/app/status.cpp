/*
 * Asks the agent on this machine for its status over loopback HTTP and prints the answer as text
 * or as the JSON it sent. status_main picks the port, runs the coroutine ask to its end on a loop
 * of its own, then sorts the result. Failures of the request or the answer go to stderr with exit
 * status 1, and stdout is written only once the answer has passed those checks.
 */
#include "app/status.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "app/check.h"
#include "core/asio.h"
#include "core/config.h"
#include "core/logging.h"
#include "net/http_client.h"

namespace zorvane::app {

namespace {

constexpr std::chrono::seconds kStatusLimit{5};

awaitable<net::HttpResult> ask(std::uint16_t port) {
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/status", port);
  request.timeout = kStatusLimit;
  auto op = net::http_request(std::move(request));
  co_return co_await std::move(op);
}

}  // namespace

int status_main(bool json, const std::optional<std::string>& config, const AgentContext& context) {
  std::uint16_t port = kDefaultHttpPort;
  if (!enter_agent_folder(config)) return 2;
  std::error_code ec;
  // Without a configuration file the port stays kDefaultHttpPort.
  if (std::filesystem::exists(context.settings.config_path, ec))
    port = context.config->read().get_http_port();
  asio::io_context ioc(1);
  auto done = asio::co_spawn(ioc, ask(port), asio::use_future);
  ioc.run();
  // run() returns once ask has finished, so get() does not wait; an exception from ask would be
  // rethrown here.
  auto response = done.get();
  if (!response) {
    std::fprintf(stderr, "The agent is not answering on 127.0.0.1:%u: %s\n", unsigned{port},
                 log::escape_controls(response.error().message).c_str());
    return 1;
  }
  if (response->status == 404) {
    std::fprintf(stderr,
                 "What answers on 127.0.0.1:%u has no status route: an older agent, or another "
                 "program on the agent's port.\n",
                 unsigned{port});
    return 1;
  }
  // Parsed for --json too: a body that is no status document is refused in both modes.
  auto text = format_status_text(response->body);
  if (response->status != 200 || !text) {
    // Whatever answers on the port may be hostile: its bytes cannot drive the terminal.
    std::fprintf(stderr, "Unexpected answer from 127.0.0.1:%u (HTTP %u): %s\n", unsigned{port},
                 response->status, log::escape_controls(response->body).c_str());
    return 1;
  }
  const std::string out = json ? response->body + "\n" : *text;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace zorvane::app
