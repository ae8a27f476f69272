#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace zorvane::app {

// `zorvane-agent check`: one line per thing the agent needs, each ok, warn or fail with a
// hint that says what to do. It reads and asks; it changes nothing.
enum class CheckLevel { Ok, Warn, Fail };

struct CheckResult {
  std::string name;  // "config", "cloud.tls", ...
  CheckLevel level = CheckLevel::Ok;
  std::string detail;
  std::string hint;  // what to do; empty for ok

  bool operator==(const CheckResult&) const = default;
};

inline CheckResult ok(std::string name, std::string detail) {
  return {std::move(name), CheckLevel::Ok, std::move(detail), {}};
}
inline CheckResult warn(std::string name, std::string detail, std::string hint) {
  return {std::move(name), CheckLevel::Warn, std::move(detail), std::move(hint)};
}
inline CheckResult fail(std::string name, std::string detail, std::string hint) {
  return {std::move(name), CheckLevel::Fail, std::move(detail), std::move(hint)};
}

struct CheckLimits {
  // Each check gives up after this long, so that `check` itself never hangs.
  std::chrono::milliseconds per_check{5000};
  // TLS and token expiry tolerate little more; beyond it the device's clock is the fault.
  std::chrono::seconds clock_skew{60};
  // Below this the next image pull or bundle may not fit.
  std::uint64_t min_free_bytes = 1ull << 30;
};

// The configuration file's text: parses, each required key present and text, the optional
// keys well-formed. A fault names the key and its line.
std::vector<CheckResult> check_config_text(std::string_view path, std::string_view text);

// The device's clock against a server's `Date` header (IMF-fixdate).
CheckResult judge_clock(const std::optional<std::string>& date_header,
                        std::chrono::system_clock::time_point now, std::chrono::seconds limit);

// The device of the default route in `ip --json route list` output, if any.
std::optional<std::string> default_route_device(std::string_view ip_route_json);

// Whether the kernel configuration goes out on every authorization over a cellular link
// (`wwan*`, `ppp*`): a warning that points at `send_kernel_config: false`.
CheckResult judge_kernel_config_link(const std::optional<std::string>& default_device,
                                     bool config_file_exists, bool send_kernel_config);

// Whether the engine's answer for a registry means it was reached and asked for credentials
// (the cloud hands them over at deployment): that registry is reachable.
bool registry_refused_credentials(std::string_view engine_message);

// How a container's engine keeps its output (its inspect document's HostConfig.LogConfig).
struct ContainerLogConfig {
  std::string name;
  std::string driver;     // "json-file", "local", "journald", ...
  bool max_size = false;  // a "max-size" option is set
};

// From a container's inspect document; none when it says nothing of its logs.
std::optional<ContainerLogConfig> parse_log_config(std::string_view inspect_body);

// Warns about program containers whose logs grow without bound: json-file without max-size
// (Debian's engine default). The engine writes them even while the device is offline.
CheckResult judge_program_logs(const std::vector<ContainerLogConfig>& programs);

// The container engine's socket as stat(2) sees it.
struct EngineSocket {
  std::string path;
  unsigned mode = 0;  // permission bits
  unsigned gid = 0;
  std::string group;  // the group's name, or its number when it has none
};

// Whoever may write to the engine's socket runs privileged containers, that is, is root on
// the device: a socket every local user may write to is a warning. `podman` picks the hint.
CheckResult judge_engine_socket(const EngineSocket& socket, bool podman);
// Where podman.socket puts Podman's service.
inline constexpr const char* kPodmanSocket = "/run/podman/podman.sock";
// What to do when no engine answers at `socket`; Podman's socket, when it is there and the
// agent looks elsewhere, is the likely answer.
std::string engine_missing_hint(std::string_view socket, bool podman_socket_exists);
// What to do when the socket is there but this user may not connect to it.
std::string engine_permission_hint(const EngineSocket& socket, bool podman);

// An engine's answer for a route it does not serve at all (a plain "Not Found"), as opposed
// to its own JSON error for something the route looked for.
bool engine_lacks_route(unsigned status, std::string_view body);

std::string_view level_name(CheckLevel level);
// Aligned lines, the hint below each warn or fail.
std::string format_checks_text(const std::vector<CheckResult>& results);
// {"ok":...,"checks":[{"name":...,"status":...,"detail":...,"hint":...}]}
std::string format_checks_json(const std::vector<CheckResult>& results);
bool any_failed(const std::vector<CheckResult>& results);

// Runs every check in the current folder's configuration and returns them in order.
std::vector<CheckResult> run_checks(AgentContextPtr context, const CheckLimits& limits = {});

// Whether the configuration file, which holds the agent secret, is kept from other users:
// mode 0600 (nothing for group or others) and owned by root or by `user` (who runs check).
CheckResult judge_config_mode(const std::string& path, unsigned mode, unsigned owner,
                              unsigned user);

// The command: prints and returns the exit status (0 when nothing failed, else 1).
int check_main(bool json, const std::optional<std::string>& config, AgentContextPtr context);

// The folder whose config/default.yml `check` and `status` read, or why there is none.
struct AgentFolder {
  std::optional<std::string> folder;  // none: the current folder is kept
  std::string error;                  // set: --config names nothing usable
};

// `--config` (a folder or its config/default.yml) when given. Else the packaged folder for
// the packaged binary (`exe` is /usr/bin/zorvane-agent): a configuration in the current
// folder could be anyone's. Else "." when it holds config/default.yml, else the packaged
// folder when that does.
AgentFolder find_agent_folder(const std::optional<std::string>& config, std::string_view exe);

// find_agent_folder for this process, made the current folder; false (printed) on an error.
bool enter_agent_folder(const std::optional<std::string>& config);

}  // namespace zorvane::app
