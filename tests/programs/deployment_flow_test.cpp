// The deployment's early endings against a scripted engine and the fake cloud: whatever
// ends a deployment, the cloud hears of it through an error build log, and the program's
// earlier files stay as they were.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/logging.h"
#include "docker/docker_test_util.h"
#include "programs/deployment.h"
#include "programs/zip_fixture.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_engine.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"

namespace zorvane::programs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using test::FakeCloud;
using test::FakeEngine;
using test::make_zip;

// The build id is fixed at "b-1", the one build_logs() filters on. The scripted engine looks only
// at request targets, so the registry and image values do not affect its answers.
std::string advice(const std::string& program_id, const std::string& bundle_url) {
  json::object data;
  data["deviceName"] = "dev";
  data["buildId"] = "b-1";
  data["registry"] = json::object{{"host", "r1"}, {"username", "u"}, {"password", "p"}};
  data["program"] = json::object{
      {"id", program_id}, {"name", "App"}, {"bundleUrl", bundle_url}, {"imageName", "cam:1"}};
  data["accessibility"] = json::object{{"isVisibleOnDeviceAppScreen", false}};
  return json::serialize(json::object{{"type", "deploy:advise"}, {"data", std::move(data)}});
}

// An engine that answers the ping and pulls; the container list answers `list_status`.
FakeEngine::Handler engine(unsigned list_status) {
  // Targets are matched by substring, so an API version prefix in the path does not matter.
  return [list_status](const FakeEngine::Request& r) {
    if (r.target.find("/images/create") != std::string::npos) {
      FakeEngine::Reply pulled;
      pulled.chunks = {R"({"status":"Downloaded"})"
                       "\n"};
      return pulled;
    }
    if (r.target.find("/containers/json") != std::string::npos) {
      // Any status but 200 carries the message "engine broke", which the removal test later looks
      // for in the build log.
      return FakeEngine::Reply::json(list_status == 200 ? "[]" : R"({"message":"engine broke"})",
                                     list_status);
    }
    if (r.target.find("/_ping") != std::string::npos) {
      return FakeEngine::Reply{200, {}, "OK", {}, false};
    }
    // Requests outside the script get an error instead of an empty success, so an unexpected call
    // cannot pass for one that worked.
    return FakeEngine::Reply::json(R"({"message":"not scripted"})", 404);
  };
}

struct DeploymentFlowTest : ::testing::Test {
  // Order matters: the initialiser of settings reads cloud.base_url() and dir.path(), so both
  // members must be constructed before it.
  test::TempDir dir;
  FakeCloud cloud;
  test::Runtime rt;
  log::Capture capture;
  Settings settings{.api_base_url = cloud.base_url(),
                    .programs_dir = (dir.path() / "programs").string(),
                    .config_path = test::config_in(dir.path())};
  // The engine the deployment is handed; it speaks 1.43 to it (no version fallback).
  std::string docker_host;

  // Gives the agent its identity and leaves "v1" as the program's earlier file. Tests deploy "v2"
  // or an oversized bundle over it and then check that "v1" is still there.
  DeploymentFlowTest() {
    dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n");
    fs::create_directories(dir.path() / "programs" / "cam");
    std::ofstream(dir.path() / "programs" / "cam" / "init.py") << "v1";
  }

  // Works on a copy, so the shared settings stay unchanged between calls; docker_host must be set
  // by the test beforehand. rt.run returns once the handler has ended, which lets tests read the
  // build logs straight away. The local `engine` hides the function of that name here.
  void run_advice(const std::string& text) {
    Settings engine = settings;
    engine.docker_host = docker_host;
    engine.docker_api_version = "1.43";
    rt.run(handle_deployment_advise_message(test::make_context(engine), text, DeploymentLinks{}));
  }

  // "info|..." / "error|..." per build log of "b-1", in order.
  std::vector<std::string> build_logs() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests(FakeCloud::kAddLog)) {
      auto body = json::parse(r.body).as_object();
      if (body.at("buildId") != "b-1") continue;
      out.push_back(std::string(body.at("buildLogType").as_string()) + "|" +
                    std::string(body.at("message").as_string()));
    }
    return out;
  }

  // A missing file reads as an empty string, so a deleted program fails the comparison with "v1"
  // just as a replaced one does.
  std::string program_file() const {
    std::ifstream in(dir.path() / "programs" / "cam" / "init.py");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DeploymentFlowTest, AnEngineThatDoesNotAnswerThePingEndsTheBuild) {
  // Nothing listens on this path, so the connection itself fails.
  docker_host = "unix://" + (dir.path() / "no-engine.sock").string();
  run_advice(advice("cam", cloud.host_bundle("a.zip", make_zip({{"init.py", "v2"}}))));
  const auto logs = build_logs();
  // Exactly one entry: the ping comes before any progress message is sent, so the error is also
  // the first thing the cloud hears.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("error|[Agent] Deployment failed. Could not connect to the container "
                          "engine: ",
                          0),
            0u)
      << logs[0];
  EXPECT_EQ(program_file(), "v1");
}

TEST_F(DeploymentFlowTest, ARefusedProgramIdEndsTheBuild) {
  FakeEngine fake(engine(200));
  docker_host = fake.docker_host();
  // The first would climb out of the programs folder, the second is the folder where log positions
  // are kept.
  for (const std::string id : {"..", "log_positions"}) {
    SCOPED_TRACE(id);
    // The fake cloud keeps its requests across the loop and both rounds use the same build id, so
    // each round is judged by how many entries it adds.
    const auto before = build_logs().size();
    run_advice(advice(id, cloud.host_bundle("a.zip", make_zip({{"init.py", "v2"}}))));
    const auto logs = build_logs();
    ASSERT_EQ(logs.size(), before + 1);
    EXPECT_EQ(logs.back(),
              "error|[Agent] Deployment failed. The program id cannot name a program folder.");
  }
  EXPECT_EQ(cloud.count(FakeCloud::kPrograms), 0u) << "refused before anything else";
}

// The earlier container could not be removed: its files must not be swapped under it.
TEST_F(DeploymentFlowTest, AFailedRemovalEndsTheBuildAndKeepsTheEarlierFiles) {
  // Ping and pull still succeed; only listing the containers fails, which stops the deployment at
  // the removal step.
  FakeEngine fake(engine(500));
  docker_host = fake.docker_host();
  run_advice(advice("cam", cloud.host_bundle("a.zip", make_zip({{"init.py", "v2"}}))));
  const auto logs = build_logs();
  ASSERT_FALSE(logs.empty());
  // Progress entries come first, so the last one is examined, and only by its prefix because the
  // engine's reason follows it.
  EXPECT_EQ(logs.back().rfind("error|[Agent] Deployment failed. Could not remove the earlier "
                              "container: ",
                              0),
            0u)
      << logs.back();
  EXPECT_NE(logs.back().find("engine broke"), std::string::npos) << logs.back();
  EXPECT_EQ(program_file(), "v1");
  EXPECT_FALSE(fs::exists(dir.path() / "programs" / ".deploy-staging"));
  // No request to create a container may have gone out, since the earlier one might still exist
  // under the same name.
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.target.find("/containers/create"), std::string::npos) << r.target;
  }
}

// A bundle over the configured ceiling is refused, and the build log names the key.
TEST_F(DeploymentFlowTest, ABundleOverTheConfiguredCeilingIsRefusedByName) {
  // Replaces the configuration written by the constructor, and must happen before run_advice()
  // builds the context.
  dir.write("config/default.yml",
            "agent_id: agent-7\nagent_secret: s3cret\nbundle_max_unpacked_bytes: 100\n");
  FakeEngine fake(engine(200));
  docker_host = fake.docker_host();
  // One byte over the ceiling of 100, counted on the unpacked content.
  const std::string big = make_zip({{"init.py", std::string(101, 'x')}});
  run_advice(advice("cam", cloud.host_bundle("big.zip", big)));
  const auto logs = build_logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind("error|[Agent] Deployment failed. Could not perform un-bundle step "
                              "successfully. Bundle refused: ",
                              0),
            0u)
      << logs.back();
  // Naming the key tells whoever reads the build log which setting to raise.
  EXPECT_NE(logs.back().find("bundle_max_unpacked_bytes"), std::string::npos) << logs.back();
  EXPECT_EQ(program_file(), "v1");
}

// The marker's time is UTC whatever the device's zone.
TEST(DeploymentMarker, TimeIsUtcInAnyZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The optional also tells an unset
  // TZ from an empty one.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // 2024-05-01T12:34:56.789012Z
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1714566896789012LL));
  // POSIX zone strings: no zone database needed. 14 h ahead, 9.5 h behind.
  for (const char* zone : {"UTC0", "<+14>-14", "<-0930>9:30"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    // The instant is 34 min 56 s past 1714564800, hence 1714566896 s, plus 789012 us. Formatted as
    // local time it would read 02:34:56 on 2 May in the zone 14 h ahead and 03:04:56 in the one
    // 9.5 h behind, so a dependence on TZ would show.
    EXPECT_EQ(deployment_marker_line(when, "b-9"),
              "2024-05-01T12:34:56.789012Z ########### Deployment ID b-9 Deployed #############");
  }
  // The environment is shared by the whole process, so the zone is put back for the tests that run
  // afterwards.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace zorvane::programs
