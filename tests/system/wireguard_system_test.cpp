// The agent restarts a real WireGuard interface: the real sudo, wg-quick and sysctl, with
// Debian's user-space wireguard-go (no kernel module needed). The agent and the fake cloud
// live in one network namespace, a peer in a second; a veth pair joins them. Needs root,
// /dev/net/tun, sudo, wg, wg-quick, wireguard-go and curl; skipped without them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/netns.h"
#include "support/raw_http.h"
#include "support/test_ca.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::eventually;
using test::FakeCloud;
using test::FakeQueue;
using test::ScopedNetns;
using test::sh;
using test::sh_out;
using test::TempDir;
using test::TestReply;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Names made by this test end in the pid of the process that made them.
constexpr const char* kPrefix = "zvnwg";

// Two namespaces joined by a veth pair (agent side 192.168.213.1, peer side .2). Whatever
// still runs inside them (wireguard-go daemons) is ended by pid before they are deleted,
// also after a failed assertion.
class Namespaces {
 public:
  explicit Namespaces(const std::string& tag)
      : agent_(std::string(kPrefix) + "-a-" + tag), peer_(std::string(kPrefix) + "-p-" + tag) {
    const std::string va = "zwa" + tag, vp = "zwp" + tag;
    ok_ = sh("ip netns add " + agent_) == 0 && sh("ip netns add " + peer_) == 0 &&
          sh("ip link add " + va + " type veth peer name " + vp) == 0 &&
          sh("ip link set " + va + " netns " + agent_) == 0 &&
          sh("ip link set " + vp + " netns " + peer_) == 0 &&
          sh("ip -n " + agent_ + " addr add 192.168.213.1/24 dev " + va) == 0 &&
          sh("ip -n " + peer_ + " addr add 192.168.213.2/24 dev " + vp) == 0 &&
          sh("ip -n " + agent_ + " link set " + va + " up") == 0 &&
          sh("ip -n " + peer_ + " link set " + vp + " up") == 0 &&
          sh("ip -n " + agent_ + " link set lo up") == 0 &&
          sh("ip -n " + peer_ + " link set lo up") == 0;
  }
  ~Namespaces() {
    for (const auto& ns : {agent_, peer_}) test::remove_netns(ns);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool ok() const { return ok_; }
  const std::string& agent() const { return agent_; }
  const std::string& peer() const { return peer_; }

  // Namespaces left by a run of this test that was killed before it could clean up.
  static void remove_stale() { test::remove_stale_netns(std::string(kPrefix) + "-[ap]-([0-9]+)"); }

 private:
  std::string agent_, peer_;
  bool ok_ = false;
};

struct KeyPair {
  std::string priv, pub;
};

KeyPair make_keys() {
  KeyPair k;
  k.priv = trim(sh_out("wg genkey"));
  k.pub = trim(sh_out("echo '" + k.priv + "' | wg pubkey"));
  return k;
}

std::string interface_section(const std::string& key, const std::string& address) {
  return "[Interface]\nPrivateKey = " + key + "\nAddress = " + address + "\nListenPort = 51820\n\n";
}

std::string peer_section(const std::string& pub, const std::string& allowed,
                         const std::string& endpoint) {
  return "[Peer]\nPublicKey = " + pub + "\nAllowedIPs = " + allowed + "\nEndpoint = " + endpoint +
         "\nPersistentKeepalive = 1\n";
}

// A time zone in which the agent is outside its quiet minutes (05:00 to 05:02 local).
std::string zone_outside_quiet_window() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  bool near = (utc.tm_hour == 4 && utc.tm_min >= 55) || (utc.tm_hour == 5 && utc.tm_min <= 10);
  return near ? "UTC-12" : "UTC0";
}

class WireguardSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/dev/net/tun") ||
        sh("command -v sudo && command -v wg && command -v wg-quick && command -v "
           "wireguard-go && command -v curl") != 0) {
      GTEST_SKIP() << "needs root, /dev/net/tun, sudo, wg, wg-quick, wireguard-go and curl";
    }
    // Every run's interface is "zorvane0" and wg-quick's sockets share /var/run/wireguard:
    // runs in other processes wait for this one.
    lock_fd_ = ::open("/run/lock/zorvane-wireguard-system-test.lock", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    Namespaces::remove_stale();
    tag_ = std::to_string(::getpid());
    ns_ = std::make_unique<Namespaces>(tag_);
    ASSERT_TRUE(ns_->ok()) << "could not make the namespaces";
    in_agent_ns_ = std::make_unique<ScopedNetns>(ns_->agent());
    ASSERT_TRUE(in_agent_ns_->entered());
    // Made after the move: their threads and sockets live in the agent's namespace.
    cloud_ = std::make_unique<FakeCloud>();
    queue_ = std::make_unique<FakeQueue>();
  }

  void TearDown() override {
    agent_.reset();
    queue_.reset();
    cloud_.reset();
    in_agent_ns_.reset();
    if (ns_ && !peer_conf_.empty()) {
      sh("ip netns exec " + ns_->peer() + " wg-quick down " + peer_conf_.string());
    }
    ns_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  void serve(const std::string& config) {
    cloud_->set_reply(
        "GET", FakeCloud::kCloudLinkConfig,
        TestReply::json(R"({"wireguardConfigFile":")" + base64::encode(config) + R"("})"));
  }

  void start_agent() {
    http_port_ = test::free_tcp_port();
    dir_.write("agent/config/default.yml",
               "agent_id: agent-1\nagent_secret: wg-secret\nhttp_port: " +
                   std::to_string(http_port_) + "\n");
    fs::create_directories(wireguard_dir());
    fs::create_directories(dir_.path() / "agent/programs");
    const char* path = std::getenv("PATH");
    agent_ = std::make_unique<AgentProcess>(
        dir_.path() / "agent", std::vector<std::string>{"start"},
        std::map<std::string, std::string>{
            {"ZORVANE_API_URL", cloud_->base_url()},
            {"ZORVANE_QUEUE_CONSUMER_URL", queue_->consumer_base_url()},
            {"ZORVANE_QUEUE_PRODUCER_URL", queue_->producer_base_url()},
            {"ZORVANE_WIREGUARD_DIR", wireguard_dir().string()},
            {"ZORVANE_PROGRAMS_DIR", (dir_.path() / "agent/programs").string()},
            {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()},
            {"PATH", std::string("/usr/sbin:/sbin:") + (path ? path : "/usr/bin:/bin")},
            {"TZ", zone_outside_quiet_window()}});
  }

  // Asks the agent for the latest configuration, as the cloud does.
  void ask_for_config() {
    queue_->publish(FakeCloud::kDefaultChannel, R"({"type":"wireguard:let-latest-config"})");
  }

  // An HTTP GET from the peer's namespace; the body, or "" when it failed.
  std::string get_from_peer(const std::string& url) {
    return sh_out("ip netns exec " + ns_->peer() + " curl -sf --max-time 3 " + url);
  }

  // "10.99.0.2/32" style addresses of zorvane0 in the agent's namespace (this thread's).
  std::string agent_addresses() { return sh_out("ip -4 -o addr show dev zorvane0"); }

  fs::path wireguard_dir() const { return dir_.path() / "agent/wireguard"; }

  int lock_fd_ = -1;
  std::string tag_;
  TempDir dir_;
  std::unique_ptr<Namespaces> ns_;
  std::unique_ptr<ScopedNetns> in_agent_ns_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakeQueue> queue_;
  std::unique_ptr<AgentProcess> agent_;
  std::uint16_t http_port_ = 0;
  fs::path peer_conf_;
};

TEST_F(WireguardSystemTest, CloudFileBringsUpATunnelThatCarriesTrafficAndIsReplacedWhole) {
  const KeyPair agent_keys = make_keys(), peer_keys = make_keys();
  ASSERT_EQ(agent_keys.pub.size(), 44u) << "wg genkey / wg pubkey";
  // The peer: another interface name (wg-quick's sockets share one folder), the whole
  // 10.99.0.0/24 routed to the agent so that both of the agent's addresses answer.
  peer_conf_ = dir_.path() / ("zwpeer" + tag_ + ".conf");
  dir_.write(peer_conf_.filename(),
             interface_section(peer_keys.priv, "10.99.0.1/32") +
                 peer_section(agent_keys.pub, "10.99.0.0/24", "192.168.213.1:51820"));
  ::chmod(peer_conf_.c_str(), 0600);
  ASSERT_EQ(sh("ip netns exec " + ns_->peer() + " wg-quick up " + peer_conf_.string()), 0);

  const std::string peer = peer_section(peer_keys.pub, "10.99.0.0/24", "192.168.213.2:51820");
  const std::string first = interface_section(agent_keys.priv, "10.99.0.2/32") + peer;
  serve(first);
  start_agent();
  auto& agent = *agent_;

  // The first return to online mode restarts the interface from the cloud's file.
  ASSERT_TRUE(agent.wait_for_line("INFO: Wireguard interface restarted successfully", 60s))
      << agent.stderr_text();
  EXPECT_TRUE(agent.wait_for_line("Could not find interface zorvane0 to bring down.", 1s));
  EXPECT_TRUE(cloud_->wait_for(FakeCloud::kRelaysNotify, 1, 10s));
  EXPECT_THAT(agent_addresses(), ::testing::HasSubstr("inet 10.99.0.2/32"));
  struct stat st {};
  ASSERT_EQ(::stat((wireguard_dir() / "zorvane0.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // From the peer, through the tunnel, to the agent's own local page.
  const std::string state_url = ":" + std::to_string(http_port_) + "/state";
  std::string body;
  EXPECT_TRUE(eventually(
      [&] { return !(body = get_from_peer("http://10.99.0.2" + state_url)).empty(); }, 30s, 200ms));
  EXPECT_EQ(body, R"({"state":"online"})");

  // A changed file: the running interface is brought down (no error) and up again with the
  // new address only; the report sent before it holds the tunnel's route.
  serve(interface_section(agent_keys.priv, "10.99.0.3/32") + peer);
  ask_for_config();
  ASSERT_TRUE(eventually(
      [&] { return agent.count_lines("INFO: Wireguard interface restarted successfully") == 2; },
      60s))
      << agent.stderr_text();
  EXPECT_EQ(agent.count_lines("Could not find interface zorvane0 to bring down."), 1u);
  EXPECT_EQ(agent.count_lines("ZVN-E10012"), 0u) << agent.stderr_text();
  std::string addresses = agent_addresses();
  EXPECT_THAT(addresses, ::testing::HasSubstr("inet 10.99.0.3/32"));
  EXPECT_THAT(addresses, ::testing::Not(::testing::HasSubstr("10.99.0.2")));
  auto reports = cloud_->requests(FakeCloud::kLocalState);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0].body, ::testing::Not(::testing::HasSubstr("zorvane0")));
  EXPECT_THAT(
      reports[1].body,
      ::testing::HasSubstr(R"({"destination":"10.99.0.0/24","gateway":null,"device":"zorvane0"})"));
  EXPECT_TRUE(eventually(
      [&] { return get_from_peer("http://10.99.0.3" + state_url) == R"({"state":"online"})"; }, 30s,
      200ms));
  EXPECT_TRUE(cloud_->wait_for(FakeCloud::kRelaysNotify, 2, 10s));

  // A broken file: wg-quick refuses it; the error says why on its first line, every record
  // is one line, and nothing of the interface is left behind.
  serve(interface_section("short", "10.99.0.4/32") + peer);
  ask_for_config();
  ASSERT_TRUE(agent.wait_for_line("ERROR: Could not restart the local Wireguard interface", 60s))
      << agent.stderr_text();
  EXPECT_TRUE(agent.wait_for_line(
      "ERROR: ZVN-E10013 - Could not bring up the Wireguard interface.. Key is not the "
      "correct length or format",
      1s))
      << agent.stderr_text();
  static const std::regex record(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Zorvane Agent\] [A-Z]+: .*)");
  for (const auto& line : agent.stderr_lines()) {
    EXPECT_TRUE(std::regex_match(line, record)) << "not a record of its own: " << line;
  }
  EXPECT_NE(sh("ip link show zorvane0"), 0) << agent_addresses();
  EXPECT_EQ(cloud_->count(FakeCloud::kRelaysNotify), 2u);
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace zorvane
