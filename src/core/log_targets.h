#pragma once

#include <string_view>

namespace zorvane {

// Every log target the agent writes under, one per emitting module, and none defined
// elsewhere. Targets only take part in filtering, so a module that logs under another
// module's target (a container operation under the deployment's) uses that one.
inline constexpr std::string_view kAgentTarget = "quodrin";
inline constexpr std::string_view kErrorsTarget = "quodrin::parts::errors";
inline constexpr std::string_view kApiTarget = "quodrin::parts::api";
inline constexpr std::string_view kBuildLogTarget = "quodrin::parts::api::add_build_log";
inline constexpr std::string_view kCcTarget = "quodrin::parts::cc";
inline constexpr std::string_view kCcHandlerTarget = "quodrin::parts::cc::cc_handler";
inline constexpr std::string_view kProgramControlTarget = "quodrin::parts::cc::program_control";
inline constexpr std::string_view kProgramStateTarget = "quodrin::parts::cc::program_state";
inline constexpr std::string_view kProgramLogsTarget = "quodrin::parts::cc::program_logs";
inline constexpr std::string_view kWireguardTarget = "quodrin::parts::cc::wireguard";
inline constexpr std::string_view kDeployTarget = "quodrin::parts::deploy";
inline constexpr std::string_view kTunnelTarget = "quodrin::parts::vistrel";
inline constexpr std::string_view kChannelApiTarget = "quodrin::channel_manager::api";
inline constexpr std::string_view kChannelManagerTarget = "quodrin::channel_manager::manager";
inline constexpr std::string_view kWebServerTarget = "quodrin::web_server";
inline constexpr std::string_view kHttpServerTarget = "quodrin::http_server";

}  // namespace zorvane
