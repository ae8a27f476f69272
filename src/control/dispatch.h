#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_manager.h"
#include "core/asio.h"
#include "core/async_mutex.h"
#include "core/shared_cells.h"

namespace zorvane::control {

using channels::ChannelManagerHandle;

// The shared handles a handler may need. Handlers run one at a time, while the link keeps
// the mode from changing.
struct HandlerContext {
  ChannelManagerHandle channel_manager;
};

// `data` of "request:start-program".
struct StartProgramMessage {
  std::string program_id;
  static std::optional<StartProgramMessage> from_json(const boost::json::value& data);
};

// `data` of "request:stop-program" and of "request:remove-program".
struct StopOrRemoveProgramMessage {
  std::string program_id;
  static std::optional<StopOrRemoveProgramMessage> from_json(const boost::json::value& data);
};

// The handlers behind the message types; each lives in its own area and is wired in by
// the application. An unset handler is reported as missing, never as done.
struct MessageHandlers {
  // Gets the whole command text and reads its manifest from `data` itself (strictly: a
  // member named twice cannot be seen once parsed), logging its own line when that fails.
  std::function<awaitable<void>(std::string message_text, HandlerContext context)> deploy_advise;
  std::function<awaitable<void>(StartProgramMessage message, HandlerContext context)> start_program;
  std::function<awaitable<void>(StopOrRemoveProgramMessage message, HandlerContext context)>
      stop_program;
  std::function<awaitable<void>(StopOrRemoveProgramMessage message, HandlerContext context)>
      remove_program;
  std::function<awaitable<void>()> program_overview;
  // Logs its line and starts the fetch as a task of its own; returns without waiting.
  std::function<void()> latest_wireguard_config;
};

// Reads one decoded command and runs its handler, waiting for it to finish.
awaitable<void> parse_and_switch_message(std::string_view text, const MessageHandlers& handlers,
                                         HandlerContext context);

}  // namespace zorvane::control
