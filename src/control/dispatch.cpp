#include "control/dispatch.h"

#include <algorithm>
#include <boost/json.hpp>
#include <tuple>
#include <type_traits>

#include "core/json_read.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/metrics.h"

namespace zorvane::control {

namespace json = boost::json;

namespace {

// Data that is not an object gives nothing, and that includes the null passed on when a message
// has no data member.
std::optional<std::string> program_id_of(const json::value& data) {
  auto* o = data.if_object();
  if (o == nullptr) return std::nullopt;
  return string_member(*o, "programId");
}

void log_missing_handler(std::string_view type) {
  log::error(kCcTarget, "Handler for {} is not available in this build.", type);
  metrics::add(metrics::Id::Commands, type, "unhandled");
}

// Declared ahead because the runner's signature names Route while Route itself holds a runner.
struct Route;
using RouteRunner = awaitable<void> (*)(const Route& route, const MessageHandlers& handlers,
                                        std::string_view text, json::value data,
                                        HandlerContext context);

// One message type: the handler slot it runs and, for handlers that take a record, the line
// logged when `data` does not read as that record.
struct Route {
  std::string_view type;
  RouteRunner run;
  std::string_view unreadable_target = {};
  std::string_view unreadable = {};
};

// The primary template stays undefined, so a slot that is not a std::function fails to compile.
template <typename F>
struct HandlerShape;
// For the stop_program slot, Result is awaitable<void> and Arguments is the tuple of
// StopProgramMessage and HandlerContext.
template <typename R, typename... Args>
struct HandlerShape<std::function<R(Args...)>> {
  using Result = R;
  using Arguments = std::tuple<Args...>;
};

// Runs the handler in slot `Slot` the way its signature asks: with the command's text, with
// the record read from `data` (read before the slot is checked), or with nothing; a handler
// returning void is started and not waited for.
template <auto Slot>
awaitable<void> run_slot(const Route& route, const MessageHandlers& handlers, std::string_view text,
                         json::value data, HandlerContext context) {
  const auto& handler = handlers.*Slot;
  using Shape = HandlerShape<std::remove_cvref_t<decltype(handler)>>;
  if constexpr (std::tuple_size_v<typename Shape::Arguments> == 0) {
    if (!handler) {
      log_missing_handler(route.type);
      co_return;
    }
    if constexpr (std::is_void_v<typename Shape::Result>) {
      handler();
    } else {
      auto op = handler();
      co_await std::move(op);
    }
    metrics::add(metrics::Id::Commands, route.type, "handled");
  } else {
    using Input = std::tuple_element_t<0, typename Shape::Arguments>;
    if constexpr (std::is_same_v<Input, std::string>) {
      if (!handler) {
        log_missing_handler(route.type);
        co_return;
      }
      auto op = handler(std::string(text), std::move(context));
      co_await std::move(op);
      metrics::add(metrics::Id::Commands, route.type, "handled");
    } else {
      auto record = Input::from_json(data);
      if (!record) {
        log::error(route.unreadable_target, "{}", route.unreadable);
        metrics::add(metrics::Id::Commands, route.type, "unreadable");
        co_return;
      }
      if (!handler) {
        log_missing_handler(route.type);
        co_return;
      }
      auto op = handler(std::move(*record), std::move(context));
      co_await std::move(op);
      metrics::add(metrics::Id::Commands, route.type, "handled");
    }
  }
}

using H = MessageHandlers;

// One line per message type; types are compared exactly.
constexpr Route kRoutes[] = {
    {"deploy:advise", run_slot<&H::deploy_advise>},
    {"request:start-program", run_slot<&H::start_program>, kProgramControlTarget,
     "Got an advisory to start a program but could not deserialize the request."},
    {"request:stop-program", run_slot<&H::stop_program>, kProgramControlTarget,
     "Got an advisory to stop a program but could not deserialize the request."},
    {"request:remove-program", run_slot<&H::remove_program>, kProgramControlTarget,
     "Got an advisory to remove a docker program but could not deserialize the request."},
    {"request:program-overview", run_slot<&H::program_overview>},
    {"wireguard:let-latest-config", run_slot<&H::latest_wireguard_config>},
};

}  // namespace

std::optional<StartProgramMessage> StartProgramMessage::from_json(const json::value& data) {
  auto id = program_id_of(data);
  if (!id) return std::nullopt;
  return StartProgramMessage{std::move(*id)};
}

std::optional<StopOrRemoveProgramMessage> StopOrRemoveProgramMessage::from_json(
    const json::value& data) {
  auto id = program_id_of(data);
  if (!id) return std::nullopt;
  return StopOrRemoveProgramMessage{std::move(*id)};
}

awaitable<void> parse_and_switch_message(std::string_view text, const MessageHandlers& handlers,
                                         HandlerContext context) {
  auto message = parse_json(text);
  if (!message) {
    log::error(kCcTarget, "A malformed message arrived.");
    metrics::add(metrics::Id::Commands, "unknown", "malformed");
    co_return;
  }
  auto* object = message->if_object();
  if (object == nullptr) co_return;
  auto type = string_member(*object, "type");
  if (!type) co_return;

  const auto* route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                   [&](const Route& r) { return r.type == *type; });
  if (route == std::end(kRoutes)) {
    log::error(kCcTarget, "A message with an unsupported type arrived.");
    metrics::add(metrics::Id::Commands, "unknown", "unsupported");
    co_return;
  }
  json::value data = nullptr;
  if (auto* d = object->if_contains("data")) data = *d;
  auto run = route->run(*route, handlers, text, std::move(data), std::move(context));
  co_await std::move(run);
}

}  // namespace zorvane::control
