#include "core/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/version.h"

namespace zorvane::metrics {

namespace {

enum class Type { Counter, Gauge };

struct Definition {
  std::string_view name;
  Type type;
  std::string_view help;
  std::array<std::string_view, 2> labels{};
};

constexpr std::array<Definition, static_cast<std::size_t>(Id::kCount)> kDefinitions{{
    {"zorvane_authorizations_total",
     Type::Counter,
     "Authorizations with the cloud by result.",
     {"result"}},
    {"zorvane_command_link_connections_opened_total", Type::Counter,
     "Command-and-control link connections opened."},
    {"zorvane_command_link_connections_lost_total", Type::Counter,
     "Command-and-control link connections that ended."},
    {"zorvane_commands_total",
     Type::Counter,
     "Commands from the cloud by type and outcome.",
     {"type", "outcome"}},
    {"zorvane_deployments_total", Type::Counter, "Deployments by outcome.", {"outcome"}},
    {"zorvane_bundle_downloaded_bytes_total", Type::Counter, "Bundle bytes downloaded."},
    {"zorvane_log_lines_read_total",
     Type::Counter,
     "Log lines read from program containers, per program.",
     {"program"}},
    {"zorvane_log_lines_shipped_total",
     Type::Counter,
     "Log lines delivered to a channel.",
     {"program"}},
    {"zorvane_log_lines_held_total",
     Type::Counter,
     "Log lines held back: their batch did not go out and is read again later.",
     {"program"}},
    {"zorvane_log_channel_connections_opened_total", Type::Counter,
     "Program log channel connections opened."},
    {"zorvane_log_channel_connections_lost_total", Type::Counter,
     "Program log channel connections dropped."},
    {"zorvane_log_position_writes_total", Type::Counter, "Log position files written."},
    {"zorvane_tunnel_requests_total",
     Type::Counter,
     "Remote-access tunnel requests answered, by status class.",
     {"class"}},
    {"zorvane_wireguard_restarts_total",
     Type::Counter,
     "WireGuard interface restarts by result.",
     {"result"}},
    {"zorvane_cloud_sent_bytes_total", Type::Counter,
     "Payload bytes sent to the cloud: HTTPS requests and WebSocket messages."},
    {"zorvane_cloud_received_bytes_total", Type::Counter,
     "Payload bytes from the cloud: HTTPS answer bodies kept in memory and WebSocket messages."},
    {"zorvane_deployment_last_duration_seconds", Type::Gauge,
     "Duration of the last deployment that ended."},
    {"zorvane_tunnel_forwards_in_flight", Type::Gauge, "Tunnel forwards under way."},
    {"zorvane_tunnel_budget_held_bytes", Type::Gauge,
     "Reply bytes held against the tunnel's memory budget."},
}};

// A series is its label values joined by a NUL, which no label value holds.
using Series = std::map<std::string, double, std::less<>>;

struct State {
  std::mutex mutex;
  std::array<Series, static_cast<std::size_t>(Id::kCount)> series;
};

State& state() {
  static State s;
  return s;
}

// Set when the library is loaded, which is the process's start for the agent.
const double kStartSeconds =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

void move_by(Id id, std::string_view key, double n) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto& series = s.series[static_cast<std::size_t>(id)];
  auto it = series.find(key);
  if (it == series.end()) it = series.emplace(std::string(key), 0.0).first;
  it->second += n;
}

std::string joined(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a).push_back('\0');
  key.append(b);
  return key;
}

void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// `{a="x",b="y"}` from the series key; empty for an unlabelled metric.
std::string label_text(const Definition& d, std::string_view key) {
  if (d.labels[0].empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < d.labels.size() && !d.labels[i].empty(); ++i) {
    const auto end = key.find('\0');
    if (i > 0) out.push_back(',');
    out.append(d.labels[i]).append("=\"");
    append_label_value(out, key.substr(0, end));
    out.push_back('"');
    key = end == std::string_view::npos ? std::string_view() : key.substr(end + 1);
  }
  out.push_back('}');
  return out;
}

void header(std::string& out, std::string_view name, Type type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                 type == Type::Counter ? "counter" : "gauge");
}

// Whole numbers as integers (counts and bytes read better so); the rest as fmt's shortest form.
void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  if (value < 9e15 && value > -9e15 && value == std::trunc(value)) {
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, labels,
                   static_cast<std::int64_t>(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, labels, value);
  }
}

std::size_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the one reading the folder
}

double resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void render_mode(std::string& out, const PublishedMode& mode) {
  header(out, "zorvane_mode", Type::Gauge,
         "1 for the connection mode the agent is in (none before its first check).");
  const bool known = mode.since.has_value();
  sample(out, "zorvane_mode", R"({mode="online"})",
         known && mode.mode == ConnectionMode::Online ? 1 : 0);
  sample(out, "zorvane_mode", R"({mode="autonomous"})",
         known && mode.mode == ConnectionMode::Autonomous ? 1 : 0);
  header(out, "zorvane_mode_since_change_seconds", Type::Gauge,
         "Seconds since the mode last changed (0 before the first check).");
  const double since =
      known ? std::chrono::duration<double>(std::chrono::system_clock::now() - *mode.since).count()
            : 0.0;
  sample(out, "zorvane_mode_since_change_seconds", {}, since);
}

void render_process(std::string& out) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  header(out, "zorvane_process_cpu_seconds_total", Type::Counter,
         "User and system CPU time of all the agent's threads.");
  sample(out, "zorvane_process_cpu_seconds_total", {},
         seconds(usage.ru_utime) + seconds(usage.ru_stime));
  header(out, "zorvane_process_wakeups_total", Type::Counter,
         "Voluntary context switches of all the agent's threads (its wake-ups).");
  sample(out, "zorvane_process_wakeups_total", {}, static_cast<double>(usage.ru_nvcsw));
  header(out, "zorvane_process_resident_memory_bytes", Type::Gauge, "Resident memory.");
  sample(out, "zorvane_process_resident_memory_bytes", {}, resident_bytes());
  header(out, "zorvane_process_open_fds", Type::Gauge, "Open file descriptors.");
  sample(out, "zorvane_process_open_fds", {}, static_cast<double>(open_descriptors()));
  header(out, "zorvane_process_start_time_seconds", Type::Gauge,
         "Start time of the process since the Unix epoch.");
  sample(out, "zorvane_process_start_time_seconds", {}, kStartSeconds);
  header(out, "zorvane_agent_info", Type::Gauge, "The agent's version, as a label.");
  sample(out, "zorvane_agent_info", fmt::format(R"({{version="{}"}})", kAgentVersion), 1);
}

}  // namespace

void add(Id id, std::uint64_t n) {
  move_by(id, {}, static_cast<double>(n));
}

void add(Id id, std::string_view label, std::uint64_t n) {
  move_by(id, label, static_cast<double>(n));
}

void add(Id id, std::string_view label, std::string_view label2, std::uint64_t n) {
  move_by(id, joined(label, label2), static_cast<double>(n));
}

void shift(Id id, std::int64_t delta) {
  move_by(id, {}, static_cast<double>(delta));
}

void set(Id id, double value) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.series[static_cast<std::size_t>(id)][std::string()] = value;
}

std::string_view status_class(unsigned status) {
  static constexpr std::array<std::string_view, 5> kClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};
  if (status < 100 || status > 599) return "other";
  return kClasses[status / 100 - 1];
}

std::string render(const PublishedMode& mode) {
  std::string out;
  out.reserve(8 * 1024);
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < kDefinitions.size(); ++i) {
      const auto& d = kDefinitions[i];
      header(out, d.name, d.type, d.help);
      const auto& series = s.series[i];
      // An unlabelled metric is always there, zero until it moves.
      if (series.empty() && d.labels[0].empty()) sample(out, d.name, {}, 0);
      for (const auto& [key, value] : series) sample(out, d.name, label_text(d, key), value);
    }
  }
  render_mode(out, mode);
  render_process(out);
  return out;
}

void reset_for_test() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& series : s.series) series.clear();
}

DeploymentScope::~DeploymentScope() {
  add(Id::Deployments, ok_ ? "succeeded" : "failed");
  set(Id::DeploymentLastSeconds,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

}  // namespace zorvane::metrics
