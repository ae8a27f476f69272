// Container-engine client and operations against a scripted engine and without any engine.
#include "docker/docker_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "core/base64.h"
#include "core/logging.h"
#include "docker/docker_test_util.h"
#include "support/agent_process.h"
#include "support/fake_engine.h"
#include "support/scripted_engine.h"

namespace zorvane::docker {
namespace {

using namespace std::chrono_literals;
using test::run;
using zorvane::test::FakeEngine;

// Keeps the order of the records and drops those of other targets, so that the tests can check
// counts and positions.
std::vector<log::Capture::Record> deploy_records(const log::Capture& capture) {
  std::vector<log::Capture::Record> out;
  for (auto& r : capture.records()) {
    if (r.target == kDeployTarget) out.push_back(r);
  }
  return out;
}

// Without a '?' find returns npos, and substr then yields the whole target.
// "/v1.43/containers/json?all=true" becomes "/v1.43/containers/json".
std::string path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

TEST(ContainerLabels, FourLabelsInOrderWithNoneForAbsentUrlAndIcon) {
  // Comparing the serialized text checks the order of the keys too. The visibility is the string
  // "true" and not a JSON boolean, as Docker label values are strings.
  EXPECT_EQ(boost::json::serialize(label_object({true, "http://x:8080", std::nullopt, "Vision"})),
            R"({"zvn.app.isVisible":"true","zvn.app.appUrl":"http://x:8080",)"
            R"("zvn.app.appIcon":"none","zvn.app.appName":"Vision"})");
  EXPECT_EQ(boost::json::serialize(label_object({false, std::nullopt, "icon.png", "Rt"})),
            R"({"zvn.app.isVisible":"false","zvn.app.appUrl":"none",)"
            R"("zvn.app.appIcon":"icon.png","zvn.app.appName":"Rt"})");
}

TEST(RegistryAuth, SevenKeysInOrderWithNullsAndStandardBase64) {
  struct Case {
    std::string user, password, host, json;
  };
  // The second row holds characters that need care: the quote in the password must be escaped in
  // the JSON, and its escaped form is what gets encoded.
  const Case cases[] = {
      {"", "", "r1/",
       R"({"username":"","password":"","auth":null,"email":null,"serveraddress":"r1/",)"
       R"("identitytoken":null,"registrytoken":null})"},
      {"u>?", "p\"w~", "127.0.0.1:5055/",
       R"({"username":"u>?","password":"p\"w~","auth":null,"email":null,)"
       R"("serveraddress":"127.0.0.1:5055/","identitytoken":null,"registrytoken":null})"},
  };
  for (const auto& c : cases) {
    auto header = registry_auth_header(c.user, c.password, c.host);
    EXPECT_EQ(header, base64::encode(c.json));
    // Decoding the header as well makes a mismatch readable, as it shows the two JSON texts
    // instead of their base64.
    auto decoded = base64::decode(header);
    ASSERT_TRUE(decoded) << header;
    EXPECT_EQ(*decoded, c.json);
  }
  // The standard alphabet, not the URL-safe one: these bytes encode to "+" and "/".
  EXPECT_NE(registry_auth_header("", ">>>?", "h/").find_first_of("+/"), std::string::npos);
}

TEST(ContainerMap, NamesStrippedFirstWinsUnnamedSkipped) {
  auto list = parse_container_list(R"([
    {"Id":"a","Names":["/app1"],"State":"running","Created":1700000000},
    {"Id":"b","Names":["//x","/alias"],"State":"exited","Created":1700000001},
    {"Id":"c","Names":["/app1"],"State":"exited","Created":1},
    {"Id":"d","Names":[],"State":"running"},
    {"Id":"e","Names":["/App1"],"State":"created"}
  ])");
  ASSERT_TRUE(list);
  // The entry without names, "d", is dropped by the parsing already. The other four stay, the
  // repeated name included.
  EXPECT_EQ(list->size(), 4u);
  auto map = to_container_map(*list);
  // "c" has the same name as "a" and loses to it, so four entries give three keys. Names are
  // case-sensitive: "App1" is separate from "app1".
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("app1"), (ProgramStatus{1700000000, "app1", "running"}));
  // All leading slashes are removed, so "//x" becomes "x". The first name is the key; the alias
  // gets no entry.
  EXPECT_EQ(map.at("x"), (ProgramStatus{1700000001, "x", "exited"}));
  EXPECT_EQ(map.at("App1").state, "created");
  // A missing creation time stays absent and does not turn into 0.
  EXPECT_FALSE(map.at("App1").created.has_value());
  EXPECT_FALSE(map.contains("alias"));

  // The engine's error object and text that is not JSON both count as failures, so a caller can
  // tell them from an engine with no containers.
  EXPECT_FALSE(parse_container_list(R"({"message":"no"})"));
  EXPECT_FALSE(parse_container_list("not json"));
}

TEST(EngineSocket, DockerHostOnlyWhenUnix) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/var/run/docker.sock"},
      {"unix:///tmp/e.sock", "/tmp/e.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"", "/var/run/docker.sock"},
  };
  for (const auto& [env, expected] : cases) {
    // Unset and empty both reach the function as an empty string; the failure text tells the two
    // rows apart.
    EXPECT_EQ(engine_socket_path(env.value_or("")), expected) << env.value_or("(unset)");
  }
}

TEST(EngineIdentity, NamedByItsEngineComponent) {
  // Trimmed /version answers of Debian 12's dockerd and of its Podman service.
  const std::pair<std::string, std::optional<EngineIdentity>> cases[] = {
      {R"({"Platform":{"Name":""},"Components":[{"Name":"Engine","Version":"20.10.24+dfsg1"},
          {"Name":"containerd","Version":"1.6.20~ds1"}],"Version":"20.10.24+dfsg1",
          "ApiVersion":"1.41"})",
       EngineIdentity{"Docker", "20.10.24+dfsg1"}},
      {R"({"Platform":{"Name":"linux/amd64/debian-12"},"Components":[{"Name":"Conmon",
          "Version":"conmon version 2.1.6"},{"Name":"Podman Engine","Version":"4.3.1"}],
          "Version":"4.3.1","ApiVersion":"1.41"})",
       EngineIdentity{"Podman", "4.3.1"}},
      // The engine's own entry, not the top-level version, which a proxy may rewrite.
      {R"({"Components":[{"Name":"Engine","Version":"24.0.7"}],"Version":"1.0"})",
       EngineIdentity{"Docker", "24.0.7"}},
      {R"({"Components":[{"Name":"containerd","Version":"1.6"}],"Version":"1.0"})", std::nullopt},
      {R"({"Components":[{"Name":"Engine"}],"Version":"1.0"})", std::nullopt},
      {R"({"Version":"20.10.24"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    // "Engine" is read as Docker and "Podman Engine" as Podman, while other components are passed
    // over. An answer with no such component, or one without its version, gives no identity even
    // if a top-level version is there.
    EXPECT_EQ(parse_engine_identity(body), expected) << body;
  }
}

// The engine of Debian 12 refuses 1.43; the client learns the engine's version from /_ping.
FakeEngine::Reply old_engine(const FakeEngine::Request& req) {
  // The ping has no version in its path, so a client of any version can ask it; the answer is in
  // the Api-Version header.
  if (req.target == "/_ping") {
    auto r = FakeEngine::Reply::json("OK");
    r.headers.emplace_back("Api-Version", "1.40");
    return r;
  }
  if (req.target.starts_with("/v1.40/containers/json")) {
    return FakeEngine::Reply::json(R"([{"Id":"1","Names":["/p"],"State":"running","Created":5}])");
  }
  // Whatever is neither the ping nor the 1.40 list is refused like this, including a second
  // attempt with 1.43.
  return FakeEngine::Reply::json(
      R"({"message":"client version 1.43 is too new. Maximum supported API version is 1.40"})",
      400);
}

TEST(ApiVersion, FallsBackOnceToTheEngineVersion) {
  FakeEngine engine(old_engine);
  // The learned version outlives a manager and would carry over from an earlier test, in which
  // case the first request below would not be sent as 1.43.
  detail::forget_learned_api_version();
  log::Capture capture;
  DockerManager manager(EngineClient(engine.socket_path()));

  auto first = run(manager.list_containers());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("p").state, "running");
  EXPECT_EQ(manager.client().api_version(), "1.40");
  auto second = run(manager.list_containers());
  ASSERT_TRUE(second);

  std::vector<std::string> paths;
  for (const auto& r : engine.requests()) paths.push_back(path_of(r.target));
  // The first call takes three requests: refused at 1.43, the ping, then the list at 1.40. The
  // second goes straight to 1.40, with neither a refusal nor a ping.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1.43/containers/json", "/_ping",
                                             "/v1.40/containers/json", "/v1.40/containers/json"}));
  std::size_t warns = 0;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Warn) {
      ++warns;
      EXPECT_EQ(r.target, kDeployTarget);
    }
  }
  // The fallback is reported once, not at each later call that uses the learned version.
  EXPECT_EQ(warns, 1u);
  // Later tests expect their requests at 1.43, so the version learned here must not stay.
  detail::forget_learned_api_version();
}

TEST(ApiVersion, AChosenVersionIsUsedAsGivenWithoutFallback) {
  FakeEngine engine(old_engine);
  detail::forget_learned_api_version();
  {
    // The engine accepts 1.40, so the chosen version works from the first request on.
    DockerManager manager(EngineClient(engine.socket_path(), "1.40"));
    EXPECT_TRUE(run(manager.list_containers()));
  }
  {
    log::Capture capture;
    DockerManager manager(EngineClient(engine.socket_path(), "1.43"));
    EXPECT_FALSE(run(manager.list_containers()));
    // The refusal reaches the log with the status and the engine's own message, as there is no
    // second attempt to hide it.
    EXPECT_TRUE(capture.contains(
        "Could not list containers: Docker responded with status code 400: client version "
        "1.43 is too new. Maximum supported API version is 1.40"));
  }
  // Both managers talked to this engine, so the check covers the accepted version and the refused
  // one.
  for (const auto& r : engine.requests()) EXPECT_NE(r.target, "/_ping");
  EXPECT_EQ(engine.requests().front().target.substr(0, 7), "/v1.40/");
}

using PullImage = zorvane::test::ScriptedEngineTest;

TEST_F(PullImage, RequestShapeAndSuccess) {
  auto& manager = script([](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    // The second record is cut in the middle of a word, "Downlo" and "ading", and its first part
    // shares a chunk with the record before. Records therefore have to be put together up to the
    // newline, not taken chunk by chunk.
    r.chunks = {R"({"status":"Pulling from cam"})"
                "\n{\"status\":\"Downlo",
                "ading\",\"progress\":\"[==>  ]\"}\n",
                R"({"status":"Status: Downloaded newer image for r1/cam:1"})"
                "\n"};
    return r;
  });
  auto res = run(manager.pull_image("cam:1", "r1/", "", ""));
  EXPECT_TRUE(res);

  ASSERT_EQ(engine().requests().size(), 1u);
  const auto req = engine().requests()[0];
  EXPECT_EQ(req.method, "POST");
  // The registry and the image are joined to "r1/cam:1" and percent-encoded as one value. The
  // unused parameters are still sent, empty.
  EXPECT_EQ(req.target,
            "/v1.43/images/create?fromImage=r1%2Fcam%3A1&fromSrc=&repo=&tag=&platform=");
  // The header is sent for empty credentials too.
  EXPECT_EQ(req.header("X-Registry-Auth"), registry_auth_header("", "", "r1/"));
  EXPECT_EQ(capture_.messages(), (std::vector<std::string>{"Attempting to pull image: r1/cam:1",
                                                           "Successfully pulled image: r1/cam:1"}));
}

TEST_F(PullImage, ErrorRecordInsideA200StreamIsAFailedPull) {
  auto& manager = script([](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    // The status line has gone out before the pull is finished, so a later failure can arrive only
    // as a record in the body. The reader has to look for "error" and not rely on the 200.
    r.chunks = {R"({"status":"Pulling fs layer","id":"abc"})"
                "\n",
                R"({"errorDetail":{"message":"unexpected EOF"},"error":"unexpected EOF"})"
                "\n"};
    return r;
  });
  auto res = run(manager.pull_image("cam:1", "r1/", "u", "p"));
  ASSERT_FALSE(res);
  auto records = deploy_records(capture_);
  // The first record announces the attempt and the second is the failure. The assertion also
  // guards the access to records[1].
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_EQ(records[1].message, "Unexpected error while pulling image r1/cam:1: unexpected EOF");
  EXPECT_FALSE(capture_.contains("Successfully pulled image: r1/cam:1"));
}

TEST_F(PullImage, SilentEngineEndsThePullAsFailed) {
  auto& manager = script([](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    r.chunks = {R"({"status":"Pulling fs layer","id":"abc"})"
                "\n"};
    // After one record the engine keeps the response open and sends nothing more, so neither an
    // end nor an error would finish the pull.
    r.stall = true;
    return r;
  });
  // Shortened to keep the test quick. The limit is on the time without progress, as the logged
  // message says, not on the whole pull.
  manager.set_pull_idle_limit(300ms);
  auto started = std::chrono::steady_clock::now();
  auto res = run(manager.pull_image("cam:1", "r1/", "u", "p"));
  ASSERT_FALSE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(capture_.contains(
      "Unexpected error while pulling image r1/cam:1: no progress from the engine for 300 ms"));
}

TEST_F(PullImage, RefusalLogsStatusAndEngineMessage) {
  auto& manager = script([](const FakeEngine::Request&) {
    return FakeEngine::Reply::json(R"({"message":"pull access denied for r1/cam"})", 404);
  });
  auto res = run(manager.pull_image("cam:1", "r1/", "u", "p"));
  ASSERT_FALSE(res);
  // The HTTP status is passed on in the error, so a caller need not read it from the log text.
  EXPECT_EQ(res.error().status, 404u);
  EXPECT_TRUE(
      capture_.contains("Failed to pull image: r1/cam:1. Server responded with status "
                        "code 404: pull access denied for r1/cam"));
}

// An engine with one container "app" whose answers are scripted per request.
FakeEngine::Reply one_container(const FakeEngine::Request& req) {
  // "other" comes first in the list, so an operation that took the first entry instead of looking
  // up the name would be noticed.
  if (req.method == "GET" && path_of(req.target) == "/v1.43/containers/json") {
    return FakeEngine::Reply::json(R"([{"Id":"i1","Names":["/other"],"State":"running"},)"
                                   R"({"Id":"i2","Names":["/app"],"State":"exited","Created":3}])");
  }
  if (req.method == "DELETE") return FakeEngine::Reply::json("", 204);
  // The container's name is not checked here, so a test that cares about it has to look at the
  // recorded target.
  if (req.target.ends_with("/start") || req.target.ends_with("/stop")) {
    return FakeEngine::Reply::json("", 204);
  }
  // Requests outside the script get a 500, so an operation that sends one does not pass for a
  // success.
  return FakeEngine::Reply::json(R"({"message":"unexpected"})", 500);
}

using RemoveContainer = zorvane::test::ScriptedEngineTest;

TEST_F(RemoveContainer, FlagsLogsFirstThenWaitsEightSecondsBeforeTheForcedDelete) {
  auto& manager = script(one_container);

  asio::io_context ctx;
  auto started = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(ctx, manager.remove_container("app", on_found()), asio::use_future);
  // The loop runs on its own thread so that the test can look at the engine and the flags while
  // the removal is still waiting.
  std::thread loop([&] { ctx.run(); });
  ASSERT_TRUE(capture_.wait_for("Mandatory sleep of 8 seconds", 5s));
  // The callback has run by the time the wait is logged, which means the logs are marked before
  // the container is touched. The one request so far is the list.
  EXPECT_FALSE(logs_current());
  EXPECT_EQ(engine().requests().size(), 1u) << "the delete must wait";
  // run returns when no work is left, so after the join the removal has ended and the future is
  // ready.
  loop.join();
  auto res = fut.get();
  EXPECT_TRUE(res);
  // The start was taken before the coroutine was spawned, so the measured time cannot be shorter
  // than the wait itself.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);

  auto requests = engine().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1.43/containers/json?all=true&size=false&filters=%7B%7D");
  EXPECT_EQ(requests[1].method, "DELETE");
  // The container is addressed by name, not by the id "i2" from the list. force=true removes it
  // even if it is running, and v=false leaves its anonymous volumes alone.
  EXPECT_EQ(requests[1].target, "/v1.43/containers/app?v=false&force=true&link=false");

  auto records = deploy_records(capture_);
  std::vector<std::string> messages;
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Info);
    messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Attempting to remove container app.",
                                                "Container with name app exists, starting removal.",
                                                "Mandatory sleep of 8 seconds",
                                                "Successfully removed container app."}));
}

using ContainerOperations = zorvane::test::ScriptedEngineTest;

TEST_F(ContainerOperations, NameWithoutContainerDoesNothing) {
  auto& manager = script(one_container);

  // "ap" and "App" are not "app": lookups are exact.
  run(manager.start_container("ap", on_found()));
  run(manager.stop_container("App", on_found()));
  // Removing a container that does not exist counts as a success: the wanted state is already
  // there. No eight-second wait is logged in this case.
  EXPECT_TRUE(run(manager.remove_container("apps", on_found())));
  // The callback runs for a container that was found, so here the logs stay current.
  EXPECT_TRUE(logs_current());
  for (const auto& r : engine().requests()) EXPECT_EQ(r.method, "GET");
  // Start and stop log nothing for an unknown name; both messages come from the removal.
  EXPECT_EQ(capture_.messages(), (std::vector<std::string>{"Attempting to remove container apps.",
                                                           "No container with name apps found."}));
}

// The image removal as the engine answers it: never forced, never asked while a container
// still uses the image, and a refusal is Info, not a failure.
TEST_F(ContainerOperations, ImageRemovalIsPlainAndARefusalIsInfo) {
  // The body comes last because it has a default: rows that leave it out answer with "conflict".
  struct Case {
    std::string list;  // the engine's container list
    unsigned delete_status;
    bool delete_sent;
    log::Level level;
    std::string message;
    std::string body = R"({"message":"conflict"})";
  };
  // The image to remove is "sha256:old". In this list a container uses it; in the next one the
  // only container is on a newer image.
  const std::string other = R"([{"Id":"o","Names":["/other"],"ImageID":"sha256:old"}])";
  const std::string unrelated = R"([{"Id":"n","Names":["/app"],"ImageID":"sha256:new"}])";
  // In the second row the 200 is not used, as no delete is sent. The last two rows share the
  // status 500, so the engine's message decides between Warn and Info.
  const Case cases[] = {
      {unrelated, 200, true, log::Level::Info,
       "Removed image sha256:old, which no container uses."},
      {other, 200, false, log::Level::Info, "Keeping image sha256:old: container other uses it."},
      {unrelated, 409, true, log::Level::Info,
       "The engine keeps image sha256:old: Docker responded with status code 409: conflict"},
      {unrelated, 500, true, log::Level::Warn,
       "Could not remove image sha256:old: Docker responded with status code 500: conflict"},
      // Podman's answer for an image that has another name still (Docker's is 409).
      {unrelated, 500, true, log::Level::Info,
       "The engine keeps image sha256:old: Docker responded with status code 500: unable to "
       "delete image \"old\" by ID with more than one tag ([a:1 b:1]): please force removal",
       R"({"cause":"x","message":"unable to delete image \"old\" by ID with more than one tag )"
       R"(([a:1 b:1]): please force removal","response":500})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A capture of its own for each row lets the check below expect exactly one record.
    log::Capture capture;
    auto& manager = script([&c](const FakeEngine::Request& r) {
      if (r.method == "GET") return FakeEngine::Reply::json(c.list);
      return FakeEngine::Reply::json(c.body, c.delete_status);
    });
    run(manager.remove_unused_image("sha256:old"));
    std::vector<std::string> deletes;
    for (const auto& r : engine().requests()) {
      if (r.method == "DELETE") deletes.push_back(r.target);
    }
    // The ':' of the id is encoded as %3A. With force=false the engine itself can still refuse if
    // the image came into use after the list was read.
    EXPECT_EQ(deletes,
              c.delete_sent
                  ? std::vector<std::string>{"/v1.43/images/sha256%3Aold?force=false&noprune=false"}
                  : std::vector<std::string>{});
    auto records = deploy_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.message);
  }
}

TEST_F(ContainerOperations, StopSendsTheBareStopRequest) {
  auto& manager = script(one_container);
  run(manager.stop_container("app", on_found()));
  EXPECT_FALSE(logs_current());
  auto requests = engine().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  // There is no query with a timeout, so the grace period before the kill is left to the engine.
  EXPECT_EQ(requests[1].target, "/v1.43/containers/app/stop");
  EXPECT_EQ(capture_.messages(),
            (std::vector<std::string>{"Container with name app exists, stopping."}));
}

TEST_F(ContainerOperations, EngineRefusingTheListEndsEveryOperationWithoutEffect) {
  auto& manager = script([](const FakeEngine::Request&) {
    return FakeEngine::Reply::json(R"({"message":"engine is shutting down"})", 500);
  });
  EXPECT_FALSE(run(manager.list_containers()));
  run(manager.start_container("app", on_found()));
  run(manager.stop_container("app", on_found()));
  // A list that cannot be read is a failure, unlike a list without the name, where the removal
  // succeeds.
  EXPECT_FALSE(run(manager.remove_container("app", on_found())));
  EXPECT_TRUE(logs_current());
  for (const auto& r : engine().requests()) EXPECT_EQ(r.method, "GET");
  // Four operations ask for the list, and each logs its own failure.
  EXPECT_EQ(capture_.count("Could not list containers: Docker responded with status code 500: "
                           "engine is shutting down"),
            4u);
  EXPECT_FALSE(capture_.contains("No container with name app found."));
}

// No scripted engine here: the engine's socket is missing or refuses connections.
TEST_F(ContainerOperations, MissingOrRefusingEngineSocketLogsAndEndsWithoutEffect) {
  zorvane::test::TempDir dir;
  // A socket file nobody listens on: connections are refused.
  const std::string refusing = (dir.path() / "refusing.sock").string();
  asio::io_context ctx;
  // Binding creates the socket file, but listen is not called, so a connection attempt is refused
  // instead of waiting.
  asio::local::stream_protocol::socket bound(ctx);
  bound.open();
  bound.bind(asio::local::stream_protocol::endpoint(refusing));

  for (const std::string& socket : {std::string("/nonexistent-zorvane/docker.sock"), refusing}) {
    SCOPED_TRACE(socket);
    log::Capture capture;
    // Callbacks counted in the first round must not show in the second.
    found_ = 0;
    DockerManager manager(EngineClient::from_settings(Settings{.docker_host = "unix://" + socket}));
    EXPECT_EQ(manager.client().socket_path(), socket);

    EXPECT_FALSE(run(manager.list_containers()));
    run(manager.start_container("app", on_found()));
    run(manager.stop_container("app", on_found()));
    EXPECT_FALSE(run(manager.remove_container("app", on_found())));
    auto pulled = run(manager.pull_image("cam:1", "r1/", "", ""));
    ASSERT_FALSE(pulled);
    // Creating reports the failure in its result too. It does not ask for the list, so it adds
    // nothing to the count below.
    auto created = run(manager.create_container("app", {{"Image", "r1/cam:1"}}));
    EXPECT_FALSE(created);
    EXPECT_TRUE(logs_current());

    std::size_t list_failures = 0;
    bool pull_failure_logged = false;
    for (const auto& r : capture.records()) {
      if (r.message.starts_with("Could not list containers: ")) {
        ++list_failures;
        EXPECT_EQ(r.level, log::Level::Error);
      }
      if (r.message.starts_with("Unexpected error while pulling image r1/cam:1: ")) {
        // The flag becomes true if the message was logged at Error level, and stays false if it
        // did not appear at all.
        pull_failure_logged = r.level == log::Level::Error;
      }
    }
    // The list, the start, the stop and the removal fail one time each; the pull has its own
    // message.
    EXPECT_EQ(list_failures, 4u);
    EXPECT_TRUE(pull_failure_logged);
    // Not reaching the engine must not be reported as a missing container.
    EXPECT_FALSE(capture.contains("No container with name app found."));
  }
}

}  // namespace
}  // namespace zorvane::docker
