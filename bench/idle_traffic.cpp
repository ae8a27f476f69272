// Whole-process figure: what the agent costs a metered link while online and idle. The
// agent binary of the same build runs against the fake cloud and queue, each behind a
// byte-counting TCP relay on 127.0.0.1, for a window per run:
//   before      the cloud declines every TLS session the agent presents (a full handshake
//               on every connection, as the agent did before it resumed sessions)
//   after       the cloud resumes sessions
//   after+kcfg  as "after", with a kernel configuration file in /boot, which the agent
//               sends with every authorization
// Figures are extrapolated from the window to one hour; the window opens once the
// command-and-control consumer and the tunnel are connected.
//
// /boot is never written: as root, each agent runs in a private mount namespace whose /boot
// is an empty tmpfs (or holds a synthetic 260 KiB configuration) unless the machine has a
// configuration of its own, which "after+kcfg" then uses as it is.
//
//   idle_traffic [seconds-per-run]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/raw_http.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using zorvane::test::AgentProcess;
using zorvane::test::FakeCloud;
using zorvane::test::FakeQueue;
using zorvane::test::TempDir;

// A TCP relay from a port of 127.0.0.1 to `upstream_port`, counting the payload bytes each
// way and the connections accepted. One thread, poll(); writes block, which loopback peers
// that keep reading (as these do) never make long.
class CountingRelay {
 public:
  struct Counts {
    std::uint64_t connections = 0;
    std::uint64_t up = 0;    // agent to server
    std::uint64_t down = 0;  // server to agent
  };

  explicit CountingRelay(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~CountingRelay() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

  Counts counts() const { return {connections_.load(), up_.load(), down_.load()}; }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    bool client_reading = true;  // the agent has not closed its side yet
    bool server_reading = true;
    bool dead = false;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void accept_one(std::vector<Pair>& pairs) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(upstream_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    ++connections_;
    pairs.push_back({client, server});
  }

  // Moves what `from` has to `to`; end of stream is passed on as a half close.
  void pump(Pair& pair, bool from_client, std::vector<char>& buffer) {
    const int from = from_client ? pair.client : pair.server;
    const int to = from_client ? pair.server : pair.client;
    ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) return;
    if (n < 0) {
      pair.dead = true;
      return;
    }
    if (n == 0) {
      ::shutdown(to, SHUT_WR);
      (from_client ? pair.client_reading : pair.server_reading) = false;
      return;
    }
    (from_client ? up_ : down_) += static_cast<std::uint64_t>(n);
    if (!send_all(to, buffer.data(), static_cast<std::size_t>(n))) pair.dead = true;
  }

  void run() {
    std::vector<Pair> pairs;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<std::pair<std::size_t, bool>> owners;  // pair index, is the client side
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].client_reading) {
          fds.push_back({pairs[i].client, POLLIN, 0});
          owners.emplace_back(i, true);
        }
        if (pairs[i].server_reading) {
          fds.push_back({pairs[i].server, POLLIN, 0});
          owners.emplace_back(i, false);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      for (std::size_t k = 2; k < fds.size(); ++k) {
        auto [index, from_client] = owners[k - 2];
        if (fds[k].revents != 0 && !pairs[index].dead) pump(pairs[index], from_client, buffer);
      }
      if (fds[1].revents != 0) accept_one(pairs);
      std::erase_if(pairs, [](const Pair& p) {
        if (!p.dead && (p.client_reading || p.server_reading)) return false;
        ::close(p.client);
        ::close(p.server);
        return true;
      });
    }
    for (auto& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> up_{0};
  std::atomic<std::uint64_t> down_{0};
  std::thread thread_;
};

// utime+stime of the process and cutime+cstime of the children it waited for, in ticks.
struct CpuTicks {
  long self = 0;
  long children = 0;
};

CpuTicks cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CpuTicks out;
  if (text.empty()) return out;
  // Fields after the command name, which sits in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i == 14 || i == 15) out.self += std::stol(field);
    if (i == 16 || i == 17) out.children += std::stol(field);
  }
  return out;
}

std::string kernel_release() {
  utsname u{};
  ::uname(&u);
  return u.release;
}

// What the agent finds in /boot during a run.
enum class Boot {
  AsIs,       // the machine's own /boot
  Empty,      // a private, empty /boot
  Synthetic,  // a private /boot holding the synthetic configuration
};

// Kernel-configuration-like text (CONFIG_...=y lines) of `bytes` bytes.
std::string synthetic_kernel_config(std::size_t bytes) {
  std::string text =
      "#\n# Automatically generated file; DO NOT EDIT.\n# Synthetic, for a benchmark\n#\n";
  for (int i = 0; text.size() < bytes; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "CONFIG_SYNTHETIC_OPTION_%05d=%s\n", i,
                  i % 3 == 0 ? "m" : "y");
    text += line;
  }
  text.resize(bytes - 1);
  text += '\n';
  return text;
}

struct Run {
  std::string label;
  bool resumption = true;
  Boot boot = Boot::Empty;
};

struct Result {
  Run run;
  int seconds = 0;
  std::uintmax_t kernel_config_bytes = 0;
  CountingRelay::Counts cloud;
  CountingRelay::Counts queue;
  std::size_t cloud_full = 0;
  std::size_t cloud_resumed = 0;
  std::size_t queue_handshakes = 0;
  std::size_t authorizations = 0;
  std::map<std::string, std::size_t> calls;  // "POST /agent/authenticate" -> count
  double cpu_self_s = 0;
  double cpu_children_s = 0;
  long rss_kib = 0;
};

CountingRelay::Counts minus(CountingRelay::Counts a, CountingRelay::Counts b) {
  return {a.connections - b.connections, a.up - b.up, a.down - b.down};
}

std::string replace_host_port(std::string url, const std::string& from, const std::string& to) {
  auto at = url.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + url);
  return url.replace(at, from.size(), to);
}

std::optional<Result> measure(const Run& run, int seconds, const std::filesystem::path& synthetic) {
  FakeCloud cloud(run.resumption);
  FakeQueue queue;
  // The fake cloud's tunnel tokens, so the tunnel's consumer and producer stay open as they
  // would against the real queue.
  queue.set_token("vistrel-requests-bench-agent", "tunnel-consumer-token");
  queue.set_token("vistrel-upstream", "tunnel-producer-token");
  CountingRelay cloud_relay(cloud.server().port());
  CountingRelay queue_relay(queue.server().port());
  TempDir dir;
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\nhttp_port: " +
                                      std::to_string(zorvane::test::free_tcp_port()) + "\n");
  const auto queue_host = queue.server().host_port();
  std::map<std::string, std::string> env{
      {"ZORVANE_API_URL", "https://" + cloud_relay.host_port()},
      {"ZORVANE_QUEUE_CONSUMER_URL",
       replace_host_port(queue.consumer_base_url(), queue_host, queue_relay.host_port())},
      {"ZORVANE_QUEUE_PRODUCER_URL",
       replace_host_port(queue.producer_base_url(), queue_host, queue_relay.host_port())},
      {"SSL_CERT_FILE", zorvane::test::TestCa::get().ca_file().string()}};

  std::vector<std::string> args{"start"};
  std::string binary = ZORVANE_AGENT_BIN;
  if (run.boot != Boot::AsIs) {
    // unshare and sh exec in turn, so the process measured is the agent itself.
    args = {"--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o size=4m,mode=0755 bench-boot /boot && "
            "if [ -n \"$1\" ]; then cp \"$1\" \"/boot/config-$(uname -r)\"; fi && "
            "shift && exec \"$@\"",
            "sh",
            run.boot == Boot::Synthetic ? synthetic.string() : "",
            ZORVANE_AGENT_BIN,
            "start"};
    binary = "/usr/bin/unshare";
  }
  AgentProcess agent(dir.path(), args, env, binary);
  if (!queue.wait_for_consumer(0, 30s) || !agent.wait_for_line("Vistrel tunnel connected", 30s)) {
    std::fprintf(stderr, "%s: the agent never connected to the queue:\n%s\n", run.label.c_str(),
                 agent.stderr_text().c_str());
    return std::nullopt;
  }

  Result r;
  r.run = run;
  r.seconds = seconds;
  std::error_code ec;
  auto config_path = std::filesystem::path("/boot") / ("config-" + kernel_release());
  if (run.boot == Boot::Synthetic)
    r.kernel_config_bytes = std::filesystem::file_size(synthetic, ec);
  if (run.boot == Boot::AsIs) r.kernel_config_bytes = std::filesystem::file_size(config_path, ec);
  if (ec) r.kernel_config_bytes = 0;

  const auto cloud_start = cloud_relay.counts();
  const auto queue_start = queue_relay.counts();
  const auto handshakes_start = cloud.server().tls_handshakes().size();
  const auto queue_handshakes_start = queue.server().tls_handshakes().size();
  const auto requests_start = cloud.server().request_count();
  const auto cpu_start = cpu_ticks(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto cpu_end = cpu_ticks(agent.pid());
  r.cloud = minus(cloud_relay.counts(), cloud_start);
  r.queue = minus(queue_relay.counts(), queue_start);
  const auto handshakes = cloud.server().tls_handshakes();
  for (std::size_t i = handshakes_start; i < handshakes.size(); ++i)
    ++(handshakes[i] ? r.cloud_resumed : r.cloud_full);
  r.queue_handshakes = queue.server().tls_handshakes().size() - queue_handshakes_start;
  const auto requests = cloud.requests();
  for (std::size_t i = requests_start; i < requests.size(); ++i)
    ++r.calls[requests[i].method + " " + requests[i].path()];
  r.authorizations = r.calls["POST " + std::string(FakeCloud::kAuthenticate)];
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  r.cpu_self_s = static_cast<double>(cpu_end.self - cpu_start.self) / tick;
  r.cpu_children_s = static_cast<double>(cpu_end.children - cpu_start.children) / tick;
  r.rss_kib = agent.rss_kib();
  if (!agent.running()) {
    std::fprintf(stderr, "%s: the agent ended during the window:\n%s\n", run.label.c_str(),
                 agent.stderr_text().c_str());
    return std::nullopt;
  }
  if (run.boot != Boot::Empty && r.kernel_config_bytes > 0 &&
      cloud.requests(FakeCloud::kAuthenticate).back().body.find("CONFIG_") == std::string::npos) {
    std::fprintf(stderr, "%s: the authorization carried no kernel configuration\n",
                 run.label.c_str());
    return std::nullopt;
  }
  return r;
}

void print(const std::vector<Result>& results) {
  const int seconds = results.front().seconds;
  const double hour = 3600.0 / seconds;
  std::printf(
      "\nAgent online and idle, %d s per run; figures per hour are the window x %.0f "
      "(extrapolated).\nBytes are TCP payload (TLS records) through the relay; IP and "
      "TCP headers come on top.\n\n",
      seconds, hour);
  std::printf("%-11s %7s | %9s %6s %8s %9s %9s | %6s %8s %8s | %8s %8s %7s\n", "per hour",
              "kcfg KB", "cloud TCP", "full", "resumed", "up MB", "down MB", "queue", "up KB",
              "down KB", "agent s", "uname s", "RSS MB");
  for (const auto& r : results) {
    std::printf(
        "%-11s %7.0f | %9.0f %6.0f %8.0f %9.2f %9.2f | %6.0f %8.1f %8.1f | %8.2f %8.2f %7.1f\n",
        r.run.label.c_str(), r.kernel_config_bytes / 1024.0, r.cloud.connections * hour,
        r.cloud_full * hour, r.cloud_resumed * hour, r.cloud.up * hour / 1e6,
        r.cloud.down * hour / 1e6, r.queue.connections * hour, r.queue.up * hour / 1e3,
        r.queue.down * hour / 1e3, r.cpu_self_s * hour, r.cpu_children_s * hour,
        r.rss_kib / 1024.0);
  }
  std::printf("\nTotal per idle online hour and day (cloud + queue, both directions):\n");
  for (const auto& r : results) {
    const double bytes = static_cast<double>(r.cloud.up + r.cloud.down + r.queue.up + r.queue.down);
    std::printf(
        "  %-11s %8.2f MB/hour  %6.2f GB/day  (%zu authorizations in the window, agent CPU "
        "%.2f%%)\n",
        r.run.label.c_str(), bytes * hour / 1e6, bytes * hour * 24 / 1e9, r.authorizations,
        100.0 * r.cpu_self_s / seconds);
  }
  std::printf("\nCloud calls in the window:\n");
  for (const auto& r : results) {
    std::printf("  %-11s", r.run.label.c_str());
    for (const auto& [call, n] : r.calls) std::printf("  %s x%zu", call.c_str(), n);
    std::printf("\n");
  }
  // One line per run for scripts.
  std::printf("\n");
  for (const auto& r : results) {
    std::printf(
        "run=%s window_s=%d kernel_config_bytes=%ju cloud_connections=%ju full=%zu "
        "resumed=%zu cloud_up=%ju cloud_down=%ju queue_connections=%ju queue_tls=%zu "
        "queue_up=%ju queue_down=%ju authorizations=%zu cpu_s=%.2f children_cpu_s=%.2f "
        "rss_kib=%ld\n",
        r.run.label.c_str(), r.seconds, r.kernel_config_bytes,
        static_cast<std::uintmax_t>(r.cloud.connections), r.cloud_full, r.cloud_resumed,
        static_cast<std::uintmax_t>(r.cloud.up), static_cast<std::uintmax_t>(r.cloud.down),
        static_cast<std::uintmax_t>(r.queue.connections), r.queue_handshakes,
        static_cast<std::uintmax_t>(r.queue.up), static_cast<std::uintmax_t>(r.queue.down),
        r.authorizations, r.cpu_self_s, r.cpu_children_s, r.rss_kib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 120;
  const auto own_config = std::filesystem::path("/boot") / ("config-" + kernel_release());
  std::error_code ec;
  const bool has_own_config = std::filesystem::exists(own_config, ec);
  const bool can_mount = ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0;

  TempDir scratch;
  const auto synthetic = scratch.path() / "kernel-config";
  scratch.write("kernel-config", synthetic_kernel_config(260 * 1024));

  std::vector<Run> runs;
  if (can_mount) {
    runs = {{"before", false, Boot::Empty},
            {"after", true, Boot::Empty},
            {"after+kcfg", true, has_own_config ? Boot::AsIs : Boot::Synthetic}};
  } else {
    // Without a private /boot the first two runs see whatever this machine has.
    std::fprintf(stderr, "not root: /boot is used as it is (%s)\n",
                 has_own_config ? own_config.c_str() : "no kernel configuration");
    runs = {{"before", false, Boot::AsIs}, {"after", true, Boot::AsIs}};
  }

  std::vector<Result> results;
  for (const auto& run : runs) {
    std::fprintf(stderr, "%s: %d s...\n", run.label.c_str(), seconds);
    auto result = measure(run, seconds, synthetic);
    if (!result) return 1;
    results.push_back(*result);
  }
  print(results);
  return 0;
}
