#include "control/dispatch.h"

#include <boost/json.hpp>

#include "core/logging.h"

namespace zorvane::control {

namespace json = boost::json;

namespace {

std::optional<std::string> program_id_of(const json::value& data) {
  auto* o = data.if_object();
  if (o == nullptr) return std::nullopt;
  auto* id = o->if_contains("programId");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

void log_missing_handler(std::string_view type) {
  log::error(kCcTarget, "Handler for {} is not available in this build.", type);
}

}  // namespace

std::optional<StartProgramMessage> StartProgramMessage::from_json(const json::value& data) {
  auto id = program_id_of(data);
  if (!id) return std::nullopt;
  return StartProgramMessage{std::move(*id)};
}

std::optional<StopProgramMessage> StopProgramMessage::from_json(const json::value& data) {
  auto id = program_id_of(data);
  if (!id) return std::nullopt;
  return StopProgramMessage{std::move(*id)};
}

awaitable<void> parse_and_switch_message(std::string_view text, const MessageHandlers& handlers,
                                         HandlerContext context) {
  boost::system::error_code ec;
  json::value message = json::parse(text, ec);
  if (ec) {
    log::error(kCcTarget, "A malformed message arrived.");
    co_return;
  }
  auto* object = message.if_object();
  if (object == nullptr) co_return;
  auto* type_value = object->if_contains("type");
  if (type_value == nullptr || !type_value->is_string()) co_return;
  const std::string type(type_value->get_string());

  json::value data = nullptr;
  if (auto* d = object->if_contains("data")) data = *d;

  if (type == "deploy:advise") {
    if (!handlers.deploy_advise) {
      log_missing_handler(type);
      co_return;
    }
    // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
    auto op = handlers.deploy_advise(std::move(data), std::move(context));
    co_await std::move(op);
  } else if (type == "request:start-program") {
    auto record = StartProgramMessage::from_json(data);
    if (!record) {
      log::error(kProgramControlTarget,
                 "Got an advisory to start a program but could not deserialize the request.");
      co_return;
    }
    if (!handlers.start_program) {
      log_missing_handler(type);
      co_return;
    }
    auto op = handlers.start_program(std::move(*record), std::move(context));
    co_await std::move(op);
  } else if (type == "request:stop-program") {
    auto record = StopProgramMessage::from_json(data);
    if (!record) {
      log::error(kProgramControlTarget,
                 "Got an advisory to stop a program but could not deserialize the request.");
      co_return;
    }
    if (!handlers.stop_program) {
      log_missing_handler(type);
      co_return;
    }
    auto op = handlers.stop_program(std::move(*record), std::move(context));
    co_await std::move(op);
  } else if (type == "request:remove-program") {
    auto record = StopProgramMessage::from_json(data);
    if (!record) {
      log::error(
          kProgramControlTarget,
          "Got an advisory to remove a docker program but could not deserialize the request.");
      co_return;
    }
    if (!handlers.remove_program) {
      log_missing_handler(type);
      co_return;
    }
    auto op = handlers.remove_program(std::move(*record), std::move(context));
    co_await std::move(op);
  } else if (type == "request:program-overview") {
    if (!handlers.program_overview) {
      log_missing_handler(type);
      co_return;
    }
    auto op = handlers.program_overview();
    co_await std::move(op);
  } else if (type == "wireguard:let-latest-config") {
    if (!handlers.latest_wireguard_config) {
      log_missing_handler(type);
      co_return;
    }
    handlers.latest_wireguard_config();
  } else {
    log::error(kCcTarget, "A message with an unsupported type arrived.");
  }
}

}  // namespace zorvane::control
