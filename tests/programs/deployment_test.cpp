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

#include "core/process.h"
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
#include "support/raw_http.h"
#include "support/real_engine.h"
#include "support/test_ca.h"

namespace zorvane::programs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using docker::test::unique_name;
using zorvane::test::AgentProcess;
using zorvane::test::FakeCloud;
using zorvane::test::FakeQueue;
using zorvane::test::make_zip;
using zorvane::test::run;
using zorvane::test::TestReply;
using zorvane::test::TestRequest;
using zorvane::test::ZipEntry;

// The channel on which the tests publish their commands to the agent.
const std::string kTopic = FakeCloud::kDefaultChannel;
constexpr const char* kRegistryUser = "zvn-test";
constexpr const char* kRegistryPassword = "zvn-test-secret";

using RealEngine = zorvane::test::RealEngineTest;
constexpr const char* kImage = "zorvane-test/busybox:latest";
const std::string kUpLine = "zorvane test container up\n";  // as the engine gives the line

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Filled by position: build id, program id and bundle address, then optionally the host and the
// image, as the failure cases do.
struct Advice {
  std::string build_id;
  std::string program_id;
  std::string bundle_url;
  std::string host = "127.0.0.1:5055";
  std::string image = kImage;

  std::string text() const {
    json::object data;
    // Derived from the build id so that a test can tell which deployment last wrote the device
    // name into the agent's configuration.
    data["deviceName"] = "dev-" + build_id;
    data["buildId"] = build_id;
    data["registry"] =
        json::object{{"host", host}, {"username", kRegistryUser}, {"password", kRegistryPassword}};
    data["program"] = json::object{{"id", program_id},
                                   {"name", "App " + program_id},
                                   {"bundleUrl", bundle_url},
                                   {"imageName", image}};
    // "appIcon" is left out on purpose of the defaults: the container's label for it is then
    // expected to be "none".
    data["accessibility"] = json::object{{"isVisibleOnDeviceAppScreen", true},
                                         {"deviceScreenAppUrl", "http://127.0.0.1:8080/"}};
    return json::serialize(json::object{{"type", "deploy:advise"}, {"data", std::move(data)}});
  }
};

class Deployment : public RealEngine {
 protected:
  void SetUp() override {
    RealEngine::SetUp();
    // A skip in the base class returns here like a normal call, so it has to be checked, or the
    // agent would be started without an engine.
    if (IsSkipped()) return;
    if (!registry_up()) GTEST_SKIP() << "no registry on 127.0.0.1:5055";
    // Has to be in place before the agent starts in this folder on the next lines.
    agent_dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret-value\n");
    agent_ = std::make_unique<AgentProcess>(
        agent_dir_.path(), std::vector<std::string>{"start"},
        std::map<std::string, std::string>{
            {"ZORVANE_API_URL", cloud_.base_url()},
            {"ZORVANE_QUEUE_CONSUMER_URL", queue_.consumer_base_url()},
            {"ZORVANE_PROGRAMS_DIR", programs_.path().string()},
            {"SSL_CERT_FILE", zorvane::test::TestCa::get().ca_file().string()},
            {"LOG_FILTER_LEVEL", "debug"}});
    // Publishing starts once the agent's consumer is connected. Without this wait a test could
    // send its command before anyone is listening.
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
      // The comparison gives 0 or 1, so the sum is the number of completion calls for this build.
      n += json::parse(r.body).at("buildId") == build_id.c_str();
    }
    return n;
  }

  // Publishes the command and waits until the agent acknowledged it.
  void deploy(const std::string& text) {
    // Counted before publishing; taken afterwards, a quick acknowledgement would already be
    // included and the wait would look for one too many.
    const auto acked = queue_.acks().size();
    queue_.publish(kTopic, text);
    // A fatal assertion inside a helper returns from the helper alone, so the calling test goes on
    // and has to check the outcome itself. The long limit leaves room for the image pull.
    ASSERT_TRUE(queue_.wait_for_acks(acked + 1, 90s)) << agent_->stderr_text();
  }

  void set_device_programs(const std::string& programs_json) {
    cloud_.set_reply("GET", FakeCloud::kPrograms,
                     TestReply::json(R"({"programs":)" + programs_json + "}"));
  }

  std::string container_id(const std::string& name) {
    auto c = inspect(name);
    // No container by that name gives an empty string, which callers check before they compare
    // ids.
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

  // A new program whose log channel is granted only now, so that the deployment's channel
  // refresh opens it; its first deployment, done.
  void deploy_new_program(const std::string& prefix, std::string& id, std::string& channel,
                          Advice& first) {
    id = unique_name(prefix);
    containers_.push_back(id);
    set_device_programs(R"([{"id":")" + id + R"(","name":"App","hardRealtime":false}])");
    channel = "program-log-channel-" + id;
    cloud_.set_reply(
        "GET", FakeCloud::kChannels,
        TestReply::json(zorvane::test::grants_body({{channels_.url(channel), channel, id}})));
    first =
        Advice{"b-first-" + id, id,
               cloud_.host_bundle(
                   "v1.zip", make_zip({{"init.py", "v1"}, {"lib/", ""}, {"lib/util.py", "util"}}))};
    deploy(first.text());
    ASSERT_EQ(completions(first.build_id), 1u) << agent_->stderr_text();
  }

  // How often the channel got the test container's one line.
  std::size_t up_lines(const std::string& channel) const {
    auto lines = channel_lines(channel);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), kUpLine));
  }

  // The agent's local page port, from the configuration the agent was started with.
  std::uint16_t http_port() const {
    const auto text = read_file(agent_dir_.path() / "config/default.yml");
    const auto at = text.find("http_port: ");
    return at == std::string::npos ? 0
                                   : static_cast<std::uint16_t>(std::stoi(text.substr(at + 11)));
  }

  // The agent is declared last and is therefore destroyed first, while the cloud, the queue and
  // the channels it talks to still exist.
  FakeCloud cloud_;
  FakeQueue queue_;
  zorvane::test::FakeChannels channels_;
  zorvane::test::TempDir agent_dir_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Deployment, NewProgramIsPulledStartedAndShipsItsLines) {
  // The frame is acknowledged only once the deployment has ended.
  auto acks_at_completion = std::make_shared<std::optional<std::size_t>>();
  cloud_.set_handler("POST", FakeCloud::kSetCompleted,
                     [acks_at_completion, queue = &queue_](const TestRequest&) {
                       if (!*acks_at_completion) *acks_at_completion = queue->acks().size();
                       return TestReply::json("{}");
                     });
  std::string id, channel;
  Advice first;
  ASSERT_NO_FATAL_FAILURE(deploy_new_program("deploy", id, channel, first));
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
  // Podman reports the bind with the propagation and recursion it applied.
  const std::string bind = (programs_.path() / id).string() + ":/usr/src/app:rw" +
                           (engine_is_podman() ? ",rprivate,rbind" : "");
  EXPECT_EQ(json::serialize(host.at("Binds")), json::serialize(json::array{bind}));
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
  ASSERT_TRUE(zorvane::test::eventually([&] { return up_lines(channel) == 1; }, 30s))
      << fmt::format("{}", fmt::join(channel_lines(channel), "|")) << agent_->stderr_text();
  auto lines = channel_lines(channel);
  auto at_marker = std::find(lines.begin(), lines.end(), marker);
  ASSERT_NE(at_marker, lines.end());
  EXPECT_LT(at_marker, std::find(lines.begin(), lines.end(), kUpLine));
}

// The registry host given with its "/". An overview request arriving meanwhile waits until
// the deployment has ended.
TEST_F(Deployment, RedeploymentReplacesContainerAndFilesAndShipsTheNewLineOnce) {
  std::string id, channel;
  Advice first;
  ASSERT_NO_FATAL_FAILURE(deploy_new_program("redeploy", id, channel, first));
  const std::string first_container = container_id(id);
  ASSERT_TRUE(zorvane::test::eventually([&] { return up_lines(channel) == 1; }, 30s))
      << agent_->stderr_text();

  auto acks_at_completion = std::make_shared<std::optional<std::size_t>>();
  cloud_.set_handler("POST", FakeCloud::kSetCompleted,
                     [acks_at_completion, queue = &queue_](const TestRequest&) {
                       if (!*acks_at_completion) *acks_at_completion = queue->acks().size();
                       return TestReply::json("{}");
                     });
  Advice second{"b-second-" + id, id, cloud_.host_bundle("v2.zip", make_zip({{"init.py", "v2"}})),
                "127.0.0.1:5055/"};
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
  const auto second_logs = build_logs(second.build_id);
  EXPECT_EQ(second_logs.size() > 3 ? second_logs[3] : "(none)",
            "info|[Agent] Starting container " + second_container + " on device.");
  EXPECT_EQ(completions(second.build_id), 1u);
  EXPECT_EQ(read_file(programs_.path() / id / "init.py"), "v2");
  EXPECT_FALSE(fs::exists(programs_.path() / id / "lib"));
  EXPECT_FALSE(fs::exists(programs_.path() / ZipManager::kStagingName));

  // The new container's line follows; the earlier container's is not sent again.
  ASSERT_TRUE(zorvane::test::eventually([&] { return up_lines(channel) >= 2; }, 30s))
      << agent_->stderr_text();
  // The pass that sent the new container's line ends by storing its position (a minute
  // before the line, or the line itself once its follower stopped): a resend from that pass
  // would have come by then.
  std::int64_t up_at = 0;
  for (const auto& p : channels_.payloads(channel))
    if (p.body == kUpLine && p.created_at) up_at = *p.created_at;
  const std::string replayed = std::to_string(up_at / 1000 - 60'000'000);
  const std::string settled = std::to_string((up_at + 999) / 1000);
  EXPECT_TRUE(zorvane::test::eventually(
      [&] {
        auto position = stored_position(id);
        return position == replayed || position == settled;
      },
      30s))
      << stored_position(id).value_or("none") << " is neither " << replayed << " nor " << settled;
  EXPECT_EQ(up_lines(channel), 2u);
  auto lines = channel_lines(channel);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "########### Deployment ID " + second.build_id + " Deployed #############"),
            1);
}

// A deployment held up by a slow bundle download: the local page and `status` answer
// meanwhile, and the cloud going away changes the mode only once the deployment has ended.
TEST_F(Deployment, DuringADeploymentTheModeHoldsAndItsReadersAnswer) {
  const std::string id = unique_name("hold");
  containers_.push_back(id);
  TestReply slow;
  slow.headers = {{"Content-Type", "application/zip"}};
  slow.body = make_zip({{"init.py", "held"}});
  slow.delay = 15s;
  cloud_.set_reply("GET", "/bundles/slow.zip", slow);
  Advice advice{"b-hold-" + id, id, cloud_.base_url() + "/bundles/slow.zip"};
  queue_.publish(kTopic, advice.text());
  ASSERT_TRUE(cloud_.wait_for("/bundles/slow.zip", 1, 30s)) << agent_->stderr_text();

  const auto port = http_port();
  ASSERT_NE(port, 0);
  const auto asked = std::chrono::steady_clock::now();
  auto state = zorvane::test::http_exchange(port, "GET", "/state", {}, 5s);
  const auto state_took = std::chrono::steady_clock::now() - asked;
  const auto status_asked = std::chrono::steady_clock::now();
  AgentProcess status(agent_dir_.path(), {"status", "--json"});
  const auto status_exit = status.wait_exit(10s);
  const auto status_took = std::chrono::steady_clock::now() - status_asked;
  // Both answers came while the deployment was still in hand.
  EXPECT_EQ(completions(advice.build_id), 0u);
  EXPECT_TRUE(queue_.acks().empty());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, R"({"state":"online"})");
  const auto ms = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  RecordProperty("state_ms", ms(state_took));
  RecordProperty("status_command_ms", ms(status_took));  // a process of its own, start included
  EXPECT_EQ(status_exit, 0) << status.stderr_text();
  EXPECT_NE(status.stdout_text().find(R"("mode":"online")"), std::string::npos)
      << status.stdout_text();

  // The cloud goes away: every answer given while the deployment is still in hand (its end
  // not yet reported after the answer came) says online.
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, TestReply::status_only(500));
  std::size_t answers_during = 0;
  ASSERT_TRUE(zorvane::test::eventually(
      [&] {
        auto r = zorvane::test::http_exchange(port, "GET", "/state", {}, 5s);
        if (completions(advice.build_id) != 0) return true;
        EXPECT_TRUE(r && r->body == R"({"state":"online"})");
        ++answers_during;
        return false;
      },
      60s));
  EXPECT_GT(answers_during, 0u);

  ASSERT_TRUE(agent_->wait_for_line("Transitioning from online mode to autonomous mode.", 60s))
      << agent_->stderr_text();
  EXPECT_EQ(completions(advice.build_id), 1u);
  const auto lines = agent_->stderr_lines();
  std::size_t last_started = 0, transition = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Container started successfully.") != std::string::npos) last_started = i;
    if (lines[i].find("Transitioning from online mode") != std::string::npos) transition = i;
  }
  EXPECT_LT(last_started, transition) << agent_->stderr_text();
  EXPECT_EQ(read_file(programs_.path() / id / "init.py"), "held");
  auto after = zorvane::test::http_exchange(port, "GET", "/state", {}, 5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"state":"offline"})");
}

TEST_F(Deployment, FailuresLeaveTheEarlierProgramRunningOnItsFiles) {
  const std::string id = unique_name("keep");
  containers_.push_back(id);
  const std::string good_zip = make_zip({{"init.py", "v1"}});
  Advice good{"b-good-" + id, id, cloud_.host_bundle("good.zip", good_zip)};
  deploy(good.text());
  ASSERT_EQ(completions(good.build_id), 1u) << agent_->stderr_text();
  // The id every failed deployment below is compared with: the same id means the container was
  // neither removed nor created anew.
  const std::string running = container_id(id);
  ASSERT_FALSE(running.empty());

  // A zip keeps its directory at the end, so half of the file has lost it and cannot be read as an
  // archive.
  const std::string truncated =
      cloud_.host_bundle("cut.zip", good_zip.substr(0, good_zip.size() / 2));
  ZipEntry bad_entry{"init.py", "v-bad"};
  bad_entry.corrupt_crc = true;
  // The second entry is intact. It must not reach the program folder either, which the check for
  // "x.py" in the loop covers.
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
  // In each case at least one of the pull and the bundle fails. When both do, as in "both", the
  // un-bundle error is the one reported.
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
    // Three lines: the request, the pull and the error. The line about stopping the program is not
    // among them, so the failure came before the running container was touched.
    ASSERT_EQ(logs.size(), 3u) << c.name << "\n" << agent_->stderr_text();
    EXPECT_EQ(logs[2], c.last_line) << c.name;
    EXPECT_EQ(completions(advice.build_id), 0u) << c.name;
    EXPECT_EQ(container_id(id), running) << c.name;
    EXPECT_EQ(inspect(id).at("State").at("Running"), true) << c.name;
    EXPECT_EQ(read_file(programs_.path() / id / "init.py"), "v1") << c.name;
    EXPECT_FALSE(fs::exists(programs_.path() / id / "x.py")) << c.name;
  }
  EXPECT_EQ(agent_->count_lines("Stopping existing program"), 1u);  // the good one's
  // The good deployment found no earlier container and the failed ones ended before the removal
  // step.
  EXPECT_EQ(agent_->count_lines("starting removal"), 0u);

  // Ids that name the agent's own folders are refused before anything is touched.
  fs::create_directories(programs_.path() / "log_positions");
  // A marker file inside the agent's own folder. If "log_positions" were accepted as a program id,
  // swapping in the bundle would take this file away.
  std::ofstream(programs_.path() / "log_positions" / id) << R"({"last_position":1})";
  // An empty id would name the programs folder itself, and ".." its parent. All four share one
  // build id, so their logs add up to four equal lines.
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
  // In turn: no data at all, no accessibility member, and deviceName given twice.
  for (
      const char* text :
      {R"({"type":"deploy:advise"})",
       R"({"type":"deploy:advise","data":{"deviceName":"d","buildId":"b","registry":{"host":"","username":"","password":""},"program":{"id":"a","name":"n","bundleUrl":"u","imageName":"i"}}})",
       R"({"type":"deploy:advise","data":{"deviceName":"d","deviceName":"d","buildId":"b","registry":{"host":"","username":"","password":""},"program":{"id":"a","name":"n","bundleUrl":"u","imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":true}}})"}) {
    // deploy() waits for the acknowledgement, so this also shows that an unreadable command is
    // acknowledged and does not block the queue.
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
  // The same id is listed twice, first with hardRealtime false and then true, with another program
  // in between. The last entry has to win.
  set_device_programs(R"([{"id":")" + id + R"(","name":"A","hardRealtime":false},)" +
                      R"({"id":"other","name":"B","hardRealtime":false},)" + R"({"id":")" + id +
                      R"(","name":"A","hardRealtime":true}])");
  Advice advice{"b-rt-" + id, id, cloud_.host_bundle("rt.zip", make_zip({{"init.py", "rt"}}))};
  deploy(advice.text());
  EXPECT_TRUE(agent_->wait_for_line("INFO: Hard realtime enabled.", 1s));
  auto c = inspect(id);
  // The container exists although its start failed, because creating and starting are separate
  // steps at the engine; its command can therefore still be inspected.
  ASSERT_FALSE(c.empty()) << agent_->stderr_text();
  // The image's own command is replaced by one that runs Python through chrt under round-robin
  // real-time scheduling with priority 99.
  EXPECT_EQ(json::serialize(c.at("Config").at("Cmd")),
            R"(["chrt","-r","99","python","-u","./init.py"])");
  // The test image has no chrt: the engine refuses the start, and the cloud hears why.
  EXPECT_TRUE(agent_->wait_for_line("ERROR: Failed to start container: ", 1s));
  const auto logs = build_logs(advice.build_id);
  // The start line is sent before the start is tried, so it is there even though the start fails.
  // The error takes the place of "Done." as the fifth line.
  ASSERT_EQ(logs.size(), 5u) << agent_->stderr_text();
  EXPECT_EQ(logs[3], "info|[Agent] Starting container " + std::string(c.at("Id").as_string()) +
                         " on device.");
  EXPECT_EQ(logs[4].rfind("error|[Agent] Deployment failed. Could not start the container: ", 0),
            0u)
      << logs[4];
  // The engine's message names the program it could not run, and that detail has to reach the
  // cloud.
  EXPECT_NE(logs[4].find("chrt"), std::string::npos) << logs[4];
  EXPECT_EQ(completions(advice.build_id), 0u);
}

// Three images of one program, each a label on the test image (so each has an id of its
// own), pushed to the local registry under one name only: an image with a second name would be
// kept by the engine for that name alone.
class ReplacedImages : public Deployment {
 protected:
  void TearDown() override {
    for (const auto& ref : images_) run(raw(http::verb::delete_, "/images/" + ref + "?force=true"));
    Deployment::TearDown();
  }

  // The pushed image's name without the registry host, as an advice names it.
  std::string make_image(const std::string& repo, const std::string& tag) {
    const std::string local = repo + ":" + tag;
    const std::string pushed = "127.0.0.1:5055/" + local;
    images_.push_back(pushed);
    // Docker builds and pushes; any other engine under test gets the image from the registry
    // only, as a device does, and Docker keeps no copy of it. The repository label makes each
    // test's image its own: the build cache would give another run's image the same id.
    const bool other_engine = engine_is_podman();
    const std::string script = fmt::format(
        "{}printf 'FROM {}\\nLABEL zvn.test.version={} zvn.test.repo={}\\n' |"
        " docker build -q -t {} - >/dev/null &&"
        " docker tag {} {} && docker rmi {} >/dev/null &&"
        " echo {} | docker login 127.0.0.1:5055 -u {} --password-stdin >/dev/null &&"
        " docker push {} >/dev/null{}",
        other_engine ? "export DOCKER_HOST=unix:///var/run/docker.sock; " : "", kImage, tag, repo,
        local, local, pushed, local, kRegistryPassword, kRegistryUser, pushed,
        other_engine ? " && docker rmi " + pushed + " >/dev/null" : "");
    auto r = run_process({"sh", "-c", script});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
    return local;
  }

  bool image_exists(const std::string& ref) {
    auto res = run(raw(http::verb::get, "/images/" + ref + "/json"));
    return res && res->status == 200;
  }

  std::string image_id(const std::string& ref) {
    auto res = run(raw(http::verb::get, "/images/" + ref + "/json"));
    if (!res || res->status != 200) return {};
    return std::string(json::parse(res->body).at("Id").as_string());
  }

  std::vector<std::string> images_;
};

TEST_F(ReplacedImages, EachDeploymentRemovesTheImageItReplacedUnlessAContainerUsesIt) {
  const std::string id = unique_name("images");
  containers_.push_back(id);
  set_device_programs(R"([{"id":")" + id + R"(","name":"App","hardRealtime":false}])");
  const std::string repo = "zorvane-test/" + id;
  const std::string v1 = make_image(repo, "v1"), v2 = make_image(repo, "v2"),
                    v3 = make_image(repo, "v3");
  const std::string bundle = cloud_.host_bundle("img.zip", make_zip({{"init.py", "v"}}));
  auto deploy_image = [&](const std::string& image, const std::string& build) {
    deploy(Advice{build + "-" + id, id, bundle, "127.0.0.1:5055", image}.text());
    ASSERT_EQ(completions(build + "-" + id), 1u) << agent_->stderr_text();
  };
  const std::string pushed1 = "127.0.0.1:5055/" + v1, pushed2 = "127.0.0.1:5055/" + v2,
                    pushed3 = "127.0.0.1:5055/" + v3;

  deploy_image(v1, "b1");
  const std::string id1 = image_id(pushed1);
  ASSERT_FALSE(id1.empty());
  deploy_image(v2, "b2");
  EXPECT_FALSE(image_exists(pushed1)) << agent_->stderr_text();
  EXPECT_TRUE(
      agent_->wait_for_line("INFO: Removed image " + id1 + ", which no container uses.", 1s));
  EXPECT_TRUE(image_exists(pushed2));

  // A container that is not even running still holds the image it was made from.
  const std::string other = unique_name("images-other");
  containers_.push_back(other);
  ASSERT_TRUE(docker::test::docker_cli({"docker", "create", "--name", other, pushed2}));
  const std::string id2 = image_id(pushed2);
  deploy_image(v3, "b3");
  EXPECT_TRUE(image_exists(pushed2)) << agent_->stderr_text();
  EXPECT_TRUE(agent_->wait_for_line(
      "INFO: Keeping image " + id2 + ": container " + other + " uses it.", 1s));
  EXPECT_TRUE(image_exists(pushed3));
  EXPECT_EQ(inspect(id).at("State").at("Running"), true);

  // Redeploying the image that runs keeps it.
  deploy_image(v3, "b4");
  EXPECT_TRUE(image_exists(pushed3));

  // Removing the program removes its image too.
  const auto acked = queue_.acks().size();
  queue_.publish(kTopic,
                 R"({"type":"request:remove-program","data":{"programId":")" + id + R"("}})");
  ASSERT_TRUE(queue_.wait_for_acks(acked + 1, 60s)) << agent_->stderr_text();
  EXPECT_TRUE(zorvane::test::eventually([&] { return !image_exists(pushed3); }, 30s))
      << agent_->stderr_text();
  EXPECT_EQ(agent_->count_lines("Could not remove image"), 0u) << agent_->stderr_text();
}

// `check` reads each program container's own log settings from the engine: the engine copies
// its daemon.json log-opts into every container it creates, so a per-container option shows
// the same way.
TEST_F(RealEngine, CheckWarnsAboutProgramContainersWithUnboundedLogs) {
  const std::string unbounded = unique_name("logs-unbounded");
  const std::string bounded = unique_name("logs-bounded");
  const std::string rotated = unique_name("logs-local");
  // Podman has no "local" driver; "none" keeps no file either.
  const std::string rotating = engine_is_podman() ? "none" : "local";
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {unbounded, {"--log-driver", "json-file"}},
           {bounded, {"--log-driver", "json-file", "--log-opt", "max-size=10m"}},
           {rotated, {"--log-driver", rotating}}}) {
    containers_.push_back(name);
    std::vector<std::string> args{"docker",  "create",
                                  "--name",  name,
                                  "--label", std::string(docker::kLabelIsVisible) + "=true"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(kImage);
    ASSERT_TRUE(docker::test::docker_cli(args)) << name;
  }
  zorvane::test::TempDir dir;
  AgentProcess check(dir.path(), {"check", "--json"},
                     {{"ZORVANE_API_URL", "https://127.0.0.1:9"},
                      {"ZORVANE_PROGRAMS_DIR", programs_.path().string()}});
  ASSERT_TRUE(check.wait_exit(60s)) << check.stderr_text();
  json::object logs;
  const auto doc = json::parse(check.stdout_text());
  for (const auto& c : doc.at("checks").as_array()) {
    if (c.at("name") == "engine.logs") logs = c.as_object();
  }
  ASSERT_FALSE(logs.empty()) << check.stdout_text();
  EXPECT_EQ(logs.at("status"), "warn");
  const std::string detail(logs.at("detail").as_string());
  // Other tests' programs may be listed too; these three are judged by their own settings.
  EXPECT_NE(detail.find(unbounded), std::string::npos) << detail;
  EXPECT_EQ(detail.find(bounded), std::string::npos) << detail;
  EXPECT_EQ(detail.find(rotated), std::string::npos) << detail;
  EXPECT_NE(std::string(logs.at("hint").as_string())
                .find(engine_is_podman() ? "log_size_max" : "log-opts"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvane::programs
