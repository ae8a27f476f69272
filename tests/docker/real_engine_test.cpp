// Container operations against the real engine (scripts/docker-test-env.sh brings it up,
// with the busybox test image and the local registry).
#include "support/real_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>

#include "core/logging.h"
#include "core/time.h"
#include "docker/docker_manager.h"
#include "docker/docker_test_util.h"
#include "support/agent_process.h"

namespace zorvane::docker {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace http = boost::beast::http;
using test::run;
using test::ScopedEnv;
using test::unique_name;

constexpr const char* kTestImageHost = "zorvane-test/";
constexpr const char* kTestImageName = "busybox:latest";
constexpr const char* kRegistryHost = "127.0.0.1:5055/";
constexpr const char* kRegistryUser = "zvn-test";
constexpr const char* kRegistryPassword = "zvn-test-secret";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RealEngine : public zorvane::test::RealEngineTest {
 protected:
  void SetUp() override {
    detail::forget_learned_api_version();
    RealEngineTest::SetUp();
  }

  bool exists(const std::string& name) {
    auto res = run(raw(http::verb::get, "/containers/" + name + "/json"));
    EXPECT_TRUE(res);
    return res && res->status == 200;
  }

  // Creates a labelled container through the agent's own create request.
  std::string create(const std::string& name,
                     ContainerLabels labels = {true, "http://h:1/", std::nullopt, "Cam"}) {
    containers_.push_back(name);
    DockerManager manager = DockerManager::connect_local();
    json::object config{{"Image", std::string(kTestImageHost) + kTestImageName},
                        {"Labels", label_object(labels)}};
    auto id = run(manager.create_container(name, std::move(config)));
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id ? *id : std::string();
  }
};

TEST_F(RealEngine, StartStopRemoveOfALabelledContainer) {
  const std::string name = unique_name("life");
  const std::string id = create(name);
  ASSERT_FALSE(id.empty());

  // The program container's host settings are checked with a real deployment (programs).
  auto created = inspect(name);
  const auto& config = created.at("Config").as_object();
  EXPECT_EQ(config.at("Image"), "zorvane-test/busybox:latest");
  const auto& labels = config.at("Labels").as_object();
  EXPECT_EQ(labels.at(kLabelIsVisible), "true");
  EXPECT_EQ(labels.at(kLabelAppUrl), "http://h:1/");
  EXPECT_EQ(labels.at(kLabelAppIcon), "none");
  EXPECT_EQ(labels.at(kLabelAppName), "Cam");
  EXPECT_EQ(created.at("State").at("Status"), "created");

  log::Capture capture;
  int found = 0;
  auto on_found = [&found] { ++found; };
  DockerManager manager = DockerManager::connect_local();
  EXPECT_TRUE(run(manager.start_container(name, on_found)));
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(capture.contains(fmt::format("Container with name {} exists, starting.", name)));
  auto running = inspect(name);
  EXPECT_EQ(running.at("State").at("Running"), true);

  run(manager.stop_container(name, on_found));
  EXPECT_EQ(found, 2);
  EXPECT_TRUE(capture.contains(fmt::format("Container with name {} exists, stopping.", name)));
  EXPECT_EQ(inspect(name).at("State").at("Running"), false);

  EXPECT_TRUE(run(manager.start_container(name)));
  EXPECT_EQ(inspect(name).at("State").at("Running"), true);

  auto removed = run(manager.remove_container(name, on_found));
  EXPECT_TRUE(removed);
  EXPECT_EQ(found, 3);
  EXPECT_FALSE(exists(name));
  EXPECT_TRUE(capture.contains(fmt::format("Successfully removed container {}.", name)));
  EXPECT_TRUE(capture.contains("Mandatory sleep of 8 seconds"));
}

TEST_F(RealEngine, ContainerMapFollowsTheEngine) {
  const std::string a = unique_name("map-a");
  const std::string b = unique_name("map-b");
  create(a);
  create(b);
  DockerManager manager = DockerManager::connect_local();
  run(manager.start_container(a));

  auto map = run(manager.list_containers());
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->contains(a));
  ASSERT_TRUE(map->contains(b));
  EXPECT_EQ(map->at(a).name, a);
  EXPECT_EQ(map->at(a).state, "running");
  EXPECT_EQ(map->at(b).state, "created");
  ASSERT_TRUE(map->at(b).created);
  EXPECT_LE(std::abs(*map->at(b).created - now_seconds()), 120);
  EXPECT_FALSE(map->contains("/" + a));

  run(raw(http::verb::delete_, "/containers/" + b + "?force=true"));
  map = run(manager.list_containers());
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->contains(b));
  EXPECT_TRUE(map->contains(a));
}

TEST_F(RealEngine, ApiVersionFallsBackToTheEngineVersion) {
  auto ping = run(raw(http::verb::get, "/_ping"));
  ASSERT_TRUE(ping);
  const auto engine_version = ping->header("Api-Version").value_or("");
  log::Capture capture;
  DockerManager manager = DockerManager::connect_local();
  ASSERT_TRUE(run(manager.list_containers()));
  ASSERT_TRUE(run(manager.list_containers()));
  std::size_t warns = 0;
  for (const auto& r : capture.records()) warns += r.level == log::Level::Warn ? 1 : 0;
  // "1.41" -> (1, 41)
  const auto dot = engine_version.find('.');
  ASSERT_NE(dot, std::string::npos) << engine_version;
  const bool engine_refuses_default =
      std::make_pair(std::stoi(engine_version.substr(0, dot)),
                     std::stoi(engine_version.substr(dot + 1))) < std::make_pair(1, 43);
  if (engine_refuses_default) {
    EXPECT_EQ(api_version(), engine_version);
    EXPECT_EQ(warns, 1u);
  } else {
    EXPECT_EQ(api_version(), "1.43");
    EXPECT_EQ(warns, 0u);
  }
}

TEST_F(RealEngine, PullFromTheLocalRegistryWithPassword) {
  if (!registry_up()) GTEST_SKIP() << "no registry on 127.0.0.1:5055 (scripts/docker-test-env.sh)";
  log::Capture capture;
  DockerManager manager = DockerManager::connect_local();
  auto ok = run(manager.pull_image("zorvane-test/busybox:latest", kRegistryHost, kRegistryUser,
                                   kRegistryPassword));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
  EXPECT_TRUE(
      capture.contains("Successfully pulled image: 127.0.0.1:5055/zorvane-test/busybox:latest"));

  auto refused = run(manager.pull_image("zorvane-test/busybox:latest", kRegistryHost, kRegistryUser,
                                        "wrong-password"));
  ASSERT_FALSE(refused);
  EXPECT_GE(refused.error().status, 400u);
  const std::string prefix = fmt::format(
      "Failed to pull image: 127.0.0.1:5055/zorvane-test/busybox:latest. Server responded with "
      "status code {}: ",
      refused.error().status);
  bool logged = false;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with(prefix) && r.message.size() > prefix.size()) {
      logged = r.level == log::Level::Error && r.target == kDeployTarget;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(RealEngine, PullOfAMissingImageFails) {
  if (!registry_up()) GTEST_SKIP() << "no registry on 127.0.0.1:5055 (scripts/docker-test-env.sh)";
  log::Capture capture;
  DockerManager manager = DockerManager::connect_local();
  auto res = run(manager.pull_image("zorvane-test/missing:1", kRegistryHost, kRegistryUser,
                                    kRegistryPassword));
  ASSERT_FALSE(res);
  const std::string prefix = fmt::format(
      "Failed to pull image: 127.0.0.1:5055/zorvane-test/missing:1. Server responded with status "
      "code {}: ",
      res.error().status);
  bool logged = false;
  for (const auto& r : capture.records()) logged = logged || r.message.starts_with(prefix);
  EXPECT_TRUE(logged);
  EXPECT_FALSE(
      capture.contains("Successfully pulled image: 127.0.0.1:5055/zorvane-test/missing:1"));
}

}  // namespace
}  // namespace zorvane::docker
