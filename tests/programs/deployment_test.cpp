// Deployments end to end: the agent binary gets "deploy:advise" as a queue frame, pulls from
// the local registry, fetches the bundle from the fake cloud and runs the program on the
// real engine.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "docker/docker_manager.h"
#include "docker/docker_test_util.h"
#include "net/http_client.h"
#include "positions/log_positions.h"
#include "programs/zip_fixture.h"
#include "programs/zip_manager.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/real_engine.h"
#include "support/test_ca.h"

namespace zorvane::programs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using docker::test::ScopedEnv;
using docker::test::unique_name;
using zorvane::test::AgentProcess;
using zorvane::test::FakeCloud;
using zorvane::test::FakeQueue;
using zorvane::test::make_zip;
using zorvane::test::run;
using zorvane::test::TestReply;
using zorvane::test::TestRequest;
using zorvane::test::ZipEntry;

const std::string kTopic = FakeCloud::kDefaultChannel;
constexpr const char* kRegistryUser = "zvn-test";
constexpr const char* kRegistryPassword = "zvn-test-secret";

using RealEngine = zorvane::test::RealEngineTest;
constexpr const char* kImage = "zorvane-test/busybox:latest";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Advice {
  std::string build_id;
  std::string program_id;
  std::string bundle_url;
  std::string host = "127.0.0.1:5055";
  std::string image = kImage;

  std::string text() const {
    json::object data;
    data["deviceName"] = "dev-" + build_id;
    data["buildId"] = build_id;
    data["registry"] =
        json::object{{"host", host}, {"username", kRegistryUser}, {"password", kRegistryPassword}};
    data["program"] = json::object{{"id", program_id},
                                   {"name", "App " + program_id},
                                   {"bundleUrl", bundle_url},
                                   {"imageName", image}};
    data["accessibility"] = json::object{{"isVisibleOnDeviceAppScreen", true},
                                         {"deviceScreenAppUrl", "http://127.0.0.1:8080/"}};
    return json::serialize(json::object{{"type", "deploy:advise"}, {"data", std::move(data)}});
  }
};

class Deployment : public RealEngine {
 protected:
  void SetUp() override {
    RealEngine::SetUp();
    if (IsSkipped()) return;
    if (!registry_up()) GTEST_SKIP() << "no registry on 127.0.0.1:5055";
    agent_dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret-value\n");
    agent_ = std::make_unique<AgentProcess>(
        agent_dir_.path(), std::vector<std::string>{"start"},
        std::map<std::string, std::string>{
            {"ZORVANE_API_URL", cloud_.base_url()},
            {"ZORVANE_QUEUE_CONSUMER_URL", queue_.consumer_base_url()},
            {"ZORVANE_PROGRAMS_DIR", programs_.path().string()},
            {"SSL_CERT_FILE", zorvane::test::TestCa::get().ca_file().string()},
            {"LOG_FILTER_LEVEL", "debug"}});
    ASSERT_TRUE(queue_.wait_for_consumer(0, 15s)) << agent_->stderr_text();
  }

  // Builds logs of one build: "info|[Agent] ..." in the order received.
  std::vector<std::string> build_logs(const std::string& build_id) const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests(FakeCloud::kAddLog)) {
      auto body = json::parse(r.body).as_object();
      if (body.at("buildId") != build_id.c_str()) continue;
      out.push_back(std::string(body.at("buildLogType").as_string()) + "|" +
                    std::string(body.at("message").as_string()));
    }
    return out;
  }

  std::size_t completions(const std::string& build_id) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests(FakeCloud::kSetCompleted)) {
      n += json::parse(r.body).at("buildId") == build_id.c_str();
    }
    return n;
  }

  // Publishes the command and waits until the agent acknowledged it.
  void deploy(const std::string& text) {
    const auto acked = queue_.acks().size();
    queue_.publish(kTopic, text);
    ASSERT_TRUE(queue_.wait_for_acks(acked + 1, 90s)) << agent_->stderr_text();
  }

  void set_device_programs(const std::string& programs_json) {
    cloud_.set_reply("GET", FakeCloud::kPrograms,
                     TestReply::json(R"({"programs":)" + programs_json + "}"));
  }

  std::string container_id(const std::string& name) {
    auto c = inspect(name);
    return c.empty() ? std::string() : std::string(c.at("Id").as_string());
  }

  // The program's log position as the agent last stored it.
  std::optional<std::string> stored_position(const std::string& id) const {
    auto text = read_file(programs_.path() / "log_positions" / (id + ".json"));
    auto stored = positions::LogPositions::from_json(text, id);
    return stored ? stored->get_timestamp(id) : std::nullopt;
  }

  // The program's log lines that reached its channel, in arrival order.
  std::vector<std::string> channel_lines(const std::string& channel) const {
    std::vector<std::string> out;
    for (const auto& p : channels_.payloads(channel)) out.push_back(p.body);
    return out;
  }

  FakeCloud cloud_;
  FakeQueue queue_;
  zorvane::test::FakeChannels channels_;
  zorvane::test::TempDir agent_dir_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Deployment, NewProgramThenRedeploymentReplacesContainerAndFiles) {
  const std::string id = unique_name("deploy");
  containers_.push_back(id);
  set_device_programs(R"([{"id":")" + id + R"(","name":"App","hardRealtime":false}])");
  // The program's log channel is granted only now: the deployment's channel refresh opens it.
  const std::string channel = "program-log-channel-" + id;
  cloud_.set_reply(
      "GET", FakeCloud::kChannels,
      TestReply::json(zorvane::test::grants_body({{channels_.url(channel), channel, id}})));
  Advice first{"b-first-" + id, id,
               cloud_.host_bundle(
                   "v1.zip", make_zip({{"init.py", "v1"}, {"lib/", ""}, {"lib/util.py", "util"}}))};
  // The frame is acknowledged only once the deployment has ended.
  auto acks_at_completion = std::make_shared<std::optional<std::size_t>>();
  cloud_.set_handler("POST", FakeCloud::kSetCompleted,
                     [acks_at_completion, queue = &queue_](const TestRequest&) {
                       if (!*acks_at_completion) *acks_at_completion = queue->acks().size();
                       return TestReply::json("{}");
                     });

  deploy(first.text());
  ASSERT_EQ(completions(first.build_id), 1u) << agent_->stderr_text();
  EXPECT_EQ(*acks_at_completion, 0u);
  const std::string first_container = container_id(id);
  ASSERT_FALSE(first_container.empty());
  EXPECT_EQ(build_logs(first.build_id),
            (std::vector<std::string>{
                "info|[Agent] Received deployment request. Agent version is 1.0.20.",
                "info|[Agent] Pulling down image from Zorvane's servers. This may take some time "
                "depending on their size.",
                "info|[Agent] Stopping existing program, if required.",
                "info|[Agent] Starting container " + first_container + " on device.",
                "info|[Agent] Done."}));
  EXPECT_EQ(cloud_.count(FakeCloud::kSetFailed), 0u);

  auto c = inspect(id);
  EXPECT_EQ(c.at("State").at("Running"), true);
  const auto& host = c.at("HostConfig").as_object();
  EXPECT_EQ(json::serialize(host.at("Binds")),
            json::serialize(json::array{(programs_.path() / id).string() + ":/usr/src/app:rw"}));
  EXPECT_EQ(host.at("NetworkMode"), "host");
  EXPECT_EQ(host.at("Privileged"), true);
  EXPECT_EQ(host.at("RestartPolicy").at("Name"), "always");
  const auto& config = c.at("Config").as_object();
  EXPECT_EQ(config.at("Image"), "127.0.0.1:5055/zorvane-test/busybox:latest");
  EXPECT_EQ(json::serialize(config.at("Labels")),
            json::serialize(json::object{{"zvn.app.appIcon", "none"},
                                         {"zvn.app.appName", "App " + id},
                                         {"zvn.app.appUrl", "http://127.0.0.1:8080/"},
                                         {"zvn.app.isVisible", "true"}}));
  EXPECT_NE(json::serialize(config.at("Cmd")).find("echo zorvane test container up"),
            std::string::npos);  // the image's own command
  EXPECT_EQ(read_file(programs_.path() / id / "init.py"), "v1");
  EXPECT_EQ(read_file(programs_.path() / id / "lib/util.py"), "util");
  EXPECT_FALSE(fs::exists(programs_.path() / ZipManager::kStagingName));
  EXPECT_NE(read_file(agent_dir_.path() / "config/default.yml")
                .find("device_name: \"dev-" + first.build_id + "\""),
            std::string::npos);
  EXPECT_TRUE(agent_->wait_for_line("INFO: No container with name " + id + " found.", 1s));
  EXPECT_EQ(agent_->count_lines("Unable to update managed channels"), 0u);
  // The marker line, then the program's own output once its logs were restarted.
  const std::string marker =
      "########### Deployment ID " + first.build_id + " Deployed #############";
  const std::string up = "zorvane test container up\n";  // as the engine gives the line
  ASSERT_TRUE(zorvane::test::eventually(
      [&] {
        auto lines = channel_lines(channel);
        return std::count(lines.begin(), lines.end(), up) == 1;
      },
      30s))
      << fmt::format("{}", fmt::join(channel_lines(channel), "|")) << agent_->stderr_text();
  {
    auto lines = channel_lines(channel);
    auto at_marker = std::find(lines.begin(), lines.end(), marker);
    ASSERT_NE(at_marker, lines.end());
    EXPECT_LT(at_marker, std::find(lines.begin(), lines.end(), up));
  }

  // Second deployment of the same program, the registry host given with its "/". An
  // overview request arriving meanwhile waits until the deployment has ended.
  Advice second{"b-second-" + id, id, cloud_.host_bundle("v2.zip", make_zip({{"init.py", "v2"}})),
                "127.0.0.1:5055/"};
  acks_at_completion->reset();
  const auto second_message = queue_.publish(kTopic, second.text());
  ASSERT_TRUE(
      agent_->wait_for_line("Container with name " + id + " exists, starting removal.", 60s));
  const auto overview_message = queue_.publish(kTopic, R"({"type":"request:program-overview"})");
  ASSERT_TRUE(queue_.wait_for_acks(3, 90s)) << agent_->stderr_text();
  EXPECT_EQ(*acks_at_completion, 1u);
  const auto acks = queue_.acks();
  EXPECT_NE(acks[1].frame.find(second_message), std::string::npos);
  EXPECT_NE(acks[2].frame.find(overview_message), std::string::npos);

  const std::string second_container = container_id(id);
  EXPECT_NE(second_container, first_container);
  EXPECT_EQ(inspect(id).at("State").at("Running"), true);
  EXPECT_EQ(build_logs(second.build_id).at(3),
            "info|[Agent] Starting container " + second_container + " on device.");
  EXPECT_EQ(completions(second.build_id), 1u);
  EXPECT_EQ(read_file(programs_.path() / id / "init.py"), "v2");
  EXPECT_FALSE(fs::exists(programs_.path() / id / "lib"));
  EXPECT_FALSE(fs::exists(programs_.path() / ZipManager::kStagingName));
  // The new container's line follows; the earlier container's is not sent again.
  ASSERT_TRUE(zorvane::test::eventually(
      [&] {
        auto lines = channel_lines(channel);
        return std::count(lines.begin(), lines.end(), up) >= 2;
      },
      30s))
      << agent_->stderr_text();
  // The pass that sent the new container's line ends by storing its position (a minute
  // before the line, or the line itself once its follower stopped): a resend from that pass
  // would have come by then.
  {
    std::int64_t up_at = 0;
    for (const auto& p : channels_.payloads(channel))
      if (p.body == up && p.created_at) up_at = *p.created_at;
    const std::string replayed = std::to_string(up_at / 1000 - 60'000'000);
    const std::string settled = std::to_string((up_at + 999) / 1000);
    EXPECT_TRUE(zorvane::test::eventually(
        [&] {
          auto position = stored_position(id);
          return position == replayed || position == settled;
        },
        30s))
        << stored_position(id).value_or("none") << " is neither " << replayed << " nor " << settled;
  }
  {
    auto lines = channel_lines(channel);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), up), 2);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   "########### Deployment ID " + second.build_id + " Deployed #############"),
        1);
  }

  // A third one, during which the cloud becomes unreachable: the mode only changes once
  // the deployment has ended.
  Advice third{"b-third-" + id, id, cloud_.host_bundle("v3.zip", make_zip({{"init.py", "v3"}}))};
  queue_.publish(kTopic, third.text());
  zorvane::test::eventually([&] { return agent_->count_lines("exists, starting removal.") >= 2; },
                            60s);
  ASSERT_EQ(agent_->count_lines("exists, starting removal."), 2u);
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  ASSERT_TRUE(agent_->wait_for_line("Transitioning from online mode to autonomous mode.", 60s))
      << agent_->stderr_text();
  EXPECT_EQ(completions(third.build_id), 1u);
  const auto lines = agent_->stderr_lines();
  std::size_t last_started = 0, transition = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Container started successfully.") != std::string::npos) last_started = i;
    if (lines[i].find("Transitioning from online mode") != std::string::npos) transition = i;
  }
  EXPECT_LT(last_started, transition) << agent_->stderr_text();
  EXPECT_EQ(read_file(programs_.path() / id / "init.py"), "v3");
  cloud_.set_reply("POST", FakeCloud::kSetCompleted, TestReply::json("{}"));
}

TEST_F(Deployment, FailuresLeaveTheEarlierProgramRunningOnItsFiles) {
  const std::string id = unique_name("keep");
  containers_.push_back(id);
  const std::string good_zip = make_zip({{"init.py", "v1"}});
  Advice good{"b-good-" + id, id, cloud_.host_bundle("good.zip", good_zip)};
  deploy(good.text());
  ASSERT_EQ(completions(good.build_id), 1u) << agent_->stderr_text();
  const std::string running = container_id(id);
  ASSERT_FALSE(running.empty());

  const std::string truncated =
      cloud_.host_bundle("cut.zip", good_zip.substr(0, good_zip.size() / 2));
  ZipEntry bad_entry{"init.py", "v-bad"};
  bad_entry.corrupt_crc = true;
  const std::string bad_crc = cloud_.host_bundle("crc.zip", make_zip({bad_entry, {"x.py", "x"}}));
  const std::string fine = cloud_.host_bundle("fine.zip", make_zip({{"init.py", "v-new"}}));
  const std::string unbundle =
      "error|[Agent] Deployment failed. Could not perform un-bundle step successfully.";
  const std::string unpull =
      "error|[Agent] Deployment failed. Could not perform image pull step successfully.";
  struct Case {
    std::string name;
    std::string bundle_url;
    std::string image;
    std::string last_line;
  };
  const Case cases[] = {
      {"pull", fine, "zorvane-test/missing:1", unpull},
      {"truncated", truncated, kImage, unbundle},
      {"crc", bad_crc, kImage, unbundle},
      {"both", truncated, "zorvane-test/missing:1", unbundle},
      {"404", cloud_.base_url() + "/bundles/none.zip", kImage, unbundle},
  };
  for (const auto& c : cases) {
    Advice advice{"b-" + c.name + "-" + id, id, c.bundle_url, "127.0.0.1:5055", c.image};
    deploy(advice.text());
    const auto logs = build_logs(advice.build_id);
    ASSERT_EQ(logs.size(), 3u) << c.name << "\n" << agent_->stderr_text();
    EXPECT_EQ(logs[2], c.last_line) << c.name;
    EXPECT_EQ(completions(advice.build_id), 0u) << c.name;
    EXPECT_EQ(container_id(id), running) << c.name;
    EXPECT_EQ(inspect(id).at("State").at("Running"), true) << c.name;
    EXPECT_EQ(read_file(programs_.path() / id / "init.py"), "v1") << c.name;
    EXPECT_FALSE(fs::exists(programs_.path() / id / "x.py")) << c.name;
  }
  EXPECT_EQ(agent_->count_lines("Stopping existing program"), 1u);  // the good one's
  EXPECT_EQ(agent_->count_lines("starting removal"), 0u);

  // Ids that name the agent's own folders are refused before anything is touched.
  fs::create_directories(programs_.path() / "log_positions");
  std::ofstream(programs_.path() / "log_positions" / id) << R"({"last_position":1})";
  for (const std::string reserved : {"log_positions", ".deploy-staging", "..", ""}) {
    deploy(Advice{"b-reserved", reserved, fine}.text());
  }
  EXPECT_EQ(agent_->count_lines("ERROR: Refusing to deploy program"), 4u);
  EXPECT_EQ(
      build_logs("b-reserved"),
      std::vector<std::string>(
          4, "error|[Agent] Deployment failed. The program id cannot name a program folder."));
  EXPECT_TRUE(fs::exists(programs_.path() / "log_positions" / id));

  // Unreadable manifests: the line, nothing sent to the cloud.
  const auto logs_before = cloud_.count(FakeCloud::kAddLog);
  for (
      const char* text :
      {R"({"type":"deploy:advise"})",
       R"({"type":"deploy:advise","data":{"deviceName":"d","buildId":"b","registry":{"host":"","username":"","password":""},"program":{"id":"a","name":"n","bundleUrl":"u","imageName":"i"}}})",
       R"({"type":"deploy:advise","data":{"deviceName":"d","deviceName":"d","buildId":"b","registry":{"host":"","username":"","password":""},"program":{"id":"a","name":"n","bundleUrl":"u","imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":true}}})"}) {
    deploy(text);
  }
  EXPECT_EQ(
      agent_->count_lines(
          "ERROR: Got an advisory to start deployment but could not deserialize the request."),
      3u);
  EXPECT_EQ(cloud_.count(FakeCloud::kAddLog), logs_before);
}

TEST_F(Deployment, HardRealTimeFromTheLastEntryAndAFailedStartIsReported) {
  const std::string id = unique_name("rt");
  containers_.push_back(id);
  set_device_programs(R"([{"id":")" + id + R"(","name":"A","hardRealtime":false},)" +
                      R"({"id":"other","name":"B","hardRealtime":false},)" + R"({"id":")" + id +
                      R"(","name":"A","hardRealtime":true}])");
  Advice advice{"b-rt-" + id, id, cloud_.host_bundle("rt.zip", make_zip({{"init.py", "rt"}}))};
  deploy(advice.text());
  EXPECT_TRUE(agent_->wait_for_line("INFO: Hard realtime enabled.", 1s));
  auto c = inspect(id);
  ASSERT_FALSE(c.empty()) << agent_->stderr_text();
  EXPECT_EQ(json::serialize(c.at("Config").at("Cmd")),
            R"(["chrt","-r","99","python","-u","./init.py"])");
  // The test image has no chrt: the engine refuses the start, and the cloud hears why.
  EXPECT_TRUE(agent_->wait_for_line("ERROR: Failed to start container: ", 1s));
  const auto logs = build_logs(advice.build_id);
  ASSERT_EQ(logs.size(), 5u) << agent_->stderr_text();
  EXPECT_EQ(logs[3], "info|[Agent] Starting container " + std::string(c.at("Id").as_string()) +
                         " on device.");
  EXPECT_EQ(logs[4].rfind("error|[Agent] Deployment failed. Could not start the container: ", 0),
            0u)
      << logs[4];
  EXPECT_NE(logs[4].find("chrt"), std::string::npos) << logs[4];
  EXPECT_EQ(completions(advice.build_id), 0u);
}

}  // namespace
}  // namespace zorvane::programs
