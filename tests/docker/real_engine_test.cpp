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
#include "support/engine_request.h"

namespace zorvane::docker {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace http = boost::beast::http;
using test::run;
using test::unique_name;

constexpr const char* kTestImageHost = "zorvane-test/";
constexpr const char* kTestImageName = "busybox:latest";
constexpr const char* kRegistryHost = "127.0.0.1:5055/";
constexpr const char* kRegistryUser = "zvn-test";
constexpr const char* kRegistryPassword = "zvn-test-secret";

// Wall clock in whole seconds since the epoch, the unit in which the container map gives a
// creation time. A steady clock has no fixed epoch and could not be compared with it.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RealEngine : public zorvane::test::RealEngineTest {
 protected:
  // The Error line a failed pull of `reference` left, or empty. Docker refuses a pull it
  // cannot make with an error status; Podman answers 200 and reports the failure in the
  // progress stream, so the agent logs it as an unexpected error, with the engine's text.
  static std::string pull_failure_logged(const log::Capture& capture, const std::string& reference,
                                         const EngineError& error) {
    // The status in Docker's line is taken from the returned error, so the logged line and the
    // error handed to the caller have to agree: an error with status 404 is matched only by a line
    // that says 404.
    const std::string prefix =
        engine_is_podman()
            ? fmt::format("Unexpected error while pulling image {}: ", reference)
            : fmt::format("Failed to pull image: {}. Server responded with status code {}: ",
                          reference, error.status);
    for (const auto& r : capture.records()) {
      // A line that ends right after the prefix does not count, since the engine's own text has to
      // follow it. When nothing matches, the empty result makes a caller's search for that text
      // fail.
      if (r.message.starts_with(prefix) && r.message.size() > prefix.size() &&
          r.level == log::Level::Error && r.target == kDeployTarget) {
        return r.message;
      }
    }
    return {};
  }

  static void expect_failure_status(const EngineError& error) {
    if (engine_is_podman()) {
      // The request itself was answered with 200, so there is no refusing status to report and the
      // error carries 0.
      EXPECT_EQ(error.status, 0u) << error.message;
    } else {
      EXPECT_GE(error.status, 400u) << error.message;
    }
  }

  void SetUp() override {
    // A learned API version outlives a single test. Without this reset, the fallback test could
    // start with the version already settled and would miss the one warning it counts.
    detail::forget_learned_api_version();
    RealEngineTest::SetUp();
  }

  static json::object inspect_image(const std::string& name) {
    auto res = run(raw(http::verb::get, "/images/" + name + "/json"));
    // An engine that gives no answer and an unknown image both come back as an empty object, so
    // callers test for "Id" before they read it.
    if (!res || res->status != 200) return {};
    return json::parse(res->body).as_object();
  }

  bool exists(const std::string& name) {
    auto res = run(raw(http::verb::get, "/containers/" + name + "/json"));
    // No answer at all fails the test here. Otherwise an unreachable engine would look like a
    // removed container to a caller that expects false.
    EXPECT_TRUE(res);
    return res && res->status == 200;
  }

  // Creates a labelled container through the agent's own create request.
  std::string create(const std::string& name,
                     ContainerLabels labels = {true, "http://h:1/", std::nullopt, "Cam"},
                     std::string image = std::string(kTestImageHost) + kTestImageName) {
    // The name is noted before the request goes out, so it is on the list even when the creation
    // fails halfway.
    containers_.push_back(name);
    DockerManager manager = DockerManager(engine_client());
    json::object config{{"Image", std::move(image)}, {"Labels", label_object(labels)}};
    auto id = run(manager.create_container(name, std::move(config)));
    // ASSERT_TRUE cannot be used in a function that returns a value. A failure is recorded here
    // and the empty id tells the caller to stop.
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
  // Podman keeps images of no registry under localhost/ and reports the name it resolved.
  EXPECT_EQ(config.at("Image"), engine_is_podman() ? "localhost/zorvane-test/busybox:latest"
                                                   : "zorvane-test/busybox:latest");
  const auto& labels = config.at("Labels").as_object();
  EXPECT_EQ(labels.at(kLabelIsVisible), "true");
  EXPECT_EQ(labels.at(kLabelAppUrl), "http://h:1/");
  // The default labels of create() leave one value as nullopt. Its label is still written, with
  // the text "none".
  EXPECT_EQ(labels.at(kLabelAppIcon), "none");
  EXPECT_EQ(labels.at(kLabelAppName), "Cam");
  EXPECT_EQ(created.at("State").at("Status"), "created");

  log::Capture capture;
  // One counter serves three calls, so each must report the container exactly once: 1 after the
  // start, 2 after the stop, 3 after the removal. The second start passes no callback and leaves
  // it at 2.
  int found = 0;
  auto on_found = [&found] { ++found; };
  DockerManager manager = DockerManager(engine_client());
  EXPECT_TRUE(run(manager.start_container(name, on_found)));
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(capture.contains(fmt::format("Container with name {} exists, starting.", name)));
  auto running = inspect(name);
  EXPECT_EQ(running.at("State").at("Running"), true);

  run(manager.stop_container(name, on_found));
  EXPECT_EQ(found, 2);
  EXPECT_TRUE(capture.contains(fmt::format("Container with name {} exists, stopping.", name)));
  EXPECT_EQ(inspect(name).at("State").at("Running"), false);

  // Starting again shows that a stopped container can be reused, and means that the removal below
  // meets a running one.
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
  DockerManager manager = DockerManager(engine_client());
  // Only the first container is started, so one listing has to show two different states.
  run(manager.start_container(a));

  auto map = run(manager.list_containers());
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->contains(a));
  ASSERT_TRUE(map->contains(b));
  EXPECT_EQ(map->at(a).name, a);
  EXPECT_EQ(map->at(a).state, "running");
  EXPECT_EQ(map->at(b).state, "created");
  ASSERT_TRUE(map->at(b).created);
  // Two minutes of slack cover the time the test takes and a small difference between the engine's
  // clock and this one.
  EXPECT_LE(std::abs(*map->at(b).created - now_seconds()), 120);
  // The engine's API reports names with a leading slash; the map's keys must be without it.
  EXPECT_FALSE(map->contains("/" + a));

  // The removal goes past the manager, so the next listing is right only if it asks the engine
  // again.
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
  DockerManager manager = DockerManager(engine_client());
  ASSERT_TRUE(run(manager.list_containers()));
  // The second listing must use what the first one learned: with an engine that refuses the
  // default version, two calls still leave one warning.
  ASSERT_TRUE(run(manager.list_containers()));
  std::size_t warns = 0;
  for (const auto& r : capture.records()) warns += r.level == log::Level::Warn ? 1 : 0;
  // "1.41" -> (1, 41)
  const auto dot = engine_version.find('.');
  ASSERT_NE(dot, std::string::npos) << engine_version;
  // Compared as numbers, major before minor: (1, 41) is below (1, 43), while 1.100 is above it,
  // although as text it would sort first.
  const bool engine_older =
      std::make_pair(std::stoi(engine_version.substr(0, dot)),
                     std::stoi(engine_version.substr(dot + 1))) < std::make_pair(1, 43);
  // Docker refuses versions above its own; Podman names 1.41 and serves any version.
  const bool engine_refuses_default = engine_older && !engine_is_podman();
  // Asks for the default version directly, which checks the assumption about this engine before
  // the manager's choice is judged by it.
  auto asked = run(raw(http::verb::get, "/v1.43/version"));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, engine_refuses_default ? 400u : 200u) << asked->body;
  if (engine_refuses_default) {
    EXPECT_EQ(engine_client()->api_version(), engine_version);
    EXPECT_EQ(warns, 1u);
  } else {
    EXPECT_EQ(engine_client()->api_version(), "1.43");
    EXPECT_EQ(warns, 0u);
  }
}

// The name and release the check shows are the ones the engine puts in its Server header
// ("Docker/20.10.24+dfsg1 (linux)", "Libpod/4.3.1 (linux)").
TEST_F(RealEngine, NamesItselfAsItsServerHeaderDoes) {
  auto ping = run(raw(http::verb::get, "/_ping"));
  ASSERT_TRUE(ping);
  const std::string server = ping->header("Server").value_or("");
  auto described = run(raw(http::verb::get, "/version"));
  ASSERT_TRUE(described);
  auto identity = parse_engine_identity(described->body);
  ASSERT_TRUE(identity) << described->body;
  // Podman's header says Libpod while its identity says Podman, so product and name are expected
  // separately.
  const std::string product = engine_is_podman() ? "Libpod/" : "Docker/";
  EXPECT_EQ(identity->name, engine_is_podman() ? "Podman" : "Docker");
  EXPECT_EQ(server, product + identity->version + " (linux)");
}

// What a removal of replaced images meets: an image a container uses is refused with 409 by
// both engines; one with two names, removed by id, is 409 on Docker but 500 on Podman, and
// the agent takes both as the engine keeping it.
TEST_F(RealEngine, ImageRemovalRefusalsOfEachEngine) {
  // An image of the test's own (a commit of a container), so that nothing else uses it.
  const std::string source = unique_name("rmi-src");
  const std::string user = unique_name("rmi-user");
  const std::string repo = "zvn-test-rmi/" + unique_name("img");
  const std::string first = repo + ":1";
  const std::string second = repo + ":2";
  // The containers go first: a forced removal of an image in use would leave it dangling.
  struct Remove {
    std::vector<std::string> containers, images;
    // Runs on an early return from a failed ASSERT as well. Some names may not exist by then, or
    // be gone already, so the results of these requests are ignored.
    ~Remove() {
      for (const auto& c : containers)
        run(raw(http::verb::delete_, "/containers/" + c + "?force=true"));
      for (const auto& i : images) run(raw(http::verb::delete_, "/images/" + i + "?force=true"));
    }
  } remove{{source, user}, {first, second}};
  ASSERT_FALSE(create(source).empty());
  // Podman wants a configuration body; Docker takes one.
  auto committed = zorvane::test::engine_request(
      http::verb::post, "/commit?container=" + source + "&repo=" + repo + "&tag=1", "{}");
  ASSERT_TRUE(committed && committed->status == 201) << (committed ? committed->body : "");
  // This container is not started: its existence is enough for the engine to count the image as
  // used.
  ASSERT_FALSE(create(user, {}, first).empty());

  auto in_use = run(raw(http::verb::delete_, "/images/" + first));
  ASSERT_TRUE(in_use);
  EXPECT_EQ(in_use->status, 409u) << in_use->body;

  ASSERT_EQ(run(raw(http::verb::post, "/images/" + first + "/tag?repo=" + repo + "&tag=2"))->status,
            201u);
  const auto image = inspect_image(first);
  ASSERT_TRUE(image.contains("Id"));
  const std::string id(image.at("Id").as_string());
  // With the user gone, the two names are the one reason left for a refusal by id.
  run(raw(http::verb::delete_, "/containers/" + user + "?force=true"));
  log::Capture capture;
  run(DockerManager(engine_client()).remove_unused_image(id));
  const std::string kept =
      fmt::format("The engine keeps image {}: Docker responded with status code {}: ", id,
                  engine_is_podman() ? 500 : 409);
  bool logged = false;
  for (const auto& r : capture.records()) {
    // Being refused is an expected outcome here, so the line has to be at Info level and not an
    // error.
    logged = logged || (r.message.starts_with(kept) && r.level == log::Level::Info);
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(inspect_image(second).contains("Id"));
}

TEST_F(RealEngine, PullFromTheLocalRegistryWithPassword) {
  if (!registry_up()) GTEST_SKIP() << "no registry on 127.0.0.1:5055 (scripts/docker-test-env.sh)";
  log::Capture capture;
  DockerManager manager = DockerManager(engine_client());
  auto ok = run(manager.pull_image("zorvane-test/busybox:latest", kRegistryHost, kRegistryUser,
                                   kRegistryPassword));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
  EXPECT_TRUE(
      capture.contains("Successfully pulled image: 127.0.0.1:5055/zorvane-test/busybox:latest"));

  // The image is already on the engine from the pull above, and that local copy must not hide the
  // wrong password.
  auto refused = run(manager.pull_image("zorvane-test/busybox:latest", kRegistryHost, kRegistryUser,
                                        "wrong-password"));
  ASSERT_FALSE(refused);
  expect_failure_status(refused.error());
  const std::string line =
      pull_failure_logged(capture, "127.0.0.1:5055/zorvane-test/busybox:latest", refused.error());
  EXPECT_NE(line.find("unauthorized"), std::string::npos) << line;
}

TEST_F(RealEngine, PullOfAMissingImageFails) {
  if (!registry_up()) GTEST_SKIP() << "no registry on 127.0.0.1:5055 (scripts/docker-test-env.sh)";
  log::Capture capture;
  DockerManager manager = DockerManager(engine_client());
  // The credentials are the valid ones, so the failure comes from the missing manifest and not
  // from the login.
  auto res = run(manager.pull_image("zorvane-test/missing:1", kRegistryHost, kRegistryUser,
                                    kRegistryPassword));
  ASSERT_FALSE(res);
  expect_failure_status(res.error());
  const std::string line =
      pull_failure_logged(capture, "127.0.0.1:5055/zorvane-test/missing:1", res.error());
  EXPECT_NE(line.find("manifest unknown"), std::string::npos) << line;
  // Matters most with Podman, where the 200 arrives before the failure in the stream: the status
  // alone must not be logged as success.
  EXPECT_FALSE(
      capture.contains("Successfully pulled image: 127.0.0.1:5055/zorvane-test/missing:1"));
}

}  // namespace
}  // namespace zorvane::docker
