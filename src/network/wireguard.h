#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/agent_api.h"
#include "core/asio.h"
#include "core/config.h"
#include "core/context.h"
#include "core/log_targets.h"

namespace zorvane::network {

inline constexpr const char* kInterfaceName = "zorvane0";

// What tests move; the defaults are the agent's.
struct WireguardOptions {
  // Pause between bringing the interface down and writing the new file.
  std::chrono::milliseconds settle{5000};
  // The device's local wall-clock time; default: localtime of now (honours TZ).
  std::function<std::tm()> local_time;
};

// 05:00:00 to 05:02:59 local time: runs do nothing at all.
bool in_quiet_window(const std::tm& local);

// "{wireguard dir}/zorvane0.conf".
std::filesystem::path wireguard_config_path(std::string_view wireguard_dir);

// How wg-quick is told which interface: by name when the file is in the folder where it
// looks by default, else by the file's path (it takes the interface name from the stem).
std::string wg_quick_interface_argument(std::string_view wireguard_dir);

// What a failed wg-quick says went wrong, for the first line of its error record: the last
// block of its error output that is not its own "[#]" / "[!]" trace, lines joined by "; ".
std::string wg_quick_failure_cause(std::string_view err);

// Logs its line and starts get_latest_wireguard_config as a task of its own on `ex`.
void handle_request_to_get_latest_wireguard_config(const asio::any_io_executor& ex,
                                                   AgentContextPtr context,
                                                   WireguardOptions options = {});

// Routing-table report, configuration request, interface restart and notification, through
// the context's cloud client.
awaitable<void> get_latest_wireguard_config(AgentContextPtr context, WireguardOptions options = {});

// The base64 configuration file, or nothing (logged).
awaitable<std::optional<std::string>> api_req_get_wireguard_config(const cloud::AgentApi& api);

// Brings the interface down, writes the decoded file, brings it up and enables forwarding.
// True when the file was written and the interface came up. Runs never overlap: one that
// starts while another is under way waits for it.
awaitable<bool> update_wireguard_config(std::string wireguard_dir, std::string config_base64,
                                        WireguardOptions options = {});

// Tells the cloud the relay changes are applied; the outcome is only logged.
awaitable<void> notify_relay_changes_completed(const cloud::AgentApi& api, AgentConfig config);

}  // namespace zorvane::network
