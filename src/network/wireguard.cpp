#include "network/wireguard.h"

#include <boost/json.hpp>
#include <string_view>
#include <vector>

#include "cloud/rest.h"
#include "cloud/system_info.h"
#include "core/async_mutex.h"
#include "core/base64.h"
#include "core/blocking.h"
#include "core/error_code.h"
#include "core/file_util.h"
#include "core/interval.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/process.h"
#include "core/task.h"
#include "core/utf8.h"
#include "network/local_state.h"

namespace zorvane::network {

namespace json = boost::json;
using boost::beast::http::verb;

namespace {

std::tm now_local() {
  // localtime_r fills the caller's own struct, whereas localtime shares one static buffer between
  // threads.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

// Down, write and up of one run must not interleave with another run's.
AsyncMutex& interface_lock() {
  static AsyncMutex lock;
  return lock;
}

// The child runs on the blocking pool; the event loop only waits for its result.
// Not a coroutine: the argument list must be copied before the caller's statement ends.
awaitable<boost::system::result<ProcessResult>> run(std::initializer_list<const char*> args) {
  return async_run_process(std::vector<std::string>(args.begin(), args.end()));
}

// Lines of a command's output, without their line ends and without blank lines.
std::vector<std::string_view> output_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. Leading spaces stay; a last line
  // without a line end still counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Marks the lines wg-quick prints about its own steps, as opposed to what the commands it runs
// have to say.
bool is_wg_quick_trace(std::string_view line) {
  return line.starts_with("[#]") || line.starts_with("[!]");
}

// "{code} - {message}. {cause}" for a wg-quick that failed or could not start, then its
// whole error output, one record per line: a multi-line record breaks the log's one-line
// format and hides the cause among wg-quick's trace.
void log_command_failure(ErrorCode e, const boost::system::result<ProcessResult>& result) {
  // No result means the command could not be run, so there is no exit status or output to report.
  if (!result) {
    log::error(kWireguardTarget, "{} - {}. {}", code(e), message(e), result.error().message());
    return;
  }
  std::string err = utf8_lossy(result->err);
  std::string cause = wg_quick_failure_cause(err);
  // With nothing but trace lines in the output there is no cause to quote, and the log says for
  // example "exit status 1".
  if (cause.empty()) cause = fmt::format("exit status {}", result->exit_code);
  log::error(kWireguardTarget, "{} - {}. {}", code(e), message(e), cause);
  for (auto line : output_lines(err)) log::info(kWireguardTarget, "wg-quick output: {}", line);
}

awaitable<boost::system::result<ProcessResult>> wg_quick(const char* action,
                                                         const std::string& wireguard_dir) {
  return async_run_process(
      {"sudo", "wg-quick", action, wg_quick_interface_argument(wireguard_dir)});
}

awaitable<void> bring_down(const std::string& wireguard_dir) {
  auto check_op = run({"ip", "link", "show", kInterfaceName});
  auto check = co_await std::move(check_op);
  if (!check) {
    log::error(kWireguardTarget, "{} - {}. Checked for interface {}",
               code(ErrorCode::InterfaceCheckFailed), message(ErrorCode::InterfaceCheckFailed),
               kInterfaceName);
  }
  if (!check || check->exit_code != 0) {
    log::info(kWireguardTarget, "Could not find interface {} to bring down.", kInterfaceName);
    co_return;
  }
  auto down_op = wg_quick("down", wireguard_dir);
  auto down = co_await std::move(down_op);
  if (!down || down->exit_code != 0) log_command_failure(ErrorCode::WireguardDownFailed, down);
}

awaitable<bool> write_config(const std::string& wireguard_dir, const std::string& config_base64) {
  auto bytes = base64::decode(config_base64);
  if (!bytes) co_return false;
  // Owner-only from its first byte, and replaced whole: the file holds the private key.
  auto write = [path = wireguard_config_path(wireguard_dir), content = std::move(*bytes)] {
    return write_file_atomically(path, content, 0600, true);
  };
  auto op = run_blocking(std::move(write));
  co_return co_await std::move(op);
}

}  // namespace

// True from 05:00:00 to 05:02:59 local time; 05:03 is already outside.
bool in_quiet_window(const std::tm& local) {
  return local.tm_hour == 5 && local.tm_min <= 2;
}

std::filesystem::path wireguard_config_path(std::string_view wireguard_dir) {
  return std::filesystem::path(wireguard_dir) / (std::string(kInterfaceName) + ".conf");
}

std::string wg_quick_interface_argument(std::string_view wireguard_dir) {
  // A name makes wg-quick read /etc/wireguard/<name>.conf, wherever the agent wrote the file.
  auto dir = std::filesystem::path(wireguard_dir).lexically_normal();
  if (dir == std::filesystem::path(kDefaultWireguardDir)) return kInterfaceName;
  return wireguard_config_path(wireguard_dir).string();
}

// Returns the last run of lines that are not trace, joined by "; ". For "[#] a", "x", "[#] b",
// "y", "z", "[#] c" the result is "y; z"; it is empty when there are no such lines.
std::string wg_quick_failure_cause(std::string_view err) {
  // wg-quick echoes each step as "[#] ..."; what the failing step said follows the last one.
  std::vector<std::string_view> block;
  bool in_block = false;
  for (auto line : output_lines(err)) {
    if (is_wg_quick_trace(line)) {
      in_block = false;
      continue;
    }
    // The old block is dropped only when a new one begins, not at the trace line. Otherwise the
    // steps wg-quick echoes while cleaning up after a failure would erase the cause.
    if (!in_block) block.clear();
    in_block = true;
    block.push_back(line);
  }
  std::string cause;
  for (auto line : block) {
    if (!cause.empty()) cause += "; ";
    cause += line;
  }
  return cause;
}

void handle_request_to_get_latest_wireguard_config(const asio::any_io_executor& ex,
                                                   AgentContextPtr context,
                                                   WireguardOptions options) {
  log::info(kCcTarget, "Responding to request to get latest Wireguard config.");
  spawn_task(ex, "get_latest_wireguard_config",
             get_latest_wireguard_config(std::move(context), std::move(options)));
}

awaitable<void> get_latest_wireguard_config(AgentContextPtr context, WireguardOptions options) {
  std::tm local = options.local_time ? options.local_time() : now_local();
  if (in_quiet_window(local)) co_return;
  log::info(kCcTarget, "Initiating request to get latest Wireguard config.");
  const cloud::AgentApi& api = *context->cloud;
  auto config = api.config();
  auto push = api_req_push_local_state_to_cloud(api, config);
  if (!co_await std::move(push)) co_return;
  auto request = api_req_get_wireguard_config(api);
  auto text = co_await std::move(request);
  if (!text) co_return;
  auto update = update_wireguard_config(context->settings.wireguard_dir, std::move(*text), options);
  if (!co_await std::move(update)) co_return;
  auto notify = notify_relay_changes_completed(api, std::move(config));
  co_await std::move(notify);
}

awaitable<std::optional<std::string>> api_req_get_wireguard_config(const cloud::AgentApi& api) {
  constexpr auto kCode = ErrorCode::WireguardConfigRequestFailed;
  cloud::RestRequest request;
  request.method = verb::get;
  request.path = "/agent/authenticated/cloud-link/config";
  auto send = api.send(std::move(request));
  auto reply = co_await std::move(send);
  if (!reply && !reply.error().status) {
    log::error(kWireguardTarget, "{} - {}. Error: {}", code(kCode), message(kCode),
               reply.error().message);
    co_return std::nullopt;
  }
  unsigned status = reply ? reply->status : *reply.error().status;
  if (status != 200) {
    log::error(kWireguardTarget, "{} - {}. Status code of {}.", code(kCode), message(kCode),
               status);
    co_return std::nullopt;
  }
  if (!reply) {
    log::error(kWireguardTarget, "{} - {}. The reply's body could not be read: {}", code(kCode),
               message(kCode), reply.error().message);
    co_return std::nullopt;
  }
  error_code ec;
  auto value = json::parse(reply->body, ec);
  const json::value* file = nullptr;
  if (!ec && value.is_object()) file = value.get_object().if_contains("wireguardConfigFile");
  if (file == nullptr || !file->is_string()) {
    log::error(kWireguardTarget,
               "{} - {}. The reply is not a configuration: a JSON object with a string "
               "\"wireguardConfigFile\" was expected",
               code(kCode), message(kCode));
    co_return std::nullopt;
  }
  co_return std::string(file->get_string());
}

awaitable<bool> update_wireguard_config(std::string wireguard_dir, std::string config_base64,
                                        WireguardOptions options) {
  auto lock = interface_lock().lock();
  auto guard = co_await std::move(lock);

  log::info(kCcTarget, "Bringing down interface {}", kInterfaceName);
  co_await bring_down(wireguard_dir);
  co_await sleep_for(options.settle);

  bool written = co_await write_config(wireguard_dir, config_base64);
  if (written) {
    log::info(kCcTarget, "Wireguard interface configuration file updated successfully");
  } else {
    log::error(kCcTarget, "Could not update local Wireguard interface configuration file");
  }

  log::info(kCcTarget, "Bringing up interface {}", kInterfaceName);
  auto up_op = wg_quick("up", wireguard_dir);
  auto up = co_await std::move(up_op);
  bool is_up = up && up->exit_code == 0;
  if (!is_up) log_command_failure(ErrorCode::WireguardUpFailed, up);

  log::info(kCcTarget, "Ensuring packet forwarding is enabled");
  auto forward_op = run({"sudo", "sysctl", "net.ipv4.ip_forward=1"});
  auto forward = co_await std::move(forward_op);
  if (forward && forward->exit_code == 0) {
    log::info(kWireguardTarget, "Kernel packet forwarding enabled");
  } else {
    log::error(kWireguardTarget, "Could not enable kernel packet forwarding (second layer)");
  }

  bool ok = written && is_up;
  metrics::add(metrics::Id::WireguardRestarts, ok ? "ok" : "failed");
  if (ok) {
    log::info(kCcTarget, "Wireguard interface restarted successfully");
  } else {
    log::error(kCcTarget, "Could not restart the local Wireguard interface");
  }
  co_return ok;
}

awaitable<void> notify_relay_changes_completed(const cloud::AgentApi& api, AgentConfig config) {
  cloud::RestRequest request;
  request.method = verb::post;
  request.path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
  auto send = cloud::send_rest_request(api.base_url(), config, std::move(request));
  auto reply = co_await std::move(send);
  if (!reply && !reply.error().status) co_return;
  unsigned status = reply ? reply->status : *reply.error().status;
  if (status == 200) {
    log::info(kApiTarget,
              "Informed cloud that the latest relay configuration requests have been met.");
  } else {
    log::error(kApiTarget, "{} - {}", code(ErrorCode::UnknownAuthError),
               message(ErrorCode::UnknownAuthError));
  }
}

}  // namespace zorvane::network
