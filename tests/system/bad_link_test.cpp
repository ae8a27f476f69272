// The whole agent behind a slow, lossy or broken link to its cloud. The agent runs in one
// network namespace, the cloud's servers in another; a tap in each joins them through a
// user-space hub and a wire filter that delays every frame both ways, and nftables drops a
// share of the packets each side receives (and all of them while the link is cut). The
// agent and the servers keep speaking to 127.0.0.1: NAT rules on both sides carry the
// servers' ports over the link, so certificates and the URLs the cloud hands out stay as
// they are. Needs root, vde_switch, wirefilter, nft and the container engine; skipped
// without them. The short forms run in the test command; ZORVANE_BADLINK_SECONDS sets the
// time under load (150 s by default) for the long forms.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/file_util.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/netns.h"
#include "support/program_checks.h"
#include "support/raw_http.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AgentProcess;
using test::ChannelLines;
using test::eventually;
using test::FakeChannels;
using test::FakeCloud;
using test::FakeQueue;
using test::ScopedNetns;
using test::sh;
using test::sh_out;
using test::TempDir;
using test::TestReply;

// What the link does to every packet. Delay and jitter apply to each direction; loss to the
// packets each side receives.
struct Shape {
  const char* name;
  int delay_ms = 0;
  int jitter_ms = 0;
  int loss_permille = 0;
  // The link is cut for `cut_for` at `cut_at` into every `cut_every`.
  std::chrono::seconds cut_every{0}, cut_at{0}, cut_for{0};
};

// Test names and failure messages show a profile by its name.
void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.name;
}

// Names made by this test end in the pid of the process that made them.
constexpr const char* kPrefix = "zbl";
constexpr const char* kAgentAddress = "10.231.7.1";
constexpr const char* kCloudAddress = "10.231.7.2";

// Two namespaces joined through the shaped link. The switch, the filter and whatever else
// still runs inside them are ended by pid before they are deleted, also after a failed
// assertion.
class ShapedLink {
 public:
  ShapedLink(const Shape& shape, const fs::path& sockets)
      : shape_(shape),
        tag_(std::to_string(::getpid())),
        agent_(fmt::format("{}-a-{}", kPrefix, tag_)),
        cloud_(fmt::format("{}-c-{}", kPrefix, tag_)),
        agent_tap_(fmt::format("{}{}a", kPrefix, tag_)),
        cloud_tap_(fmt::format("{}{}c", kPrefix, tag_)) {
    const std::string hub = (sockets / "hub").string();
    ok_ = sh("ip netns add " + agent_) == 0 && sh("ip netns add " + cloud_) == 0 &&
          setup_side(agent_, agent_tap_, kAgentAddress) &&
          setup_side(cloud_, cloud_tap_, kCloudAddress) &&
          sh(fmt::format("ip netns exec {} vde_switch --daemon --hub --tap {} --sock {} "
                         "</dev/null >{}/hub.log 2>&1",
                         agent_, agent_tap_, hub, sockets.string())) == 0 &&
          eventually([&] { return fs::exists(fs::path(hub) / "ctl"); }, 10s, 50ms);
    if (!ok_) return;
    // wirefilter reads its standard input: an endless empty one keeps it running (a
    // pipe through dpipe would damage frames).
    const std::string delay =
        shape.delay_ms > 0 ? fmt::format(" -d {}+{}", shape.delay_ms, shape.jitter_ms) : "";
    ok_ = sh(fmt::format("ip netns exec {} setsid -f sh -c 'sleep infinity | wirefilter -v "
                         "{}:tap://{}{}' </dev/null >{}/filter.log 2>&1",
                         cloud_, hub, cloud_tap_, delay, sockets.string())) == 0 &&
          set_cut(false);
  }
  ~ShapedLink() {
    for (const auto& ns : {agent_, cloud_}) test::remove_netns(ns);
  }
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  bool ok() const { return ok_; }
  const std::string& agent_ns() const { return agent_; }
  const std::string& cloud_ns() const { return cloud_; }

  // The agent's connections to 127.0.0.1:`ports` go over the link to the servers that
  // listen on the cloud side's 127.0.0.1.
  bool forward(const std::vector<std::uint16_t>& ports) {
    std::string set;
    for (auto p : ports) set += (set.empty() ? "" : ", ") + std::to_string(p);
    return nft(agent_, fmt::format("table ip {0}nat {{\n"
                                   "  chain out {{ type nat hook output priority -100; "
                                   "ip daddr 127.0.0.1 tcp dport {{ {1} }} dnat to {2}; }}\n"
                                   "  chain post {{ type nat hook postrouting priority 100; "
                                   "oifname \"{3}\" masquerade; }}\n}}\n",
                                   kPrefix, set, kCloudAddress, agent_tap_)) &&
           nft(cloud_,
               fmt::format("table ip {0}nat {{\n"
                           "  chain pre {{ type nat hook prerouting priority -100; "
                           "iifname \"{1}\" tcp dport {{ {2} }} dnat to 127.0.0.1; }}\n}}\n",
                           kPrefix, cloud_tap_, set));
  }

  // Cut: every packet either side receives from the link is dropped; else the shape's share.
  bool set_cut(bool cut) {
    const std::string rule =
        cut ? "drop"
            : (shape_.loss_permille > 0
                   ? fmt::format("numgen random mod 1000 < {} counter drop", shape_.loss_permille)
                   : "");
    bool ok = true;
    for (const auto& [ns, tap] : {std::pair{agent_, agent_tap_}, std::pair{cloud_, cloud_tap_}}) {
      std::string script = fmt::format(
          "table inet {0} {{\n"
          "  chain link {{ }}\n"
          "  chain in {{ type filter hook input priority 0; iifname \"{1}\" jump link; }}\n"
          "}}\n"
          "flush chain inet {0} link\n",
          kPrefix, tap);
      if (!rule.empty()) script += fmt::format("add rule inet {} link {}\n", kPrefix, rule);
      ok = nft(ns, script) && ok;
    }
    return ok;
  }

  // Packets the loss rules dropped on both sides since the last cut (a cut resets them).
  long long dropped() const {
    long long n = 0;
    for (const auto& ns : {agent_, cloud_}) {
      static const std::regex packets("counter packets ([0-9]+)");
      const std::string rules =
          sh_out(fmt::format("ip netns exec {} nft list chain inet {} link", ns, kPrefix));
      std::smatch m;
      if (std::regex_search(rules, m, packets)) n += std::stoll(m[1]);
    }
    return n;
  }

  // Bytes the agent's side sent into the link and received from it.
  std::pair<long long, long long> agent_bytes() const {
    auto read = [&](const char* what) {
      return std::atoll(sh_out(fmt::format("ip netns exec {} cat /sys/class/net/{}/statistics/{}",
                                           agent_, agent_tap_, what))
                            .c_str());
    };
    return {read("tx_bytes"), read("rx_bytes")};
  }

  // Namespaces left by a run of this test that was killed before it could clean up.
  static void remove_stale() { test::remove_stale_netns(std::string(kPrefix) + "-[ac]-([0-9]+)"); }

 private:
  static bool setup_side(const std::string& ns, const std::string& tap,
                         const std::string& address) {
    // The NAT rules send packets from and to 127.0.0.1 over the tap.
    return sh(fmt::format("ip -n {} tuntap add {} mode tap", ns, tap)) == 0 &&
           sh(fmt::format("ip -n {} addr add {}/24 dev {}", ns, address, tap)) == 0 &&
           sh(fmt::format("ip -n {} link set lo up", ns)) == 0 &&
           sh(fmt::format("ip -n {} link set {} up", ns, tap)) == 0 &&
           sh(fmt::format("ip netns exec {} sysctl -qw net.ipv4.conf.all.route_localnet=1", ns)) ==
               0;
  }

  static bool nft(const std::string& ns, const std::string& script) {
    const std::string file = fmt::format("/tmp/{}-{}-{}.nft", kPrefix, ::getpid(), ns);
    {
      std::ofstream out(file);
      out << script;
    }
    const bool ok = sh(fmt::format("ip netns exec {} nft -f {}", ns, file)) == 0;
    fs::remove(file);
    return ok;
  }

  Shape shape_;
  std::string tag_, agent_, cloud_, agent_tap_, cloud_tap_;
  bool ok_ = false;
};

// The shortest of three TCP handshakes from the calling thread's namespace to 127.0.0.1:`port`
// (a handshake takes one round trip; loss only makes one longer).
std::chrono::milliseconds handshake_time(std::uint16_t port) {
  auto best = std::chrono::milliseconds::max();
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = Clock::now();
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::close(fd);
    if (connected) best = std::min(best, took);
  }
  return best;
}

bool tools_present() {
  return ::geteuid() == 0 && fs::exists("/dev/net/tun") &&
         sh("{ command -v vde_switch && command -v wirefilter && command -v nft && command -v ip; "
            "}") == 0;
}

constexpr const char* kTunnelTopic = "vistrel-requests-agent-1";

std::string tunnel_request(const std::string& id, const std::string& service_url) {
  return json::serialize(json::object{{"type", "request"},
                                      {"request_id", id},
                                      {"guid", id},
                                      {"forward_url", service_url},
                                      {"method", "GET"},
                                      {"path", "/" + id},
                                      {"headers", json::object()}});
}

// The status of each tunnel reply published so far, by request id.
std::map<std::string, int> tunnel_statuses(const FakeQueue& queue) {
  std::map<std::string, int> out;
  for (const auto& p : queue.published()) {
    boost::system::error_code ec;
    auto frame = json::parse(p.frame, ec);
    if (ec || !frame.is_object() || !frame.as_object().contains("context")) continue;
    const auto& f = frame.as_object();
    auto payload = base64::decode(std::string(f.at("payload").as_string()));
    auto reply = json::parse(payload ? *payload : std::string("{}"), ec);
    const bool has_status = !ec && reply.is_object() && reply.as_object().contains("status");
    out[std::string(f.at("context").as_string())] =
        has_status ? reply.as_object().at("status").to_number<int>() : -1;
  }
  return out;
}

// The runs of a container whose every start prints "line R.0", R counting its starts.
std::size_t runs_of(const std::string& container) {
  std::set<std::string> runs;
  for (const auto& line : test::printed_lines(container)) runs.insert(line);
  return runs.size();
}

std::size_t consumers_of(const FakeQueue& queue, const std::string& topic) {
  std::size_t n = 0;
  for (const auto& c : queue.consumers()) n += c.topic == topic;
  return n;
}

class BadLink : public ::testing::TestWithParam<Shape> {};

// While a program prints 50 lines/s, a start or stop command for a second program arrives
// every 10 s (each once the one before was acknowledged) and a tunnel request every 10 s:
// every acknowledged command was carried out, once; every printed line reaches the channel,
// twice only within the replay window; every tunnel request gets a reply with a status; the
// agent ends online. What the link cost (reconnections, failed authorizations, bytes) is
// recorded beside the result.
TEST_P(BadLink, NothingAcknowledgedIsLostAndTheAgentEndsOnline) {
  const Shape& shape = GetParam();
  if (!tools_present()) GTEST_SKIP() << "needs root, /dev/net/tun, vde_switch, wirefilter, nft";
  if (!test::engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  const char* seconds_env = std::getenv("ZORVANE_BADLINK_SECONDS");
  const auto load_for = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 150);

  ShapedLink::remove_stale();
  TempDir dir;
  ShapedLink link(shape, dir.path());
  ASSERT_TRUE(link.ok()) << "could not build the link\n"
                         << read_file(dir.path() / "hub.log").value_or("")
                         << read_file(dir.path() / "filter.log").value_or("");

  test::LoggingContainer program(fmt::format("zvn-badlink-{}-{}", shape.name, ::getpid()), 20000);
  ASSERT_TRUE(program.ok());
  // The commands' program: counts its starts, ends at once on SIGTERM.
  const std::string target = fmt::format("zvn-badlink-cmd-{}-{}", shape.name, ::getpid());
  struct RemoveContainer {
    std::string name;
    ~RemoveContainer() {
      test::engine_request(http::verb::delete_, "/containers/" + name + "?force=true");
    }
  } remove_target{target};
  {
    json::object body{
        {"Image", "zorvane-test/busybox:latest"},
        {"Cmd", json::array{"sh", "-c",
                            "r=$(( $(cat /tmp/run 2>/dev/null || echo 0) + 1 )); echo $r > "
                            "/tmp/run; echo \"line $r.0\"; trap 'exit 0' TERM; "
                            "while true; do sleep 1 & wait; done"}},
        {"StopTimeout", 2},
        {"HostConfig", json::object{{"NetworkMode", "none"}}}};
    auto created = test::engine_request(http::verb::post, "/containers/create?name=" + target,
                                        json::serialize(body));
    auto started = test::engine_request(http::verb::post, "/containers/" + target + "/start");
    ASSERT_TRUE(created && created->status == 201 && started && started->status == 204);
  }

  // The cloud's servers, made inside its namespace (their threads stay there).
  std::unique_ptr<FakeCloud> cloud;
  std::unique_ptr<FakeQueue> queue;
  std::unique_ptr<FakeChannels> channels;
  {
    ScopedNetns in_cloud(link.cloud_ns());
    ASSERT_TRUE(in_cloud.entered());
    cloud = std::make_unique<FakeCloud>();
    // A command given to a connection that the link loses comes again on the next one.
    queue = std::make_unique<FakeQueue>(FakeQueue::Options{.redeliver = true});
    channels = std::make_unique<FakeChannels>();
  }
  ASSERT_TRUE(
      link.forward({cloud->server().port(), queue->server().port(), channels->server().port()}));
  queue->set_token(kTunnelTopic, "tunnel-consumer-token");
  queue->set_token("vistrel-upstream", "tunnel-producer-token");
  // The link is shaped as asked: a handshake to the cloud takes the round trip, give or take
  // the jitter (and the shaper's own timer, which fires a little early: 39 ms seen for 40).
  std::chrono::milliseconds handshake{};
  {
    ScopedNetns in_agent(link.agent_ns());
    handshake = handshake_time(cloud->server().port());
  }
  ASSERT_NE(handshake, std::chrono::milliseconds::max()) << "the link does not carry TCP";
  EXPECT_GE(handshake.count(), 2 * (shape.delay_ms - shape.jitter_ms) * 9 / 10);
  const std::string channel = "program-log-channel-" + program.name();
  test::serve_one_program(*cloud, *channels, program.name());

  // The agent, and the local service its tunnel forwards to, in the agent's namespace.
  std::unique_ptr<test::TestServer> service;
  std::unique_ptr<AgentProcess> agent;
  std::uint16_t http_port = 0;
  {
    ScopedNetns in_agent(link.agent_ns());
    ASSERT_TRUE(in_agent.entered());
    service = std::make_unique<test::TestServer>();
    service->on_http([](const test::TestRequest& r) { return TestReply::text("ok " + r.target); });
    http_port = test::write_agent_config(dir);
    agent = std::make_unique<AgentProcess>(
        dir.path(), std::vector<std::string>{"start"},
        std::map<std::string, std::string>{
            {"ZORVANE_API_URL", cloud->base_url()},
            {"ZORVANE_QUEUE_CONSUMER_URL", queue->consumer_base_url()},
            {"ZORVANE_QUEUE_PRODUCER_URL", queue->producer_base_url()},
            {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
            {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}});
  }
  auto mode = [&] {
    ScopedNetns in_agent(link.agent_ns());
    return test::agent_mode(http_port);
  };
  ChannelLines received(*channels, channel);
  ASSERT_TRUE(queue->wait_for_consumer(0, 90s)) << agent->stderr_text();
  ASSERT_TRUE(eventually(
      [&] {
        received.refresh();
        return received.count() > 0;
      },
      90s, 100ms))
      << agent->stderr_text();

  std::string failures;
  const char* kinds[] = {"request:stop-program", "request:start-program"};
  int commands = 0, acknowledged = 0, starts_acknowledged = 0;
  std::optional<std::string> pending;
  std::size_t acks_seen = 0;
  auto next_command = Clock::now();
  // Publishes the next command when it is due and the one before was acknowledged; checks
  // each acknowledged one against the engine.
  auto check_command = [&](bool publish) {
    if (pending) {
      auto acks = queue->acks();
      bool acked = false;
      for (; acks_seen < acks.size(); ++acks_seen) acked |= acks[acks_seen].message_id == *pending;
      if (!acked) return;
      ++acknowledged;
      // The handler waits for the engine before the acknowledgement goes out.
      const bool started = commands % 2 == 0;
      starts_acknowledged += started;
      if (test::container_running(target) != started) {
        failures += fmt::format("command {} ({}) acknowledged but not carried out\n", commands,
                                kinds[(commands - 1) % 2]);
      }
      pending.reset();
    }
    if (!publish || Clock::now() < next_command) return;
    pending = queue->publish(FakeCloud::kDefaultChannel,
                             test::program_command(kinds[commands % 2], target));
    ++commands;
    next_command = Clock::now() + 10s;
  };
  int tunnel_requests = 0;
  auto next_tunnel = Clock::now() + 5s;

  const auto bytes_before = link.agent_bytes();
  const auto load_start = Clock::now();
  bool cut = false;
  int cuts = 0;
  while (Clock::now() < load_start + load_for) {
    check_command(true);
    if (Clock::now() >= next_tunnel) {
      queue->publish(kTunnelTopic,
                     tunnel_request(fmt::format("t{}", tunnel_requests++), service->base_url()));
      next_tunnel += 10s;
    }
    if (shape.cut_every.count() > 0) {
      const auto into = (Clock::now() - load_start) % shape.cut_every;
      const bool want = into >= shape.cut_at && into < shape.cut_at + shape.cut_for;
      if (want != cut) {
        ASSERT_TRUE(link.set_cut(want));
        cut = want;
        cuts += want;
      }
    }
    received.refresh();
    std::this_thread::sleep_for(100ms);
  }
  if (cut) {
    ASSERT_TRUE(link.set_cut(false));
  }
  // The engine is shared: a restart of it elsewhere ends both programs, and the checks below
  // would blame the agent.
  EXPECT_EQ(test::container_running(program.name()), true)
      << "the logging program ended during the run: was the container engine restarted?";
  const long long dropped = link.dropped();
  if (shape.loss_permille > 0) {
    EXPECT_GT(dropped, 0);
  }
  const auto loaded = Clock::now() - load_start;
  const auto bytes_after = link.agent_bytes();

  // Once the load stops: the last command is acknowledged and carried out, every printed
  // line arrives, every tunnel request has its reply, and the agent is online.
  EXPECT_TRUE(eventually(
      [&] {
        check_command(false);
        return !pending;
      },
      120s, 100ms))
      << "command " << commands << " never acknowledged\n"
      << agent->stderr_text();
  const auto printed = test::expect_printed_lines_arrive(received, program.name(), 180s);
  std::map<std::string, int> statuses;
  EXPECT_TRUE(eventually(
      [&] {
        statuses = tunnel_statuses(*queue);
        return statuses.size() >= static_cast<std::size_t>(tunnel_requests);
      },
      120s, 200ms))
      << statuses.size() << " of " << tunnel_requests << " tunnel requests answered";
  int tunnel_answered = 0;
  for (int i = 0; i < tunnel_requests; ++i) {
    auto it = statuses.find(fmt::format("t{}", i));
    if (it == statuses.end()) continue;
    EXPECT_GE(it->second, 100) << "tunnel request t" << i << " got no status";
    tunnel_answered += it->second >= 200 && it->second < 300;
  }
  EXPECT_TRUE(eventually([&] { return mode() == "online"; }, 60s, 500ms))
      << "ends " << mode() << "\n"
      << agent->stderr_text();
  EXPECT_EQ(failures, "");
  // Each start acknowledged began one run of the target beside its first; none ran twice.
  EXPECT_EQ(runs_of(target), 1u + starts_acknowledged);
  EXPECT_GT(acknowledged, 3);
  if (shape.cut_every.count() > 0 && load_for > shape.cut_at) {
    EXPECT_GT(cuts, 0);
  }
  EXPECT_TRUE(agent->running());

  const double hours = std::chrono::duration<double>(loaded).count() / 3600.0;
  const auto per_hour = [&](long long bytes) { return static_cast<long long>(bytes / hours); };
  const std::map<std::string, std::string> figures = {
      {"seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(loaded).count())},
      {"cuts", std::to_string(cuts)},
      {"handshake_ms", std::to_string(handshake.count())},
      {"packets_dropped", std::to_string(dropped)},
      {"reconnections_queue", std::to_string(consumers_of(*queue, FakeCloud::kDefaultChannel) - 1)},
      {"reconnections_tunnel_consumer",
       std::to_string(static_cast<long>(consumers_of(*queue, kTunnelTopic)) - 1)},
      {"reconnections_tunnel_producer",
       std::to_string(static_cast<long>(queue->producers().size()) - 1)},
      {"reconnections_channel",
       std::to_string(static_cast<long>(channels->connections(channel)) - 1)},
      {"authorizations_received", std::to_string(cloud->count(FakeCloud::kAuthenticate))},
      {"failed_authorizations",
       std::to_string(agent->count_lines("Cannot connect to API to open command and control") +
                      agent->count_lines("Transitioning from online mode to autonomous mode."))},
      {"lost_pings_limit", std::to_string(agent->count_lines("Maximum pings of"))},
      // Logged at Debug only (LOG_FILTER_LEVEL=debug): 0 otherwise.
      {"reposition_flags",
       std::to_string(agent->count_lines("Instructed to re-position the logs"))},
      {"commands", fmt::format("{}/{}", acknowledged, commands)},
      {"lines", fmt::format("{}/{}/{}", printed.size(), received.count(), received.duplicates())},
      {"tunnel", fmt::format("{}/{}/{}", tunnel_requests, statuses.size(), tunnel_answered)},
      {"bytes_sent_per_hour", std::to_string(per_hour(bytes_after.first - bytes_before.first))},
      {"bytes_received_per_hour",
       std::to_string(per_hour(bytes_after.second - bytes_before.second))},
  };
  std::string line = fmt::format("[badlink] {}:", shape.name);
  for (const auto& [key, value] : figures) {
    RecordProperty(key, value);
    line += fmt::format(" {}={}", key, value);
  }
  std::printf("%s\n", line.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BadLink,
    ::testing::Values(
        Shape{.name = "clean"},
        Shape{.name = "satellite", .delay_ms = 600, .jitter_ms = 50, .loss_permille = 20},
        Shape{.name = "cellular",
              .delay_ms = 150,
              .jitter_ms = 100,
              .loss_permille = 10,
              .cut_every = 120s,
              .cut_at = 40s,
              .cut_for = 20s},
        Shape{.name = "lossy", .delay_ms = 20, .loss_permille = 100}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
