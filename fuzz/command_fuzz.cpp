// A decoded command as the dispatcher reads it, with every handler set to do nothing, and
// the program messages it hands them.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/dispatch.h"

using namespace zorvane;

namespace {

control::MessageHandlers quiet_handlers() {
  control::MessageHandlers h;
  h.deploy_advise = [](std::string, control::HandlerContext) -> awaitable<void> { co_return; };
  h.start_program = [](control::StartProgramMessage, control::HandlerContext) -> awaitable<void> {
    co_return;
  };
  h.stop_program = [](control::StopOrRemoveProgramMessage,
                      control::HandlerContext) -> awaitable<void> { co_return; };
  h.remove_program = [](control::StopOrRemoveProgramMessage,
                        control::HandlerContext) -> awaitable<void> { co_return; };
  h.program_overview = []() -> awaitable<void> { co_return; };
  h.latest_wireguard_config = [] {};
  return h;
}

}  // namespace

// Errors only: every unreadable command logs one; bench/fuzz.sh also closes stderr.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("LOG_FILTER_LEVEL", "error", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const control::MessageHandlers handlers = quiet_handlers();
  std::string text(reinterpret_cast<const char*>(data), size);
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, control::parse_and_switch_message(text, handlers, {}),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   done = true;
                 });
  ioc.run();
  if (!done) __builtin_trap();  // the dispatcher must finish every command

  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (!ec) {
    (void)control::StartProgramMessage::from_json(value);
    (void)control::StopOrRemoveProgramMessage::from_json(value);
  }
  return 0;
}
