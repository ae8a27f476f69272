// The whole agent under faults that devices meet in the field: power cut mid-write (kill -9),
// a full disk, sockets cut mid-frame.
// Needs the container engine of scripts/docker-test-env.sh; skipped without it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/file_util.h"
#include "net/http_client.h"
#include "programs/zip_fixture.h"
#include "support/agent_process.h"
#include "support/engine_request.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/program_checks.h"
#include "support/raw_http.h"
#include "support/runtime.h"
#include "support/small_file_system.h"
#include "support/test_ca.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::agent_mode;
using test::AgentProcess;
using test::ChannelLines;
using test::container_running;
using test::engine_answers;
using test::engine_request;
using test::eventually;
using test::expect_printed_lines_arrive;
using test::FakeChannels;
using test::FakeCloud;
using test::FakeQueue;
using test::LoggingContainer;
using test::program_command;
using test::serve_one_program;
using test::TempDir;
using test::TestReply;
using test::write_agent_config;

// What each case's agent is started with: the fake cloud and queue, a programs folder of its
// own and the test CA.
std::map<std::string, std::string> agent_env(const FakeCloud& cloud, const FakeQueue& queue,
                                             const TempDir& dir) {
  return {{"ZORVANE_API_URL", cloud.base_url()},
          {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
          {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
          {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}};
}

// Stand-ins for the privileged tools: the interface restart succeeds without touching the
// machine, so the agent goes on to write the WireGuard file.
void write_tool_stubs(const TempDir& dir) {
  dir.write("stubs/sudo", "#!/bin/sh\nexec \"$@\"\n");
  dir.write("stubs/wg-quick", "#!/bin/sh\nexit 0\n");
  dir.write("stubs/wg", "#!/bin/sh\nexit 1\n");
  dir.write("stubs/sysctl", "#!/bin/sh\nexit 0\n");
  for (const auto& f : fs::directory_iterator(dir.path() / "stubs")) {
    fs::permissions(f.path(), fs::perms::owner_all, fs::perm_options::add);
  }
}

// The n-th WireGuard file the cloud serves: large enough that a write takes a while, and
// closed by a line naming n so that a torn file cannot pass for a whole one.
std::string wireguard_file(int n) {
  std::string s = fmt::format("[Interface]\nPrivateKey = key-{}\nAddress = 10.9.{}.{}/24\n", n,
                              n / 250, n % 250 + 1);
  for (int i = 0; i < 2000; ++i) s += fmt::format("# padding line {} of file {}\n", i, n);
  return s + fmt::format("# end of file {}\n", n);
}

std::string deploy_message(int n, const std::string& bundle_url) {
  return fmt::format(
      R"({{"type":"deploy:advise","data":{{"deviceName":"device-{}","buildId":"b-{}",)"
      R"("registry":{{"host":"127.0.0.1:5055","username":"u","password":"p"}},)"
      R"("program":{{"id":"kill-target-{}","name":"K","bundleUrl":"{}",)"
      R"("imageName":"zorvane-test/busybox:latest"}},)"
      R"("accessibility":{{"isVisibleOnDeviceAppScreen":false}}}}}})",
      n, n, n, bundle_url);
}

// What one kill left behind, checked file by file; empty when every file is whole.
struct FileCheck {
  std::string failures;
  std::string device_name;    // from the configuration
  std::string wireguard;      // first line naming the key, "" without a file
  std::size_t positions = 0;  // position files read
  std::size_t leftovers = 0;  // temporary files of writes the kill cut short
};

FileCheck check_files(const fs::path& root) {
  FileCheck out;
  auto text = read_file(root / "config/default.yml");
  try {
    YAML::Node node = YAML::Load(text.value_or(""));
    if (!node.IsMap() || node["agent_id"].as<std::string>("") != "agent-1" ||
        node["agent_secret"].as<std::string>("") != "system-secret-value") {
      out.failures += "configuration lost its keys:\n" + text.value_or("(none)") + "\n";
    }
    if (node["device_name"]) out.device_name = node["device_name"].as<std::string>();
  } catch (const std::exception& e) {
    out.failures += fmt::format("configuration does not parse: {}\n", e.what());
  }

  const fs::path wg = root / "wireguard/zorvane0.conf";
  if (fs::exists(wg)) {
    auto content = read_file(wg).value_or("");
    int n = -1;
    if (std::sscanf(content.c_str(), "[Interface]\nPrivateKey = key-%d", &n) != 1 ||
        content != wireguard_file(n)) {
      out.failures += fmt::format("WireGuard file torn ({} bytes)\n", content.size());
    }
    out.wireguard = std::to_string(n);
  }

  const fs::path positions = root / "programs/log_positions";
  if (fs::exists(positions)) {
    for (const auto& f : fs::directory_iterator(positions)) {
      if (f.path().filename().string().starts_with(".")) continue;  // counted below
      boost::system::error_code ec;
      auto v = json::parse(read_file(f.path()).value_or(""), ec);
      if (ec || !v.is_object()) {
        out.failures += fmt::format("positions file {} does not parse\n", f.path().string());
      }
      ++out.positions;
    }
  }
  for (const char* folder : {"config", "wireguard", "programs/log_positions"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& f : fs::directory_iterator(root / folder)) {
      if (f.path().filename().string().starts_with(".")) ++out.leftovers;
    }
  }
  return out;
}

// kill -9 at random instants while the agent writes its configuration (deployments set the
// device name), its log positions (a busy program) and its WireGuard file (a new one on
// every online transition): after each kill every file is whole, and the next start reads
// them. Several agents run side by side, each with its own folder, cloud and queue, so that
// a hundred rounds fit in about a minute.
TEST(FaultSuite, KillNineMidWriteLeavesEveryFileWhole) {
  if (!engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  LoggingContainer program(fmt::format("zvn-fault-kill-{}", ::getpid()), 2000);
  ASSERT_TRUE(program.ok());
  FakeChannels channels;
  const std::string channel = "program-log-channel-" + program.name();

  constexpr int kSlots = 5;
  constexpr int kRoundsPerSlot = 20;
  struct Tally {
    std::mutex mutex;
    std::string failures;
    std::set<std::string> device_names, wireguard_files;
    int rounds = 0, rounds_with_positions = 0;
    std::size_t leftovers = 0;
  } tally;

  auto slot = [&](int index) {
    FakeCloud cloud;
    FakeQueue queue;
    TempDir dir;
    std::mt19937 random(static_cast<unsigned>(::getpid() * 31 + index));
    write_tool_stubs(dir);
    write_agent_config(dir);
    fs::create_directories(dir.path() / "wireguard");
    serve_one_program(cloud, channels, program.name());
    std::atomic<int> served{index * 1000};
    cloud.set_handler("GET", FakeCloud::kCloudLinkConfig, [&](const auto&) {
      return TestReply::json(fmt::format(R"({{"wireguardConfigFile":"{}"}})",
                                         base64::encode(wireguard_file(++served))));
    });
    const std::string bundle_url = cloud.base_url() + "/bundles/missing.zip";
    const std::map<std::string, std::string> env = {
        {"ZORVANE_API_URL", cloud.base_url()},
        {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
        {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
        {"ZORVANE_WIREGUARD_DIR", (dir.path() / "wireguard").string()},
        {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()},
        {"PATH", (dir.path() / "stubs").string() + ":" + std::getenv("PATH")}};
    int deploys = index * 1000;
    for (int round = 0; round < kRoundsPerSlot; ++round) {
      // Configuration and positions are written from the first second on; the WireGuard
      // file only after the interface's settle time (5 s after "Bringing down"), so every
      // fifth round waits for that line and kills around the write.
      const bool wireguard_round = round % 5 == 4;
      auto kill_after = std::chrono::milliseconds(
          wireguard_round ? std::uniform_int_distribution(4600, 5600)(random)
                          : std::uniform_int_distribution(200, 2500)(random));
      {
        AgentProcess agent(dir.path(), {"start"}, env);
        auto publish_while = [&](const std::function<bool()>& go_on) {
          while (go_on()) {
            if (queue.queued(FakeCloud::kDefaultChannel) == 0) {
              queue.publish(FakeCloud::kDefaultChannel, deploy_message(++deploys, bundle_url));
            }
            std::this_thread::sleep_for(50ms);
          }
        };
        if (wireguard_round) {
          const auto give_up = std::chrono::steady_clock::now() + 20s;
          publish_while([&] {
            return agent.count_lines("Bringing down interface") == 0 &&
                   std::chrono::steady_clock::now() < give_up;
          });
        }
        const auto kill_at = std::chrono::steady_clock::now() + kill_after;
        publish_while([&] { return std::chrono::steady_clock::now() < kill_at; });
        agent.kill();
        if (agent.term_signal() != SIGKILL) {
          std::lock_guard lock(tally.mutex);
          tally.failures += fmt::format("slot {} round {}: the agent ended before the kill:\n{}\n",
                                        index, round, agent.stderr_text());
        }
      }
      auto check = check_files(dir.path());
      std::lock_guard lock(tally.mutex);
      ++tally.rounds;
      if (!check.failures.empty()) {
        tally.failures += fmt::format("slot {} round {}: {}", index, round, check.failures);
      }
      if (!check.device_name.empty()) tally.device_names.insert(check.device_name);
      if (!check.wireguard.empty())
        tally.wireguard_files.insert(fmt::format("{}/{}", index, check.wireguard));
      if (check.positions > 0) ++tally.rounds_with_positions;
      if (round + 1 == kRoundsPerSlot) tally.leftovers += check.leftovers;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kSlots; ++i) threads.emplace_back(slot, i);
  for (auto& t : threads) t.join();

  // Orphaned temporary files are harmless to readers; the figure shows how often a kill
  // landed inside a write.
  RecordProperty("leftover_temporary_files", std::to_string(tally.leftovers));
  EXPECT_EQ(tally.rounds, kSlots * kRoundsPerSlot);
  EXPECT_EQ(tally.failures, "");
  // The kills fell among real writes of each kind, or the rounds proved nothing.
  EXPECT_GT(tally.device_names.size(), 5u);
  EXPECT_GT(tally.wireguard_files.size(), 5u);
  EXPECT_GT(tally.rounds_with_positions, kSlots * kRoundsPerSlot / 2);
}

// A size-limited tmpfs, mounted for the test and unmounted even when it fails.
std::string program_deploy_message(const std::string& program, const std::string& build,
                                   const std::string& bundle_url) {
  return fmt::format(
      R"({{"type":"deploy:advise","data":{{"deviceName":"full-disk","buildId":"{}",)"
      R"("registry":{{"host":"127.0.0.1:5055","username":"zvn-test","password":"zvn-test-secret"}},)"
      R"("program":{{"id":"{}","name":"Full","bundleUrl":"{}",)"
      R"("imageName":"zorvane-test/busybox:latest"}},)"
      R"("accessibility":{{"isVisibleOnDeviceAppScreen":false}}}}}})",
      build, program, bundle_url);
}

// "type|message" of each build log of `build`, in order.
std::vector<std::string> build_logs(const FakeCloud& cloud, const std::string& build) {
  std::vector<std::string> out;
  for (const auto& r : cloud.requests(FakeCloud::kAddLog)) {
    auto body = json::parse(r.body).as_object();
    if (body.at("buildId") != json::string_view(build)) continue;
    out.push_back(std::string(body.at("buildLogType").as_string()) + "|" +
                  std::string(body.at("message").as_string()));
  }
  return out;
}

bool build_failed(const FakeCloud& cloud, const std::string& build) {
  for (const auto& r : cloud.requests(FakeCloud::kSetFailed)) {
    if (r.body.find('"' + build + '"') != std::string::npos) return true;
  }
  return false;
}

bool build_completed(const FakeCloud& cloud, const std::string& build) {
  for (const auto& r : cloud.requests(FakeCloud::kSetCompleted)) {
    if (r.body.find('"' + build + '"') != std::string::npos) return true;
  }
  return false;
}

// The programs root on an 8 MiB file system, of which the agent keeps 5 % free for logs,
// positions and the engine: a deployment whose bundle does not fit (too large to download,
// or small but unpacking past the free room) fails with a build log that
// says why; the program deployed before keeps its files and its running container, and its
// log positions file stays whole.
TEST(FaultSuite, FullProgramsFileSystemFailsTheDeploymentAndSparesTheRunningProgram) {
  if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (!engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  TempDir dir;
  test::SmallFileSystem small(dir.path() / "programs", "8m");
  ASSERT_TRUE(small.mounted()) << std::strerror(errno);
  const std::string program = fmt::format("zvn-fault-full-{}", ::getpid());
  struct RemoveContainer {
    std::string name;
    ~RemoveContainer() {
      engine_request(http::verb::delete_, "/containers/" + name + "?force=true");
    }
  } remove_container{program};

  FakeCloud cloud;
  FakeQueue queue;
  FakeChannels channels;
  const std::string channel = "program-log-channel-" + program;
  serve_one_program(cloud, channels, program, "Full");
  write_agent_config(dir);
  AgentProcess agent(dir.path(), {"start"}, agent_env(cloud, queue, dir));
  ASSERT_TRUE(queue.wait_for_consumer(0, 30s)) << agent.stderr_text();

  const std::string first_file = "the first deployment's file\n";
  queue.publish(FakeCloud::kDefaultChannel,
                program_deploy_message(
                    program, "b-fits",
                    cloud.host_bundle("fits.zip", test::make_zip({{"run.txt", first_file}}))));
  ASSERT_TRUE(eventually(
      [&] { return build_completed(cloud, "b-fits") || build_failed(cloud, "b-fits"); }, 120s))
      << agent.stderr_text();
  ASSERT_TRUE(build_completed(cloud, "b-fits")) << agent.stderr_text();
  auto inspect = [&] {
    auto r = engine_request(http::verb::get, "/containers/" + program + "/json");
    return r && r->status == 200 ? json::parse(r->body) : json::value();
  };
  const json::value before = inspect();
  ASSERT_TRUE(before.is_object());
  ASSERT_TRUE(before.at("State").at("Running").as_bool());
  const fs::path positions = dir.path() / "programs/log_positions" / (program + ".json");
  ASSERT_TRUE(eventually([&] { return fs::exists(positions); }, 30s)) << agent.stderr_text();

  std::string noise(8 << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  // Four letters at random: about 4 to 1 compressed, well within the compression ratio.
  std::string letters(12 << 20, 'a');
  for (auto& c : letters) c = static_cast<char>('a' + random() % 4);
  struct Case {
    const char* build;
    std::string bundle;
  };
  const Case cases[] = {
      {"b-download-too-large", test::make_zip({{"noise.bin", noise, test::ZipMethod::Stored}})},
      {"b-unpacks-too-large", test::make_zip({{"letters.bin", letters}})},
  };
  for (const auto& c : cases) {
    queue.publish(
        FakeCloud::kDefaultChannel,
        program_deploy_message(program, c.build,
                               cloud.host_bundle(std::string(c.build) + ".zip", c.bundle)));
    ASSERT_TRUE(eventually([&] { return build_failed(cloud, c.build); }, 120s))
        << c.build << "\n"
        << agent.stderr_text();
    auto logs = build_logs(cloud, c.build);
    ASSERT_FALSE(logs.empty());
    // The last line names the cause, not just the step.
    EXPECT_TRUE(
        logs.back().starts_with("error|[Agent] Deployment failed. Could not perform un-bundle step "
                                "successfully. Bundle refused: "))
        << c.build << ": " << logs.back();

    const json::value after = inspect();
    ASSERT_TRUE(after.is_object()) << c.build;
    EXPECT_EQ(after.at("Id"), before.at("Id")) << c.build;
    EXPECT_TRUE(after.at("State").at("Running").as_bool()) << c.build;
    EXPECT_EQ(after.at("State").at("StartedAt"), before.at("State").at("StartedAt")) << c.build;
    EXPECT_EQ(read_file(dir.path() / "programs" / program / "run.txt"), first_file) << c.build;
    boost::system::error_code ec;
    auto value = json::parse(read_file(positions).value_or(""), ec);
    EXPECT_TRUE(!ec && value.is_object())
        << c.build << ": " << read_file(positions).value_or("(none)");
  }
  // Nothing of the failed bundles stays behind to fill the disk for the next deployment.
  const auto space = fs::space(dir.path() / "programs");
  EXPECT_GT(space.available, 7u << 20);
  EXPECT_TRUE(agent.running());
}

// The queue and a program channel cut while a large frame is on its way (the cut follows
// the send at once, so the agent holds part of the frame), and frames past the 16 MiB read
// limit: each time the link comes back (a new consumer that acknowledges, a reopened
// channel), and the agent's memory does not keep what it was sent.
TEST(FaultSuite, SocketsCutMidFrameAndOversizeFramesRecoverWithBoundedMemory) {
  if (!engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  LoggingContainer program(fmt::format("zvn-fault-cut-{}", ::getpid()), 20000);
  ASSERT_TRUE(program.ok());
  FakeCloud cloud;
  FakeQueue queue;
  FakeChannels channels;
  TempDir dir;
  const std::string channel = "program-log-channel-" + program.name();
  const std::string topic = FakeCloud::kDefaultChannel;
  serve_one_program(cloud, channels, program.name());
  write_agent_config(dir);
  AgentProcess agent(dir.path(), {"start"},
                     {{"ZORVANE_API_URL", cloud.base_url()},
                      {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                      {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
                      {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()},
                      // Freed blocks otherwise wait in the sanitizer's quarantine (256 MiB) and
                      // count as resident: the figure would show the quarantine, not the agent.
                      {"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  ASSERT_TRUE(queue.wait_for_consumer(0, 30s)) << agent.stderr_text();
  ASSERT_TRUE(eventually([&] { return channels.open_connections(channel) > 0; }, 30s))
      << agent.stderr_text();

  const std::string large(4 << 20, 'x');            // within the limit
  const std::string oversize((16 << 20) + 1, 'y');  // one byte past it
  std::size_t acks = 0;
  // Each fault, then proof that both links work again.
  auto recover = [&](const std::string& what, std::size_t consumers_before,
                     std::size_t channel_connections_before) {
    ASSERT_TRUE(eventually([&] { return queue.consumers().size() > consumers_before; }, 30s))
        << what << "\n"
        << agent.stderr_text();
    ASSERT_TRUE(eventually(
        [&] {
          return channels.connections(channel) > channel_connections_before &&
                 channels.open_connections(channel) > 0;
        },
        30s))
        << what << "\n"
        << agent.stderr_text();
    queue.publish(topic, R"({"type":"request:program-overview"})");
    ASSERT_TRUE(queue.wait_for_acks(++acks, 30s)) << what << "\n" << agent.stderr_text();
  };
  auto round = [&](int i) {
    const auto consumers = queue.consumers().size();
    const auto connections = channels.connections(channel);
    if (i % 2 == 0) {
      queue.send_raw(topic, large);
      queue.cut_consumers();
      channels.send_text(channel, large);
      channels.drop(channel);
    } else {
      queue.send_raw(topic, oversize);
      channels.send_text(channel, oversize);
    }
    recover(i % 2 == 0 ? "cut mid-frame" : "oversize frame", consumers, connections);
  };
  round(0);
  if (HasFatalFailure()) return;
  round(1);
  if (HasFatalFailure()) return;
  const long rss_before = agent.rss_kib();
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    round(i);
    if (HasFatalFailure()) return;
  }
  const long rss_after = agent.rss_kib();
  RecordProperty("rss_before_kib", std::to_string(rss_before));
  RecordProperty("rss_after_kib", std::to_string(rss_after));
  // 5 oversize and 5 large frames per link went by (about 200 MiB): what stays is far less
  // than even one link's share.
  EXPECT_LT(rss_after - rss_before, 32 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
  EXPECT_TRUE(agent.running());
}

// The cloud flaps: its API, queue and channel servers go down and come back every 3-10 s
// while a program prints 200 lines/s and start and stop commands for a second program arrive
// one after another. Every command was carried out when its acknowledgement reached the
// queue; every printed line reaches the channel, twice only within the replay window; each
// phase long enough to show it ends with the agent in its mode (online after an up phase,
// autonomous after a down one). 60 s, or ZORVANE_FLAP_SECONDS.
TEST(FaultSuite, CloudFlapsWithoutLosingACommandOrALine) {
  if (!engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  const char* seconds_env = std::getenv("ZORVANE_FLAP_SECONDS");
  const auto flap_for = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 60);
  LoggingContainer program(fmt::format("zvn-fault-flap-{}", ::getpid()), 5000);
  ASSERT_TRUE(program.ok());
  // The commands' program: the image's own command, which ends at once on SIGTERM.
  const std::string target = fmt::format("zvn-fault-flap-cmd-{}", ::getpid());
  struct RemoveContainer {
    std::string name;
    ~RemoveContainer() {
      engine_request(http::verb::delete_, "/containers/" + name + "?force=true");
    }
  } remove_target{target};
  engine_request(http::verb::delete_, "/containers/" + target + "?force=true");
  auto created = engine_request(
      http::verb::post, "/containers/create?name=" + target,
      R"({"Image":"zorvane-test/busybox:latest","HostConfig":{"NetworkMode":"none"}})");
  ASSERT_TRUE(created && created->status == 201);

  FakeCloud cloud;
  // A command given to a connection that a cut ends comes again on the next one.
  FakeQueue queue(FakeQueue::Options{.redeliver = true});
  FakeChannels channels;
  TempDir dir;
  const std::string channel = "program-log-channel-" + program.name();
  serve_one_program(cloud, channels, program.name());
  const std::uint16_t http_port = write_agent_config(dir);
  AgentProcess agent(dir.path(), {"start"}, agent_env(cloud, queue, dir));
  ChannelLines received(channels, channel);
  ASSERT_TRUE(queue.wait_for_consumer(0, 30s)) << agent.stderr_text();
  ASSERT_TRUE(eventually(
      [&] {
        received.refresh();
        return received.count() > 0;
      },
      60s))
      << agent.stderr_text();

  // The servers of the cloud: down and up together.
  devcloud::Server* servers[] = {&cloud.server(), &queue.server(), &channels.server()};
  // A phase this long shows the mode: the agent asks the cloud every 4 s and switches on
  // the first answer that differs.
  constexpr auto kShowsMode = 7s;
  std::mt19937 random(2612);  // a fixed schedule, the same in every run
  using Clock = std::chrono::steady_clock;
  const auto flap_end = Clock::now() + flap_for;
  bool up = true;
  auto phase_length = std::chrono::milliseconds(0);
  auto phase_end = Clock::now();
  std::string failures;
  int phases = 0, up_checked = 0, down_checked = 0;

  // The commands: stop, start, stop, ... each once the one before was acknowledged, a few
  // seconds apart so that the logs flow in between (each command restarts the followers).
  const char* kinds[] = {"request:stop-program", "request:start-program"};
  int commands = 0;
  std::optional<std::string> pending;
  auto next_command = Clock::now();
  std::size_t acks_seen = 0;
  auto check_command = [&] {
    if (pending) {
      auto acks = queue.acks();
      bool acked = false;
      for (; acks_seen < acks.size(); ++acks_seen) acked |= acks[acks_seen].message_id == *pending;
      if (!acked) return;
      // The handler waits for the engine before the acknowledgement goes out.
      const bool started = commands % 2 == 0;
      if (container_running(target) != started) {
        failures += fmt::format("command {} ({}) acknowledged but not carried out\n", commands,
                                kinds[(commands - 1) % 2]);
      }
      pending.reset();
      next_command = Clock::now() +
                     std::chrono::milliseconds(std::uniform_int_distribution(3000, 6000)(random));
    }
    if (Clock::now() < next_command) return;
    pending =
        queue.publish(FakeCloud::kDefaultChannel, program_command(kinds[commands % 2], target));
    ++commands;
  };
  // Called every poll: ends the phase that is due, checking the mode it should have shown.
  auto step = [&] {
    check_command();
    if (Clock::now() < phase_end) return false;
    if (phase_length >= kShowsMode) {
      const std::string mode = agent_mode(http_port);
      const char* expected = up ? "online" : "autonomous";
      (up ? up_checked : down_checked)++;
      if (mode != expected) {
        failures +=
            fmt::format("phase {} ({} for {} ms) ended {}, not {}\n", phases, up ? "up" : "down",
                        phase_length.count(), mode.empty() ? "without an answer" : mode, expected);
      }
    }
    if (Clock::now() >= flap_end && up) return true;
    up = !up;
    for (auto* server : servers) server->set_down(!up);
    ++phases;
    phase_length = std::chrono::milliseconds(std::uniform_int_distribution(3000, 10000)(random));
    phase_end = Clock::now() + phase_length;
    return false;
  };
  ASSERT_TRUE(eventually(step, flap_for + 30s)) << failures;
  for (auto* server : servers) server->set_down(false);  // (already up: for the record)

  // Once the cloud stays up: the last command is acknowledged and carried out, and every line
  // printed up to now arrives.
  EXPECT_TRUE(eventually(
      [&] {
        check_command();
        return !pending;
      },
      60s))
      << "command " << commands << " never acknowledged\n"
      << agent.stderr_text();
  const auto printed = expect_printed_lines_arrive(received, program.name(), 120s);
  EXPECT_EQ(failures, "");
  // The schedule held phases of both kinds long enough to show the mode, and commands.
  EXPECT_GT(up_checked, 0);
  EXPECT_GT(down_checked, 0);
  EXPECT_GT(commands, 3);
  RecordProperty("phases", phases);
  RecordProperty("modes_checked", up_checked + down_checked);
  RecordProperty("commands", commands);
  RecordProperty("lines_printed", static_cast<int>(printed.size()));
  RecordProperty("duplicate_lines", static_cast<int>(received.duplicates()));
  EXPECT_TRUE(agent.running());
}

// Stops and starts the container engine as scripts/docker-test-env.sh runs it (its pid file,
// or systemd's unit); whatever the test did, the engine answers again when this goes.
class EngineControl {
 public:
  static bool available() {
    return ::getuid() == 0 && (systemd() || fs::exists("/var/run/docker.pid"));
  }
  ~EngineControl() {
    if (!engine_answers()) start();
  }

  bool stop() {
    if (systemd()) return std::system("systemctl stop docker") == 0;
    const pid_t pid = std::atoi(read_file("/var/run/docker.pid").value_or("0").c_str());
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
    return eventually([&] { return ::kill(pid, 0) != 0; }, 60s, 100ms);
  }

  // True once the engine answers.
  bool start() {
    const int rc = systemd() ? std::system("systemctl start docker")
                             : std::system(
                                   "setsid -f dockerd >>/tmp/zorvane-dockerd.log 2>&1 "
                                   "</dev/null");
    return rc == 0 && eventually(engine_answers, 60s, 200ms);
  }

 private:
  static bool systemd() {
    return std::system("systemctl is-active --quiet docker >/dev/null 2>&1") == 0;
  }
};

// "state" of `program` in a program-state report; "" when the report does not name it.
std::string reported_state(const std::string& body, const std::string& program) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("programs")) return "";
  for (const auto& p : v.as_object().at("programs").as_array()) {
    const auto& o = p.as_object();
    if (o.contains("id") && o.at("id") == json::string_view(program) && o.contains("state"))
      return std::string(o.at("state").as_string());
  }
  return "";
}

// The container engine restarted while a program prints 200 lines/s: the engine starts the
// program again (restart policy), the follower reopens its log, every line of both runs
// reaches the channel (twice only within the replay window), and the program state reports
// resume with the program running. Runs alone (ctest RUN_SERIAL): every other test of the
// engine would fail while it is down.
TEST(FaultSuite, EngineRestartUnderLogLoadLosesNoLine) {
  if (!engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  if (!EngineControl::available())
    GTEST_SKIP() << "the engine cannot be restarted here (root and its pid file, or systemd)";
  LoggingContainer program(fmt::format("zvn-fault-engine-{}", ::getpid()), 5000, true);
  ASSERT_TRUE(program.ok());
  EngineControl engine;  // goes first: the container's removal needs the engine
  FakeCloud cloud;
  FakeQueue queue;
  FakeChannels channels;
  TempDir dir;
  const std::string channel = "program-log-channel-" + program.name();
  serve_one_program(cloud, channels, program.name());
  write_agent_config(dir);
  AgentProcess agent(dir.path(), {"start"}, agent_env(cloud, queue, dir));
  ChannelLines received(channels, channel);
  auto lines_of_run = [&](const std::string& run, std::size_t n) {
    return eventually(
        [&] {
          received.refresh();
          return received.count(run) >= n;
        },
        90s, 100ms);
  };
  ASSERT_TRUE(lines_of_run("1.", 400)) << agent.stderr_text();
  auto running_reports = [&](std::size_t from) {
    auto reports = cloud.requests(FakeCloud::kReportStatus);
    return std::count_if(
        reports.begin() + static_cast<std::ptrdiff_t>(from), reports.end(),
        [&](const auto& r) { return reported_state(r.body, program.name()) == "running"; });
  };
  ASSERT_TRUE(eventually([&] { return running_reports(0) > 0; }, 30s)) << agent.stderr_text();

  const auto restart_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.stop());
  ASSERT_TRUE(engine.start());
  const auto engine_back = std::chrono::steady_clock::now();
  const std::size_t reports_before = cloud.count(FakeCloud::kReportStatus);
  RecordProperty("engine_restart_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      engine_back - restart_began)
                                      .count()));

  // The program's second run reaches the channel: the follower reopened.
  ASSERT_TRUE(lines_of_run("2.", 400)) << agent.stderr_text();
  EXPECT_TRUE(eventually([&] { return running_reports(reports_before) > 0; }, 30s))
      << agent.stderr_text();
  const auto printed = expect_printed_lines_arrive(received, program.name(), 90s);
  RecordProperty("lines_printed", static_cast<int>(printed.size()));
  RecordProperty("duplicate_lines", static_cast<int>(received.duplicates()));
  EXPECT_TRUE(agent.running());
}

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The descriptors of `pid` that are TCP connections to 127.0.0.1:`port`.
long connections_to(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (rem == remote) inodes.insert("socket:[" + inode + "]");
  }
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    if (inodes.contains(fs::read_symlink(it->path(), link_ec).string())) ++n;
  }
  return n;
}

// 1,000 tunnel requests at once to a local service that answers each after a second, twice:
// every request gets a reply, the service's 2xx or the agent's 503/504, and once all are
// answered the agent holds no descriptor more than before but the connections it keeps for
// the service (at most 64), the same after the second burst as after the first.
TEST(FaultSuite, AThousandTunnelRequestsToASlowServiceAreAllAnsweredAndLeakNothing) {
  test::TestServer service;
  service.on_http([](const test::TestRequest&) {
    TestReply reply = TestReply::text("slow but sure");
    reply.delay = 1s;
    return reply;
  });
  FakeCloud cloud;
  FakeQueue queue;
  TempDir dir;
  const std::string topic = "vistrel-requests-agent-1";
  queue.set_token(topic, "tunnel-consumer-token");  // the fake cloud's tunnel tokens
  queue.set_token("vistrel-upstream", "tunnel-producer-token");
  write_agent_config(dir);
  AgentProcess agent(dir.path(), {"start"},
                     {{"ZORVANE_API_URL", cloud.base_url()},
                      {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                      {"ZORVANE_QUEUE_PRODUCER_URL", queue.producer_base_url()},
                      {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
                      {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}});
  ASSERT_TRUE(agent.wait_for_line("Vistrel tunnel connected", 30s)) << agent.stderr_text();
  ASSERT_TRUE(queue.wait_for_producer(0, 10s)) << agent.stderr_text();
  // The agent's descriptors but its connections to the service and to the cloud's API (kept
  // by the cloud calls' own pool, which grows and shrinks with their timing).
  auto other_fds = [&] {
    return open_fds(agent.pid()) - connections_to(agent.pid(), cloud.server().port()) -
           connections_to(agent.pid(), service.port());
  };
  // Idle once the periodic work has run: a program-state round asks the engine and the cloud.
  ASSERT_TRUE(cloud.wait_for(FakeCloud::kPrograms, 2, 30s)) << agent.stderr_text();
  const long idle_fds = other_fds();

  constexpr int kRequests = 1000;
  // The status of each request of one burst, by request id.
  auto burst = [&](char tag) {
    const std::size_t from = queue.published_count();
    for (int i = 0; i < kRequests; ++i) {
      json::object request{{"type", "request"},
                           {"request_id", fmt::format("{}{}", tag, i)},
                           {"guid", fmt::format("{}{}", tag, i)},
                           {"forward_url", service.base_url()},
                           {"method", "GET"},
                           {"path", fmt::format("/slow/{}", i)},
                           {"headers", json::object()}};
      queue.publish(topic, json::serialize(request));
    }
    std::map<std::string, int> statuses;
    std::size_t seen = from;
    eventually(
        [&] {
          auto replies = queue.published();
          for (; seen < replies.size(); ++seen) {
            auto frame = json::parse(replies[seen].frame).as_object();
            auto payload = base64::decode(std::string(frame.at("payload").as_string()));
            auto reply = json::parse(payload ? *payload : std::string("{}")).as_object();
            statuses[std::string(frame.at("context").as_string())] =
                reply.contains("status") ? reply.at("status").to_number<int>() : -1;
          }
          return statuses.size() >= static_cast<std::size_t>(kRequests);
        },
        120s, 50ms);
    return statuses;
  };
  // Replies of one burst by status; a request without one counts as 0.
  auto by_status = [&](char tag, const std::map<std::string, int>& statuses) {
    std::map<int, int> out;
    for (int i = 0; i < kRequests; ++i) {
      auto it = statuses.find(fmt::format("{}{}", tag, i));
      ++out[it == statuses.end() ? 0 : it->second];
    }
    return out;
  };
  auto summary = [](const std::map<int, int>& counts) {
    std::string s;
    for (const auto& [status, n] : counts) s += fmt::format("{} x {}, ", n, status);
    return s;
  };

  std::vector<long> kept;
  for (char tag : {'a', 'b'}) {
    SCOPED_TRACE(std::string("burst ") + tag);
    const auto counts = by_status(tag, burst(tag));
    RecordProperty(std::string("statuses_") + tag, summary(counts));
    int answered = 0;
    for (const auto& [status, n] : counts) {
      EXPECT_TRUE((status >= 200 && status < 300) || status == 503 || status == 504)
          << n << " requests got " << status << ": " << summary(counts);
      if (status >= 200 && status < 300) answered += n;
    }
    EXPECT_GT(answered, 0) << summary(counts);
    // Beside the connections kept for the service, the descriptors are those of the idle agent.
    long others = 0;
    EXPECT_TRUE(eventually(
        [&] {
          others = other_fds();
          return others <= idle_fds;
        },
        30s, 100ms))
        << others << " open beside the kept connections, " << idle_fds << " when idle";
    const long to_service = connections_to(agent.pid(), service.port());
    EXPECT_LE(to_service, 64);
    kept.push_back(to_service);
    RecordProperty(std::string("kept_after_") + tag, static_cast<int>(to_service));
  }
  // The second burst reused what the first left open.
  EXPECT_LE(kept[1], kept[0]);
  RecordProperty("fds_idle", static_cast<int>(idle_fds));
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace zorvane
