/*
 * Judges facts gathered elsewhere, such as configuration text, a Date header, inspect and route
 * JSON or mode bits, and turns each into a CheckResult. The judging functions do no I/O of their
 * own, so their verdicts follow from their arguments alone. The resulting list is then rendered as
 * text or JSON, where a warning still counts as success and a failure does not. Apart from these,
 * the folder functions look at the file system, and enter_agent_folder changes the process's
 * current folder, so it has to run before anything opens the configuration by its relative path.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "app/check.h"
#include "core/config.h"
#include "core/json_read.h"
#include "core/logging.h"

namespace zorvane::app {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* kPackagedFolder = "/etc/zorvane-agent";
constexpr std::string_view kPackagedBinary = "/usr/bin/zorvane-agent";

std::string yaml_line(const YAML::Node& node) {
  return std::to_string(node.Mark().line + 1);
}

}  // namespace

// Reads both Docker's and Podman's shape of the document. Bad JSON, or a document without
// HostConfig.LogConfig, gives none, while a missing name or driver just becomes an empty string.
std::optional<ContainerLogConfig> parse_log_config(std::string_view inspect_body) {
  json::error_code ec;
  auto v = json::parse(inspect_body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* host = object_member(v.get_object(), "HostConfig");
  const auto* log_config = host ? object_member(*host, "LogConfig") : nullptr;
  if (log_config == nullptr) return std::nullopt;
  ContainerLogConfig out;
  std::string name = string_member(v.get_object(), "Name").value_or("");
  // The engine writes names with a leading slash: "/web" becomes "web".
  out.name = name.starts_with('/') ? name.substr(1) : name;
  out.driver = string_member(*log_config, "Type").value_or("");
  if (const auto* options = object_member(*log_config, "Config")) {
    out.max_size = options->contains("max-size");
  }
  // Podman's own inspect: the limit is "Size", "0B" when there is none.
  if (auto size = string_member(*log_config, "Size")) {
    // Either source is enough to count as bounded, so this must not clear a max-size found above.
    // "10MB" sets the flag; "0B" and an empty size leave it as it was.
    out.max_size = out.max_size || (!size->empty() && !size->starts_with('0'));
  }
  return out;
}

// Collects the names of unbounded containers first and judges afterwards, so one warning covers
// them all. Drivers other than json-file and k8s-file count as bounded.
CheckResult judge_program_logs(const std::vector<ContainerLogConfig>& programs) {
  std::vector<std::string> unbounded;
  bool podman = false;
  for (const auto& p : programs) {
    // k8s-file: Podman's file driver, unbounded unless containers.conf sets a size.
    if ((p.driver == "json-file" || p.driver == "k8s-file") && !p.max_size) {
      unbounded.push_back(p.name);
      // One unbounded k8s-file container is enough to choose the Podman wording and hint for the
      // whole list.
      podman = podman || p.driver == "k8s-file";
    }
  }
  if (programs.empty()) return ok("engine.logs", "no program container yet");
  if (unbounded.empty()) {
    return ok("engine.logs",
              fmt::format("{} program container(s), each with bounded logs", programs.size()));
  }
  std::string names;
  for (std::size_t i = 0; i < unbounded.size(); ++i) names += (i ? ", " : "") + unbounded[i];
  if (podman) {
    return warn("engine.logs",
                fmt::format("{} log(s) with k8s-file and no size limit: the engine keeps every "
                            "line until the disk is full",
                            names),
                "set log_size_max = 10485760 under [containers] in "
                "/etc/containers/containers.conf, then redeploy: a container keeps the log "
                "settings it was created with");
  }
  return warn("engine.logs",
              fmt::format("{} log(s) with json-file and no max-size: the engine keeps every "
                          "line until the disk is full",
                          names),
              "set \"log-opts\": {\"max-size\": \"10m\", \"max-file\": \"3\"} in "
              "/etc/docker/daemon.json (or \"log-driver\": \"local\", which rotates by "
              "default), restart the engine, then redeploy: a container keeps the log settings "
              "it was created with");
}

// Stops at the first fault that makes the keys unreadable, then reports both required keys in a
// single "config" result. The optional keys add a result only when they are malformed, and they
// are examined even if a required key is at fault, so one run shows everything.
std::vector<CheckResult> check_config_text(std::string_view path, std::string_view text) {
  const std::string where(path);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& e) {
    return {fail("config",
                 fmt::format("{} line {}: not valid YAML ({})", where, e.mark.line + 1, e.msg),
                 "fix the YAML syntax on that line")};
  }
  // An empty file loads as a null node and ends here as well. The lookups below need a map, since
  // indexing a scalar by key throws.
  if (!root.IsMap()) {
    return {fail("config", where + " holds no mapping of keys",
                 "write agent_id and agent_secret as top-level keys")};
  }
  std::vector<CheckResult> out;
  std::vector<std::string> faults;
  for (const char* key : {"agent_id", "agent_secret"}) {
    YAML::Node node = root[key];
    if (!node) {
      faults.push_back(fmt::format("{} is missing", key));
    } else if (!node.IsScalar() || node.Scalar().empty()) {
      faults.push_back(fmt::format("{} (line {}) is not text", key, yaml_line(node)));
    }
  }
  if (!faults.empty()) {
    std::string detail = where + ": ";
    for (std::size_t i = 0; i < faults.size(); ++i) detail += (i ? "; " : "") + faults[i];
    out.push_back(
        fail("config", detail,
             "copy agent_id and agent_secret from the cloud's device page into " + where));
  } else {
    out.push_back(ok("config", where + ": agent_id and agent_secret present"));
  }
  if (YAML::Node port = root["http_port"]) {
    bool good = false;
    try {
      // Converting to 64 bits lets 70000 through to the range test rather than failing the
      // conversion. Text such as "abc" throws, and `good` then stays false, so both end in the
      // same warning.
      auto value = port.as<std::int64_t>();
      good = port.IsScalar() && value >= 1 && value <= 65535;
    } catch (const std::exception&) {
    }
    if (!good) {
      out.push_back(warn("config.http_port",
                         fmt::format("http_port (line {}) is not a port number 1-65535; the agent "
                                     "uses {}",
                                     yaml_line(port), kDefaultHttpPort),
                         "set http_port to a number between 1 and 65535, or remove it"));
    }
  }
  if (YAML::Node send = root["send_kernel_config"]) {
    bool good = false;
    try {
      (void)send.as<bool>();
      // Reached only if the conversion did not throw; yaml-cpp also takes words such as yes and
      // off as booleans.
      good = send.IsScalar();
    } catch (const std::exception&) {
    }
    if (!good) {
      out.push_back(warn("config.send_kernel_config",
                         fmt::format("send_kernel_config (line {}) is not true or false; the "
                                     "agent sends the kernel configuration",
                                     yaml_line(send)),
                         "write send_kernel_config: false or true"));
    }
  }
  return out;
}

// Without a usable header there is nothing to compare, which is a warning and not a failure: it
// says nothing against the device's clock. Only a measured difference above the limit fails.
CheckResult judge_clock(const std::optional<std::string>& date_header,
                        std::chrono::system_clock::time_point now, std::chrono::seconds limit) {
  if (!date_header) {
    return warn("cloud.clock", "the cloud's answer had no Date header to compare with",
                "make sure the device's clock is synchronised (timedatectl)");
  }
  std::tm tm{};
  const char* end = ::strptime(date_header->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime returns where it stopped, so the header must be used up to its last character; one
  // ending in "GMT+1" leaves "+1" and counts as unreadable.
  if (end == nullptr || *end != '\0') {
    return warn("cloud.clock", "the cloud's Date header is unreadable: " + *date_header,
                "make sure the device's clock is synchronised (timedatectl)");
  }
  // From the calendar fields, not timegm: a 32-bit time_t (armhf) cannot hold 2038 and after.
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so January 2038 arrives as 138 and 0. The header
  // is in GMT, so the fields need no zone correction.
  const sys_seconds server =
      sys_days(year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                              day(static_cast<unsigned>(tm.tm_mday)))) +
      hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  // The cast cuts fractions towards zero: with a limit of 60 s, a device 60.9 s ahead gives 60 and
  // passes, while 61 s fails. The sign is kept to say "behind" or "ahead of".
  const auto skew = std::chrono::duration_cast<std::chrono::seconds>(now - server);
  const auto off = skew.count() < 0 ? -skew : skew;
  if (off > limit) {
    return fail("cloud.clock",
                fmt::format("the device's clock is {} s {} the cloud's ({})", off.count(),
                            skew.count() < 0 ? "behind" : "ahead of", *date_header),
                "set the clock: enable NTP (timedatectl set-ntp true) or set it by hand");
  }
  return ok("cloud.clock", fmt::format("within {} s of the cloud's", off.count()));
}

std::optional<std::string> default_route_device(std::string_view ip_route_json) {
  auto v = parse_json(ip_route_json);
  if (!v || !v->is_array()) return std::nullopt;
  for (const auto& route : v->get_array()) {
    if (!route.is_object()) continue;
    const auto& o = route.get_object();
    // The first default route listed decides, even when it carries no "dev", in which case the
    // result is none. Entries that are not objects are skipped.
    if (string_member(o, "dst") == "default") return string_member(o, "dev");
  }
  return std::nullopt;
}

CheckResult judge_kernel_config_link(const std::optional<std::string>& default_device,
                                     bool config_file_exists, bool send_kernel_config) {
  const bool cellular =
      default_device && (default_device->starts_with("wwan") || default_device->starts_with("ppp"));
  // Order matters: when the setting is off or there is no file, nothing is sent, so the kind of
  // link must not cause a warning.
  if (!send_kernel_config) {
    return ok("kernel_config", "not sent (send_kernel_config: false)");
  }
  if (!config_file_exists) {
    return ok("kernel_config", "no kernel configuration file: nothing to send");
  }
  if (cellular) {
    return warn("kernel_config",
                fmt::format("the default route is on {}, a cellular link, and every "
                            "authorization (every 4 s) carries the kernel configuration",
                            *default_device),
                "on a metered link add `send_kernel_config: false` to config/default.yml");
  }
  return ok("kernel_config",
            default_device ? "sent; the default route is on " + *default_device + ", not cellular"
                           : "sent; no default route");
}

std::string_view level_name(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok:
      return "ok";
    case CheckLevel::Warn:
      return "warn";
    case CheckLevel::Fail:
      return "fail";
  }
  // Reached only by a value outside the enumerators, which is reported as the worst level and not
  // as a pass.
  return "fail";
}

std::string format_checks_text(const std::vector<CheckResult>& results) {
  std::size_t width = 0;
  // The longest name sets the column for every row, so this pass has to finish before the first
  // line is written.
  for (const auto& r : results) width = std::max(width, r.name.size());
  std::string out;
  for (const auto& r : results) {
    // Details quote what peers and the cloud sent: escaped, they cannot drive the terminal.
    out += fmt::format("{:<4}  {:<{}}  {}\n", level_name(r.level), log::escape_controls(r.name),
                       width, log::escape_controls(r.detail));
    if (!r.hint.empty()) {
      // Two empty fields with the same widths as above put the hint directly under the detail.
      out += fmt::format("{:<4}  {:<{}}  hint: {}\n", "", "", width, log::escape_controls(r.hint));
    }
  }
  return out;
}

// Each check carries all four members, with an empty "hint" for ok, so a reader need not test for
// absence. Control characters are left to the JSON serializer, which escapes them in strings.
std::string format_checks_json(const std::vector<CheckResult>& results) {
  json::array checks;
  for (const auto& r : results) {
    json::object o;
    o["name"] = r.name;
    o["status"] = level_name(r.level);
    o["detail"] = r.detail;
    o["hint"] = r.hint;
    checks.push_back(std::move(o));
  }
  json::object doc;
  // Warnings leave this true, and so does an empty list; it turns false on the first Fail.
  doc["ok"] = !any_failed(results);
  doc["checks"] = std::move(checks);
  return json::serialize(doc) + "\n";
}

bool any_failed(const std::vector<CheckResult>& results) {
  for (const auto& r : results) {
    if (r.level == CheckLevel::Fail) return true;
  }
  return false;
}

// Tries the sources in order of precedence and returns at the first that applies. The error_code
// overloads make an unreadable path count as absent instead of throwing.
AgentFolder find_agent_folder(const std::optional<std::string>& config, std::string_view exe) {
  std::error_code ec;
  if (config) {
    const fs::path given(*config);
    if (fs::is_directory(given, ec) && fs::exists(given / kConfigPath, ec)) {
      return {given.string(), {}};
    }
    const fs::path parent = given.parent_path();
    // Accepts the file itself only when its last two parts match kConfigPath. With
    // config/default.yml, /srv/a/config/default.yml gives /srv/a, and the bare relative path
    // leaves an empty folder, which becomes ".".
    if (given.filename() == fs::path(kConfigPath).filename() &&
        parent.filename() == fs::path(kConfigPath).parent_path() && fs::exists(given, ec)) {
      const fs::path folder = parent.parent_path();
      return {folder.empty() ? std::string(".") : folder.string(), {}};
    }
    return {std::nullopt, fmt::format("--config takes the agent's folder or its {} (not found: {})",
                                      kConfigPath, *config)};
  }
  // Decided by the binary's path alone, before the current folder is looked at; that order keeps a
  // configuration lying there from being picked up.
  if (exe == kPackagedBinary) return {kPackagedFolder, {}};
  if (fs::exists(kConfigPath, ec)) return {".", {}};
  if (fs::exists(fs::path(kPackagedFolder) / kConfigPath, ec)) return {kPackagedFolder, {}};
  return {};
}

bool enter_agent_folder(const std::optional<std::string>& config) {
  std::error_code ec;
  // If the link cannot be read, the path is empty, so it does not match the packaged binary and
  // the search goes on with the current folder.
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  const auto found = find_agent_folder(config, exe.string());
  if (!found.error.empty()) {
    std::fprintf(stderr, "%s\n", log::escape_controls(found.error).c_str());
    return false;
  }
  if (found.folder) fs::current_path(*found.folder, ec);
  return true;
}

CheckResult judge_config_mode(const std::string& path, unsigned mode, unsigned owner,
                              unsigned user) {
  std::vector<std::string> faults;
  // 077 covers every group and other bit: 0640 leaves 040 and is a fault, 0600 leaves 0. Printing
  // through 07777 hides the file type bits.
  if ((mode & 077) != 0) faults.push_back(fmt::format("is mode {:04o}", mode & 07777));
  if (owner != 0 && owner != user) faults.push_back(fmt::format("is owned by uid {}", owner));
  if (faults.empty()) return ok("config.mode", path + " is readable by its owner alone");
  // Both faults can apply at once and are joined, as in "is mode 0644 and is owned by uid 1000";
  // the one command in the hint cures either.
  return warn(
      "config.mode",
      fmt::format("{} {}: other users can read the agent secret", path, fmt::join(faults, " and ")),
      fmt::format("chown root:root {} && chmod 600 {}", path, path));
}

// Looks for known phrases anywhere in the message, since the engine wraps the registry's answer in
// its own text. The match is case-sensitive.
bool registry_refused_credentials(std::string_view engine_message) {
  for (std::string_view sign :
       {"unauthorized", "authentication required", "denied", "no basic auth credentials"}) {
    if (engine_message.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace zorvane::app
