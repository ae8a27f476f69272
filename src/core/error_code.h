#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zorvane {

// Codes and messages are part of the agent's interface: operators quote them.
enum class ErrorCode {
  InvalidCredentials,
  UnknownAuthError,
  UnsupportedArchitecture,
  UnsupportedOperatingSystem,
  OperatingSystemNotDetected,
  MachineIdentifierUnavailable,
  ConfigFileInvalid,
  ConfigMissingAgentId,
  ConfigMissingAgentSecret,
  RelayChangesNotifyFailed,
  LocalStateNotifyFailed,
  WireguardDownFailed,
  WireguardUpFailed,
  InterfaceCheckFailed,
  WireguardConfigRequestFailed,
  InvalidJsonResponse,
};

// "ZVN-E100NN".
std::string_view code(ErrorCode e);
// The fixed message; this is also what displaying an ErrorCode yields.
std::string_view message(ErrorCode e);

// "{code} - {message}", the most common shape of error lines.
std::string code_and_message(ErrorCode e);

// Logs "Error: {message}" at Error and ends the process with status 1.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace zorvane

template <>
struct fmt::formatter<zorvane::ErrorCode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zorvane::ErrorCode e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zorvane::message(e), ctx);
  }
};
