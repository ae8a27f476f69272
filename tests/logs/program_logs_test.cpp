// Log tailing against a scripted engine (exact requests, positions) and the real engine with
// busybox containers (stdout and stderr, a terminal, a crashing program), shipping into fake
// program channels through the channel manager.
#include "logs/program_logs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "channels/channel_api.h"
#include "channels/channel_manager.h"
#include "core/agent_status.h"
#include "core/file_util.h"
#include "core/logging.h"
#include "core/task_group.h"
#include "docker/engine_client.h"
#include "positions/log_positions.h"
#include "support/agent_process.h"
#include "support/engine_request.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/fake_engine.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"

namespace zorvane::logs {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace json = boost::json;
using test::FakeChannels;
using test::FakeCloud;
using test::FakeEngine;

std::string frame(char source, const std::string& data) {
  std::string out{source, 0, 0, 0};
  auto n = static_cast<std::uint32_t>(data.size());
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xff);
  return out + data;
}

std::string unique_name(std::string_view what) {
  static std::atomic<int> counter{0};
  return fmt::format("zvn-logs-{}-{}-{}", what, ::getpid(), counter++);
}

// An agent folder of its own, the fake cloud granting channels on the fake channel server,
// a channel manager, and a runtime to drive followers.
class Tailing : public ::testing::Test {
 protected:
  Tailing() { dir_.write("config/default.yml", "agent_id: agent-9\nagent_secret: hush-hush\n"); }
  ~Tailing() override {
    followers_.cancel_all();
    rt_.run(followers_.wait());
    if (manager_) rt_.run(manager_->stop());
  }

  // The followers' engine from here on.
  void use_engine(std::string docker_host, std::string api_version) {
    Settings moved = context_->settings;
    moved.docker_host = std::move(docker_host);
    moved.docker_api_version = std::move(api_version);
    context_ = test::make_context(moved);
  }
  std::shared_ptr<channels::ChannelApiClient> grants_client() const {
    return std::make_shared<channels::ChannelApiClient>(context_->config->read(),
                                                        context_->settings.api_base_url);
  }

  // Grants a channel to each program and opens them.
  void grant(const std::vector<std::string>& programs) {
    std::vector<test::TestGrant> grants;
    for (auto& p : programs) grants.push_back({channels_.url(channel(p)), channel(p), p});
    cloud_.set_reply("GET", FakeCloud::kChannels, test::TestReply::json(test::grants_body(grants)));
    manager_ = std::make_shared<channels::ChannelManager>(
        grants_client(), channels::ChannelTimings{}, shipper_.channel_events());
    ASSERT_TRUE(rt_.run(manager_->update_managed_channels()));
  }

  // Grants the program a channel and runs the manager's own tasks: refreshes and pings, each
  // within a second.
  void open_pinged(const std::string& program) {
    cloud_.set_reply("GET", FakeCloud::kChannels,
                     test::TestReply::json(test::grants_body(
                         {{channels_.url(channel(program)), channel(program), program}})));
    manager_ = std::make_shared<channels::ChannelManager>(
        grants_client(),
        channels::ChannelTimings{.refresh_period = 500ms,
                                 .keep_alive_period = 1000ms,
                                 .reposition_pause = 500ms,
                                 .chunk_pause = 10ms},
        shipper_.channel_events());
    ASSERT_TRUE(rt_.run(manager_->initialize()));
  }

  void follow(const std::string& program) {
    followers_.start(rt_.ioc.get_executor(), "follower " + program,
                     tail_logs(context_, program, manager_, timings_, shipper_.flags()));
  }

  // Where this test's positions are.
  std::filesystem::path root() const { return context_->settings.programs_dir; }
  static std::string channel(const std::string& program) {
    return "program-log-channel-" + program;
  }
  std::vector<std::string> bodies(const std::string& program) const {
    std::vector<std::string> out;
    for (auto& p : channels_.payloads(channel(program))) out.push_back(p.body);
    return out;
  }
  std::optional<std::string> stored(const std::string& program) {
    auto loaded = rt_.run(positions::LogPositions::load(root(), program));
    return loaded ? loaded->get_timestamp(program) : std::nullopt;
  }

  test::TempDir dir_;
  FakeCloud cloud_;
  AgentContextPtr context_ =
      test::make_context(Settings{.api_base_url = cloud_.base_url(),
                                  .programs_dir = (dir_.path() / "programs").string(),
                                  .config_path = test::config_in(dir_.path())});
  FakeChannels channels_;
  test::Runtime rt_;
  channels::ChannelManagerHandle manager_;
  LogsTimings timings_{.backtrack_pause = 200ms};
  LogShipper shipper_{context_};
  TaskGroup followers_;
  log::Capture capture_;
};

// The scripted engine: a running container whose log holds the given records; the stream
// stays open after them unless `ends`. A stream that ends is opened again once the follower
// has handled its lines and passed its timer: the next log request shows that a line it
// should not take would have gone out by then.
class ScriptedEngine : public Tailing {
 protected:
  void engine(std::vector<std::string> records, bool tty = false, bool ends = false) {
    engine_ = std::make_unique<FakeEngine>([records, tty, ends](const FakeEngine::Request& r) {
      if (r.target.find("/containers/json") != std::string::npos) {
        return FakeEngine::Reply::json(
            R"([{"Id":"1","Names":["/p"],"Created":1,"State":"running","Labels":{}}])");
      }
      if (r.target.find("/json") != std::string::npos) {
        return FakeEngine::Reply::json(
            fmt::format(R"({{"State":{{"Running":true}},"Config":{{"Tty":{}}}}})", tty));
      }
      FakeEngine::Reply reply;
      reply.headers = {{"Content-Type", "application/vnd.docker.multiplexed-stream"}};
      reply.chunks = records;
      reply.stall = !ends;
      return reply;
    });
    use_engine(engine_->docker_host(), "1.43");
  }
  std::vector<std::string> log_requests() const {
    std::vector<std::string> out;
    for (auto& r : engine_->requests())
      if (r.target.find("/logs?") != std::string::npos) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<FakeEngine> engine_;
};

TEST_F(ScriptedEngine, StoredPositionSetsSinceAndFiltersLines) {
  const std::vector<std::string> records = {
      frame(1, "2024-05-01T12:00:00Z at the position\n"),
      frame(2, "2024-05-01T12:00:00.000000001Z one nanosecond later\n"),
      frame(1, "2024-05-01T12:00:01Z second\n"),
      frame(1, "nospace\n"),
      frame(1, "yesterday not a timestamp\n"),
  };
  engine(records);
  grant({"p"});
  rt_.run(positions::reset_log_position(root(), "p"));  // makes the file; then an exact position
  {
    positions::LogPositions fixed;
    fixed.timestamp = "1714564800000000";
    ASSERT_TRUE(rt_.run(fixed.save(root(), "p")));
  }
  follow("p");
  ASSERT_TRUE(zorvane::test::eventually([&] { return bodies("p").size() == 2; }, 10s));
  EXPECT_EQ(bodies("p"), (std::vector<std::string>{"one nanosecond later\n", "second\n"}));
  EXPECT_TRUE(capture_.contains(
      "Backtracking logs for program_id: p with the position timestamp: 1714564800"));
  EXPECT_TRUE(capture_.contains("Sent for batching: 2024-05-01T12:00:01Z second\\n"));
  ASSERT_EQ(log_requests().size(), 1u);
  EXPECT_EQ(log_requests()[0],
            "/v1.43/containers/p/logs?follow=true&stdout=true&stderr=true&since=1714564740"
            "&until=0&timestamps=true&tail=");
  // The lines after the last good one did not move the position.
  EXPECT_TRUE(zorvane::test::eventually([&] { return stored("p") == "1714564741000000"; }, 5s))
      << stored("p").value_or("none");
}

TEST_F(ScriptedEngine, PositionThatIsNotAnIntegerDropsEveryLine) {
  engine({frame(1, "2024-05-01T12:00:00Z a\n"), frame(1, "2030-05-01T12:00:00Z b\n")}, false,
         /*ends=*/true);
  grant({"p"});
  {
    positions::LogPositions odd;
    odd.timestamp = "soon";
    ASSERT_TRUE(rt_.run(odd.save(root(), "p")));
  }
  follow("p");
  ASSERT_TRUE(zorvane::test::eventually([&] { return log_requests().size() >= 1; }, 10s));
  EXPECT_EQ(log_requests()[0],
            "/v1.43/containers/p/logs?follow=true&stdout=true&stderr=true&since=-60&until=0"
            "&timestamps=true&tail=");
  EXPECT_TRUE(
      capture_.wait_for("Backtracking logs for program_id: p with the position timestamp: 0", 5s));
  // The follower is done with the first stream, and still nothing has been sent.
  ASSERT_TRUE(zorvane::test::eventually([&] { return log_requests().size() >= 2; }, 10s));
  EXPECT_TRUE(bodies("p").empty());
  EXPECT_EQ(stored("p"), "soon");
}

TEST_F(ScriptedEngine, HundredthLineGoesAtOnceAndNoPositionMeansSinceZero) {
  std::vector<std::string> records;
  for (int i = 0; i < 100; ++i)
    records.push_back(frame(1, fmt::format("2024-05-01T12:00:{:02}Z line {}\n", i % 60, i)));
  engine(records);
  grant({"p"});
  follow("p");
  ASSERT_TRUE(zorvane::test::eventually([&] { return bodies("p").size() == 100; }, 10s));
  EXPECT_EQ(log_requests()[0],
            "/v1.43/containers/p/logs?follow=true&stdout=true&stderr=true&since=0&until=0"
            "&timestamps=true&tail=");
  EXPECT_FALSE(
      capture_.contains("Backtracking logs for program_id: p with the position timestamp: 0"));
  EXPECT_EQ(bodies("p")[99], "line 99\n");
}

TEST_F(ScriptedEngine, ReFlaggedPositionStaysWhileLinesStillGo) {
  engine({frame(1, "2024-05-01T12:00:00Z a\n")}, false, /*ends=*/true);
  grant({"p"});
  rt_.run(positions::update_log_position(root(), "p", "2024-05-01T11:00:00Z"));
  shipper_.channel_events().channel_silent("p");
  follow("p");
  ASSERT_TRUE(zorvane::test::eventually([&] { return bodies("p").size() >= 1; }, 10s));
  // The follower is done with the stream that sent the line.
  ASSERT_TRUE(zorvane::test::eventually([&] { return log_requests().size() >= 2; }, 10s));
  EXPECT_EQ(stored("p"), "1714561140000000");  // 11:00:00 minus 60 s, unchanged
}

// A batch with no channel to go to leaves the position alone, so that its lines go out
// once the program has a channel and its follower starts again.
TEST_F(ScriptedEngine, NoChannelLeavesThePositionForTheNextFollower) {
  engine({frame(1, "2024-05-01T12:00:00Z a\n"), frame(1, "2024-05-01T12:02:00Z b\n")});
  grant({"other"});
  follow("p");
  ASSERT_TRUE(capture_.wait_for("Sent for batching: 2024-05-01T12:02:00Z b\\n", 10s));
  // Deadline for a write that must not come (it came at once before the mend).
  EXPECT_FALSE(zorvane::test::eventually([&] { return stored("p").has_value(); }, 2s));
  for (auto& m : capture_.messages())
    EXPECT_EQ(m.find("Failed to send batch logs"), std::string::npos);

  cloud_.set_reply(
      "GET", FakeCloud::kChannels,
      test::TestReply::json(test::grants_body({{channels_.url(channel("p")), channel("p"), "p"}})));
  ASSERT_TRUE(rt_.run(manager_->update_managed_channels()));
  followers_.cancel_all();
  rt_.run(followers_.wait());
  TaskGroup again;
  again.start(rt_.ioc.get_executor(), "follower p", tail_logs(context_, "p", manager_, timings_));
  EXPECT_TRUE(zorvane::test::eventually([&] { return bodies("p").size() == 2; }, 10s))
      << fmt::format("{}", fmt::join(bodies("p"), ""));
  again.cancel_all();
  rt_.run(again.wait());
}

// The cloud may name a program twice (the last entry decides its settings): it still has
// one follower, and each line goes out once.
TEST_F(ScriptedEngine, ProgramNamedTwiceHasOneFollower) {
  engine({frame(1, "2024-05-01T12:00:00Z a\n")});
  grant({"p"});
  cloud_.set_reply(
      "GET", FakeCloud::kPrograms,
      test::TestReply::json(
          R"({"programs":[{"id":"p","name":"old","hardRealtime":false},{"id":"p","name":"new","hardRealtime":true}]})"));
  auto [stop, stop_rx] = make_watch(false);
  auto done = asio::co_spawn(rt_.ioc, start_program_logs(context_, stop_rx, manager_, timings_),
                             asio::use_future);
  ASSERT_TRUE(zorvane::test::eventually([&] { return bodies("p").size() == 1; }, 10s));
  // Both followers would have asked for the log before the first line went out.
  EXPECT_EQ(log_requests().size(), 1u);
  stop.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  EXPECT_EQ(bodies("p"), std::vector<std::string>{"a\n"});
}

TEST_F(Tailing, SendLogWritesOneLine) {
  grant({"p"});
  auto sent = rt_.run(send_log(root(), "p", "2024-05-01T12:00:00Z Deployment done\n", manager_));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(zorvane::test::eventually([&] { return bodies("p").size() == 1; }, 5s));
  EXPECT_EQ(bodies("p")[0], "Deployment done\n");
  // No channel, no space: success without sending.
  EXPECT_TRUE(rt_.run(send_log(root(), "q", "2024-05-01T12:00:00Z x", manager_)));
  EXPECT_TRUE(rt_.run(send_log(root(), "p", "nospace", manager_)));
  EXPECT_EQ(channels_.frames(channel("p")).size(), 1u);
}

// A send that fails on the wire moves the program's position back a minute before the
// line (the batch's first), so that the next follower sends those lines again.
TEST_F(Tailing, FailedSendsMoveThePositionBack) {
  grant({"p"});
  rt_.run(positions::update_log_position(root(), "p", "2024-05-01T11:00:00Z"));
  channels_.drop(channel("p"));
  ASSERT_TRUE(
      zorvane::test::eventually([&] { return channels_.open_connections(channel("p")) == 0; }, 5s));
  // The first write after the peer left may still be taken by the socket.
  ASSERT_TRUE(zorvane::test::eventually(
      [&] { return !rt_.run(send_log(root(), "p", "2024-05-01T12:01:00Z gone\n", manager_)); },
      5s));
  EXPECT_EQ(stored("p"), "1714564800000000");  // 12:00:00
  EXPECT_FALSE(rt_.run(send_batch_logs(root(), "p", {"{}"}, manager_, "2024-05-01T12:03:00Z")));
  EXPECT_EQ(stored("p"), "1714564920000000");  // 12:02:00
}

// What other areas call the shipper for: restarts (told to whoever watches), the channels'
// re-position events (held in memory, never written) and the position of a started program.
TEST_F(Tailing, ShipperCallsChangeItsOwnStateOnly) {
  auto watcher = std::make_shared<ChangeSignal>();
  shipper_.watch_restarts(watcher);
  const auto seen = watcher->version();
  auto events = shipper_.channel_events();
  events.channel_added();
  EXPECT_EQ(shipper_.restarts(), 1u);
  EXPECT_NE(watcher->version(), seen);
  shipper_.restart();
  EXPECT_EQ(shipper_.restarts(), 2u);

  rt_.run(positions::update_log_position(root(), "p", "2024-05-01T12:01:00Z"));
  const auto before = read_file(dir_.path() / "programs" / "log_positions" / "p.json");
  events.channel_silent("p");
  EXPECT_TRUE(shipper_.flags()->held("p"));
  EXPECT_FALSE(shipper_.flags()->held("q"));
  EXPECT_EQ(read_file(dir_.path() / "programs" / "log_positions" / "p.json"), before);
  events.channel_answered("p");
  EXPECT_FALSE(shipper_.flags()->held("p"));

  events.channel_silent("p");
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1714564800123456));
  rt_.run(shipper_.program_started("p", at));
  EXPECT_EQ(stored("p"), "1714564800123456");
  EXPECT_FALSE(shipper_.flags()->held("p"));
}

// What a pong confirms: the newest line handed over before its ping, and no later one; not
// a line of a channel that was removed unanswered, nor of a stream since reopened.
TEST(RepositionFlags, APongConfirmsOnlyWhatWentBeforeItsPing) {
  struct Case {
    const char* name;
    // "open", "hand S", "ping", "pong", "removed", "floor S" (S: seconds after 12:00:00)
    std::vector<std::string> steps;
    std::optional<int> confirmed;
  };
  const std::vector<Case> cases = {
      {"answered ping", {"open", "hand 1", "ping", "pong"}, 1},
      {"line after the ping", {"open", "hand 1", "ping", "hand 2", "pong"}, 1},
      {"pongs in ping order", {"open", "hand 1", "ping", "hand 2", "ping", "pong"}, 1},
      {"no pong yet", {"open", "hand 1", "ping"}, std::nullopt},
      {"pong without a ping", {"open", "hand 1", "pong"}, std::nullopt},
      {"ping of a removed channel",
       {"open", "hand 1", "ping", "removed", "ping", "pong"},
       std::nullopt},
      {"same stream on the next channel",
       {"open", "hand 1", "removed", "hand 2", "ping", "pong"},
       std::nullopt},
      {"dead channel then a new stream",
       {"open", "hand 5", "ping", "removed", "open", "hand 2", "ping", "pong"},
       2},
      {"reopened stream before the ping", {"open", "hand 5", "open", "ping", "pong"}, std::nullopt},
      {"never backwards", {"open", "hand 5", "ping", "pong", "open", "hand 2", "ping", "pong"}, 5},
      {"start floor", {"open", "hand 1", "ping", "pong", "floor 9"}, 9},
      {"floor below confirmed", {"open", "hand 7", "ping", "pong", "floor 3"}, 7},
  };
  // Half past each second: stamps with a fraction, as the engine's own.
  constexpr std::int64_t kNoon = 1714564800'500000;  // 2024-05-01T12:00:00.5Z
  for (const auto& c : cases) {
    RepositionFlags flags;
    for (const auto& step : c.steps) {
      const auto space = step.find(' ');
      const int second = space == std::string::npos ? 0 : std::stoi(step.substr(space));
      if (step == "open") flags.stream_opened("p");
      if (step.starts_with("hand "))
        flags.handed_over("p", fmt::format("2024-05-01T12:00:{:02}.5Z", second));
      if (step == "ping") flags.pinged("p");
      if (step == "pong") flags.ponged("p");
      if (step == "removed") flags.channel_removed("p");
      if (step.starts_with("floor ")) flags.floor("p", kNoon + second * 1'000'000);
    }
    std::optional<std::int64_t> expected;
    if (c.confirmed) expected = kNoon + *c.confirmed * 1'000'000;
    EXPECT_EQ(flags.confirmed("p"), expected) << c.name;
    EXPECT_EQ(flags.confirmed("q"), std::nullopt) << c.name;
  }
}

// The real engine with the busybox test image.
class RealEngine : public Tailing {
 protected:
  void SetUp() override {
    docker::detail::forget_learned_api_version();
    auto ping = raw(http::verb::get, "/_ping");
    if (!ping || ping->status != 200)
      GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  }
  ~RealEngine() override {
    followers_.cancel_all();
    rt_.run(followers_.wait());
    for (auto& name : containers_) raw(http::verb::delete_, "/containers/" + name + "?force=true");
  }

  net::HttpResult raw(http::verb method, std::string path, std::string body = {}) {
    return test::engine_request(method, std::move(path), std::move(body));
  }

  // Starts a busybox container running `script`.
  std::string start(std::string_view what, const std::string& script, bool tty = false,
                    bool restart = false) {
    std::string name = unique_name(what);
    json::object body;
    body["Image"] = "zorvane-test/busybox:latest";
    body["Cmd"] = json::array{"sh", "-c", json::string(script)};
    body["Tty"] = tty;
    json::object host;
    host["NetworkMode"] = "none";
    if (restart) host["RestartPolicy"] = json::object{{"Name", "always"}};
    body["HostConfig"] = std::move(host);
    auto created = raw(http::verb::post, "/containers/create?name=" + name, json::serialize(body));
    EXPECT_TRUE(created && created->status == 201) << (created ? created->body : "no engine");
    containers_.push_back(name);
    auto started = raw(http::verb::post, "/containers/" + name + "/start");
    EXPECT_TRUE(started && started->status == 204);
    return name;
  }

  // Numbers N of the lines "<prefix> N" that reached the program's channel.
  std::set<int> numbers(const std::string& program, const std::string& prefix) const {
    std::set<int> out;
    for (auto& b : bodies(program)) {
      if (b.starts_with(prefix + " ")) out.insert(std::atoi(b.c_str() + prefix.size() + 1));
    }
    return out;
  }

  // A numbered program followed on a pinged channel, its position written at once and then
  // not before an hour, until a pong has confirmed some of its lines; "" when none came.
  std::string follow_until_confirmed(std::string_view what);

  std::vector<std::string> containers_;
};

const char* kNumbered =
    "i=0; while true; do i=$((i+1)); echo \"out $i\"; echo \"err $i\" >&2; usleep 100000; done";

TEST_F(RealEngine, StdoutAndStderrLinesReachTheChannelInOrder) {
  auto name = start("numbered", kNumbered);
  grant({name});
  follow(name);
  ASSERT_TRUE(zorvane::test::eventually(
      [&] { return numbers(name, "out").size() >= 15 && numbers(name, "err").size() >= 15; }, 20s));
  std::vector<int> out_order;
  for (auto& b : bodies(name))
    if (b.starts_with("out ")) out_order.push_back(std::atoi(b.c_str() + 4));
  for (std::size_t i = 0; i < out_order.size(); ++i) EXPECT_EQ(out_order[i], int(i) + 1);
  EXPECT_EQ(bodies(name)[0].back(), '\n');
  // The stored position trails the newest line by a minute.
  auto position = stored(name);
  ASSERT_TRUE(position);
  auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_NEAR(double(now_us - std::stoll(*position)), 60e6, 5e6);
}

// The positions written to a file that a sampler saw: a rename over it gives a new inode
// or change time. Sampling every 5 ms sees writes that come seconds apart.
class WriteSampler {
 public:
  explicit WriteSampler(std::filesystem::path path)
      : thread_([this, path = std::move(path)] {
          while (!done_) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) {
              auto text = zorvane::read_file(path);
              std::lock_guard l(mutex_);
              // The empty file that the first load makes is not a position.
              if (text && text->find("timestamp") != std::string::npos)
                if (seen_
                        .insert(
                            {st.st_ino, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec})
                        .second)
                  seen_at_.push_back(std::chrono::steady_clock::now());
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~WriteSampler() {
    done_ = true;
    thread_.join();
  }
  std::size_t versions() const {
    std::lock_guard l(mutex_);
    return seen_.size();
  }
  // When each one was first seen.
  std::vector<std::chrono::steady_clock::time_point> seen_at() const {
    std::lock_guard l(mutex_);
    return seen_at_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<ino_t, long long>> seen_;
  std::vector<std::chrono::steady_clock::time_point> seen_at_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// While a program prints, its position is written at most once per interval (the first at
// once); the newest one is written once it falls quiet, not at the next interval.
TEST_F(RealEngine, BusyProgramPositionIsWrittenOncePerIntervalAndTheLastWhenQuiet) {
  timings_.position_interval = std::chrono::hours(1);
  timings_.quiet_after = 3s;
  auto name = start("burst",
                    "i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo \"line $i\"; "
                    "usleep 100000; done; sleep 1000");
  WriteSampler writes(dir_.path() / "programs" / "log_positions" / (name + ".json"));
  grant({name});
  follow(name);
  ASSERT_TRUE(zorvane::test::eventually([&] { return numbers(name, "line").size() == 30; }, 20s));
  auto payloads = channels_.payloads(channel(name));
  ASSERT_TRUE(payloads.back().created_at && payloads.front().created_at);
  auto position_of = [](const auto& payload) {
    return std::to_string(*payload.created_at / 1000 - 60'000'000);
  };
  const std::string newest = position_of(payloads.back());
  // The first batch was stored at once; the later ones within the interval were not.
  auto early = stored(name);
  ASSERT_TRUE(early);
  EXPECT_GE(std::stoll(*early), std::stoll(position_of(payloads.front())));
  EXPECT_LT(std::stoll(*early), std::stoll(newest));
  EXPECT_TRUE(zorvane::test::eventually([&] { return stored(name) == newest; }, 15s))
      << stored(name).value_or("none") << " != " << newest;
  // The first batch's position and the quiet one (one, when the first batch took every line).
  EXPECT_LE(writes.versions(), 2u);
}

// A program that never falls quiet still has its position moved, once per interval.
TEST_F(RealEngine, BusyProgramPositionAdvancesOncePerInterval) {
  timings_.position_interval = 2s;
  timings_.quiet_after = std::chrono::hours(1);
  auto name = start("steady", kNumbered);
  WriteSampler writes(dir_.path() / "programs" / "log_positions" / (name + ".json"));
  grant({name});
  follow(name);
  ASSERT_TRUE(zorvane::test::eventually([&] { return writes.versions() >= 4; }, 30s));
  auto at = writes.seen_at();
  // Sampling may see a write a little late, never one that is not there.
  // The first after the start may come half an interval after the one before.
  for (std::size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], i == 1 ? 900ms : 1500ms) << i;
}

std::string RealEngine::follow_until_confirmed(std::string_view what) {
  timings_.position_interval = std::chrono::hours(1);
  auto name = start(what, kNumbered);
  open_pinged(name);
  follow(name);
  const bool confirmed = zorvane::test::eventually(
      [&] {
        return numbers(name, "out").size() >= 10 && shipper_.flags()->confirmed(name) &&
               stored(name);
      },
      20s);
  return confirmed ? name : std::string();
}

// A follower that is stopped writes the newest line a pong confirmed, with no replay margin:
// the next one sends again only lines after it, and skips none.
TEST_F(RealEngine, StoppedFollowerStoresItsNewestConfirmedLineAndTheNextSkipsNone) {
  const auto name = follow_until_confirmed("restart");
  ASSERT_FALSE(name.empty());
  const auto confirmed = *shipper_.flags()->confirmed(name);
  followers_.cancel_all();
  rt_.run(followers_.wait());
  auto settled = stored(name);
  ASSERT_TRUE(settled);
  const std::int64_t position = std::stoll(*settled);
  EXPECT_GE(position, confirmed);
  // It is the time of a line that went out, to the microsecond rounded up (an engine that
  // stamps whole seconds: just before that line's second).
  auto line_micros = [](const auto& p) { return (*p.created_at + 999) / 1000; };
  auto stands_for = [&](const auto& p) {
    return *p.created_at % 1'000'000'000 == 0 ? line_micros(p) - 1 : line_micros(p);
  };
  const auto first = channels_.payloads(channel(name));
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const auto& p) {
    return p.created_at && stands_for(p) == position;
  })) << position;

  const auto before = numbers(name, "out");
  TaskGroup again;
  again.start(rt_.ioc.get_executor(), "follower again",
              tail_logs(context_, name, manager_, timings_, shipper_.flags()));
  const bool more = zorvane::test::eventually(
      [&] { return numbers(name, "out").size() >= before.size() + 10; }, 30s);
  again.cancel_all();
  rt_.run(again.wait());
  ASSERT_TRUE(more);
  std::map<std::string, int> seen;
  for (auto& p : channels_.payloads(channel(name))) {
    if (++seen[p.body] == 2) {
      EXPECT_GT(line_micros(p), position) << p.body;
    }
  }
  auto all = numbers(name, "out");
  EXPECT_EQ(*all.rbegin() - *all.begin() + 1, int(all.size()));
}

// A follower stopped while its channel misses pings writes the newest line a pong confirmed:
// not the older stored position (the next follower would send minutes again), and not the
// lines sent into the silence, which may be lost.
TEST_F(RealEngine, FollowerStoppedDuringAHoldStoresTheNewestConfirmedLine) {
  const auto name = follow_until_confirmed("hold");
  ASSERT_FALSE(name.empty());
  auto early = stored(name);  // the first write, a replay minute back
  ASSERT_TRUE(early);
  channels_.set_silent(channel(name), true);
  ASSERT_TRUE(capture_.wait_for("Instructed to re-position the logs for program_id " + name, 20s));
  std::int64_t newest_before_hold = 0;
  for (auto& p : channels_.payloads(channel(name)))
    if (p.created_at)
      newest_before_hold = std::max(newest_before_hold, (*p.created_at + 999) / 1000);
  const auto at_hold = numbers(name, "out").size();
  ASSERT_TRUE(
      zorvane::test::eventually([&] { return numbers(name, "out").size() >= at_hold + 3; }, 20s));
  followers_.cancel_all();
  rt_.run(followers_.wait());
  channels_.set_silent(channel(name), false);
  auto settled = stored(name);
  ASSERT_TRUE(settled);
  EXPECT_GT(std::stoll(*settled), std::stoll(*early));
  EXPECT_LE(std::stoll(*settled), newest_before_hold);
}

// A channel whose server stops answering pings (it still takes frames) is removed and
// opened again, and the program-logs task starts over, as the link does on a new channel:
// every line printed meanwhile arrives.
TEST_F(RealEngine, SilentChannelReopenedLosesNoLine) {
  auto name = start("silent", kNumbered);
  open_pinged(name);
  const auto restarts = shipper_.restarts();
  follow(name);
  ASSERT_TRUE(zorvane::test::eventually([&] { return numbers(name, "out").size() >= 10; }, 20s));
  channels_.set_silent(channel(name), true);
  ASSERT_TRUE(capture_.wait_for(
      "Channel '" + channel(name) + "' failed to respond after 3 pings. Removing it.", 30s));
  channels_.set_silent(channel(name), false);
  // The new channel asks for the program-logs task to start over.
  ASSERT_TRUE(zorvane::test::eventually([&] { return shipper_.restarts() > restarts; }, 20s));
  followers_.cancel_all();
  rt_.run(followers_.wait());
  const int removed_at = *numbers(name, "out").rbegin();
  TaskGroup again;
  again.start(rt_.ioc.get_executor(), "follower again",
              tail_logs(context_, name, manager_, timings_, shipper_.flags()));
  const bool more = zorvane::test::eventually(
      [&] { return *numbers(name, "out").rbegin() >= removed_at + 30; }, 40s);
  again.cancel_all();
  rt_.run(again.wait());
  ASSERT_TRUE(more);
  auto got = numbers(name, "out");
  std::vector<int> missing;
  for (int i = 1; i <= *got.rbegin(); ++i)
    if (!got.contains(i)) missing.push_back(i);
  EXPECT_TRUE(missing.empty()) << fmt::format("missing: {}", fmt::join(missing, " "));
}

TEST_F(RealEngine, TerminalOutputIsNotForwarded) {
  auto tty = start("tty", kNumbered, /*tty=*/true);
  auto plain = start("plain", kNumbered);
  grant({tty, plain});
  follow(tty);
  follow(plain);
  ASSERT_TRUE(zorvane::test::eventually([&] { return numbers(plain, "out").size() >= 20; }, 20s));
  EXPECT_TRUE(bodies(tty).empty());
}

TEST_F(RealEngine, LinesOfEveryRunOfACrashingProgramArrive) {
  const char* script =
      "n=$(cat /runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > /runs; "
      "for i in 1 2 3; do echo \"run $n line $i\"; done; sleep 1; exit 1";
  auto name = start("crash", script, false, /*restart=*/true);
  grant({name});
  follow(name);
  auto has_run = [&](int run) {
    int lines = 0;
    for (auto& b : bodies(name)) lines += b.starts_with(fmt::format("run {} line", run)) ? 1 : 0;
    return lines >= 3;
  };
  ASSERT_TRUE(
      zorvane::test::eventually([&] { return has_run(1) && has_run(2) && has_run(3); }, 40s))
      << fmt::format("{}", fmt::join(bodies(name), ""));
}

TEST_F(RealEngine, ProgramLogsTaskFollowsProgramsWithContainersAndStopsThemAll) {
  auto a = start("task-a", kNumbered);
  auto b = start("task-b", kNumbered);
  grant({a, b});
  cloud_.set_reply(
      "GET", FakeCloud::kPrograms,
      test::TestReply::json(fmt::format(
          R"({{"programs":[{{"id":"{}","name":"A","hardRealtime":false}},{{"id":"missing","name":"M","hardRealtime":false}},{{"id":"{}","name":"B","hardRealtime":false}}]}})",
          a, b)));
  auto [stop, stop_rx] = make_watch(false);
  auto done = asio::co_spawn(rt_.ioc, start_program_logs(context_, stop_rx, manager_, timings_),
                             asio::use_future);
  ASSERT_TRUE(zorvane::test::eventually(
      [&] { return numbers(a, "out").size() >= 5 && numbers(b, "out").size() >= 5; }, 20s));
  EXPECT_TRUE(capture_.contains(
      "Starting fetching and sending program logs for any active program channels."));
  auto followed = [&] {
    auto programs = agent_status::snapshot().programs_with_logs_followed;
    return programs.contains(a) || programs.contains(b);
  };
  // A write of false ends the followers but not the task: it still waits for the next
  // write, which is the one it answers with the shutdown line.
  stop.send(false);
  ASSERT_TRUE(zorvane::test::eventually([&] { return !followed(); }, 10s));
  ASSERT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(capture_.count("Shutdown signal received for program logs, exiting."), 0u);
  stop.send(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  EXPECT_EQ(capture_.count("Shutdown signal received for program logs, exiting."), 1u);
  EXPECT_EQ(capture_.count("Stopped fetching and sending program logs."), 1u);
  // Nothing is sent once the task has ended. A line sent now goes on the same connections
  // after anything a follower wrote before it.
  auto sent = channels_.frames(channel(a)).size() + channels_.frames(channel(b)).size();
  const std::string last = "the task has ended\n";
  for (const auto& program : {a, b}) {
    ASSERT_TRUE(rt_.run(send_log(root(), program, "2024-05-01T12:00:00Z " + last, manager_)));
  }
  ASSERT_TRUE(zorvane::test::eventually(
      [&] {
        auto in_a = bodies(a), in_b = bodies(b);
        return std::count(in_a.begin(), in_a.end(), last) == 1 &&
               std::count(in_b.begin(), in_b.end(), last) == 1;
      },
      10s));
  EXPECT_EQ(channels_.frames(channel(a)).size() + channels_.frames(channel(b)).size(), sent + 2);
}

TEST_F(Tailing, UnreachableCloudStartsNothing) {
  cloud_.set_reply("GET", FakeCloud::kPrograms, test::TestReply::status_only(500));
  grant({});
  auto [stop, stop_rx] = make_watch(false);
  rt_.run(start_program_logs(context_, stop_rx, manager_, timings_));
  EXPECT_TRUE(capture_.contains("Could not get remote state, so didn't start program logging."));
}

}  // namespace
}  // namespace zorvane::logs
