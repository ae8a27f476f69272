/*
 * Checks the agent's local web server over real loopback connections: the mode at /state, the
 * embedded pages and the app list at /apps. Most tests build a Served, which writes a
 * configuration, starts a WebServer on a free port and stops it at the end, and then compare
 * replies and captured log lines. The engine behind /apps is a socket path that does not exist, a
 * fake with scripted replies, or a real one with containers made by the test. Label parsing is
 * also tested alone, without a server.
 */
#include "web/web_server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <random>
#include <thread>

#include "core/logging.h"
#include "docker/docker_test_util.h"
#include "docker/engine_client.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_engine.h"
#include "support/raw_http.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"
#include "web/build_dir.h"

namespace zorvane::web {
namespace {

using namespace std::chrono_literals;
using docker::test::docker_cli;
using test::http_exchange;

constexpr const char* kImage = "zorvane-test/busybox:latest";

// A missing file gives a marker text instead of a null dereference, so the body comparison that
// uses it fails and names the path.
std::string embedded(std::string_view path) {
  const auto* f = find_embedded(path);
  return f ? std::string(f->bytes) : std::string("<missing " + std::string(path) + ">");
}

constexpr const char* kConfig = "agent_id: a\nagent_secret: s\n";
// No socket exists at this path, so requests to the engine fail at once and the tests that use it
// need no container engine.
constexpr const char* kNoEngine = "unix:///nonexistent/zvn-web-test.sock";

// The web server on 127.0.0.1:0 with a configuration file of its own, on the engine that
// `docker_host` names (default: the one under test).
struct Served {
  // The comma expression writes the configuration file before make_context is given its path. It
  // relies on dir being declared, and so built, before context.
  explicit Served(std::string config = kConfig, std::string docker_host = test::engine_host(),
                  std::string api_version = {})
      : context((dir.write("config/default.yml", config),
                 test::make_context(Settings{.config_path = test::config_in(dir.path()),
                                             .docker_host = std::move(docker_host),
                                             .docker_api_version = std::move(api_version)}))),
        mode(make_watch(PublishedMode{}).first),
        server(std::make_shared<WebServer>(
            context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
            mode.subscribe())) {
    done = asio::co_spawn(rt.ioc, server->run(), asio::use_future);
    // Port 0 lets the system choose, so the number is known only once run() has bound the socket.
    // EXPECT is used because ASSERT returns from the function and cannot be used in a constructor;
    // port stays 0 if the wait fails.
    EXPECT_TRUE(test::eventually([&] { return server->port().has_value(); }, 10s));
    port = server->port().value_or(0);
  }
  // The wait lets run() finish while the context, the mode and the runtime still exist. The future
  // of a spawned coroutine does not block in its own destructor, so without this the members could
  // go while the server still uses them.
  ~Served() {
    server->stop();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  }

  // A failed exchange is reported here and becomes an empty RawResponse, so the caller's own
  // checks fail without reading an empty result.
  test::RawResponse get(std::string_view target, std::string_view method = "GET",
                        std::string_view body = {}) {
    auto r = http_exchange(port, method, target, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(test::RawResponse{});
  }

  // The order of these members matters: each one is built from those above it, and destruction
  // runs the other way, so the server handle is released before the runtime, the mode and the
  // context.
  test::TempDir dir;
  AgentContextPtr context;
  // The sending side stays with the test, which can publish a new mode while the server runs; the
  // server holds a subscription to it.
  WatchSender<PublishedMode> mode;
  test::Runtime rt;
  std::shared_ptr<WebServer> server;
  std::future<void> done;
  std::uint16_t port = 0;
};

// One server answers the whole table, so each row also shows that the requests before it left
// nothing behind that changes a reply.
TEST(WebRoutesTest, PathsMethodsStatusesHeadersAndBodies) {
  Served s(kConfig, kNoEngine);
  struct Case {
    std::string method, target;
    unsigned status;
    std::optional<std::string> content_type;  // nullopt: the header must be absent
    std::string body;
    std::string logged;  // an Error line the request must write, if any
  };
  const std::string index = embedded("index.html");
  const std::string js = embedded("assets/index-cd40f900.js");
  // The rows fix the matching rules: the method and the query are ignored, letter case and a
  // trailing slash count, and repeated slashes collapse. "/" and "/index.html" give the same
  // bytes, but only the second has a Content-Type. Endings such as .ico and .svg fall back to
  // application/octet-stream. A folder name or a path with ".." is an ordinary 404 that logs the
  // path as it was sent.
  const std::vector<Case> cases = {
      {"GET", "/state", 200, std::nullopt, R"({"state":"offline"})", ""},
      {"GET", "/state?x=1", 200, std::nullopt, R"({"state":"offline"})", ""},
      {"POST", "/state", 200, std::nullopt, R"({"state":"offline"})", ""},
      {"PUT", "/state?", 200, std::nullopt, R"({"state":"offline"})", ""},
      {"GET", "/STATE", 404, std::nullopt, "Not Found", "File not found: /STATE"},
      {"GET", "/state/", 404, std::nullopt, "Not Found", "File not found: /state/"},
      {"GET", "/", 200, std::nullopt, index, ""},
      {"GET", "/?v=2", 200, std::nullopt, index, ""},
      {"DELETE", "/", 200, std::nullopt, index, ""},
      {"GET", "/index.html", 200, "text/html", index, ""},
      {"GET", "/assets/index-cd40f900.js", 200, "application/javascript", js, ""},
      {"GET", "//assets//index-cd40f900.js", 200, "application/javascript", js, ""},
      {"GET", "/assets/index-6ecfd363.css", 200, "text/css", embedded("assets/index-6ecfd363.css"),
       ""},
      {"GET", "/favicon.ico", 200, "application/octet-stream", embedded("favicon.ico"), ""},
      {"GET", "/vite.svg", 200, "application/octet-stream", embedded("vite.svg"), ""},
      {"GET", "/cloud-icon.png", 200, "image/png", embedded("cloud-icon.png"), ""},
      {"GET", "/android-chrome-512x512.png", 200, "image/png",
       embedded("android-chrome-512x512.png"), ""},
      {"GET", "/assets/index-b4d110b8.js", 404, std::nullopt, "Not Found",
       "File not found: /assets/index-b4d110b8.js"},
      {"GET", "/Index.html", 404, std::nullopt, "Not Found", "File not found: /Index.html"},
      {"GET", "/../index.html", 404, std::nullopt, "Not Found", "File not found: /../index.html"},
      {"GET", "/assets", 404, std::nullopt, "Not Found", "File not found: /assets"},
      {"POST", "/apps", 500, std::nullopt, "Failed to fetch app info", ""},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that the count below covers this request alone.
    log::Capture logs;
    // Methods other than GET also send a body, which must not change the answer.
    auto r = s.get(c.target, c.method, c.method == "GET" ? "" : "ignored body");
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
    // The length is compared for the error replies too, not just for the pages.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    // An empty text means that the row makes no claim about logging, not that nothing was logged:
    // the /apps row does log an error, which UnreachableEngineGives500AndOneErrorLine checks.
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.count(c.logged), 1u) << ::testing::PrintToString(logs.messages());
    }
  }
  // The pages are what the interface needs: its script and style sheet, system fonts only.
  EXPECT_NE(index.find("/assets/index-cd40f900.js"), std::string::npos);
  EXPECT_NE(index.find("/assets/index-6ecfd363.css"), std::string::npos);
  EXPECT_NE(index.find("<title>zorvane os</title>"), std::string::npos);
  // No absolute https address may appear in the page, so it loads without an internet connection.
  EXPECT_EQ(index.find("https://"), std::string::npos);

  // HEAD: the head of the GET answer, no body.
  auto head = http_exchange(s.port, "HEAD", "/index.html");
  ASSERT_TRUE(head);
  // The length is that of the full page although no body follows.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(index.size()));
  EXPECT_EQ(head->body, "");
}

// Each request reads the mode as published at that moment, whatever the link is doing.
TEST(WebRoutesTest, StateFollowsThePublishedMode) {
  Served s(kConfig, kNoEngine);
  EXPECT_EQ(s.get("/state").body, R"({"state":"offline"})");
  // Sent between two requests to the same running server: the next reply must change without a
  // restart.
  s.mode.send(PublishedMode{ConnectionMode::Online, std::chrono::system_clock::now()});
  EXPECT_EQ(s.get("/state").body, R"({"state":"online"})");
  // Autonomous is shown as offline, the same text as for the default mode at the start. The online
  // step between them is what proves that this reply is not just the first one again.
  s.mode.send(PublishedMode{ConnectionMode::Autonomous, std::chrono::system_clock::now()});
  EXPECT_EQ(s.get("/state").body, R"({"state":"offline"})");
}

// The client gets a fixed text without the cause; the cause goes to the log, in a single error
// record.
TEST(WebRoutesTest, UnreachableEngineGives500AndOneErrorLine) {
  Served s(kConfig, kNoEngine);
  log::Capture logs;
  auto r = s.get("/apps");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "Failed to fetch app info");
  EXPECT_FALSE(r.header("Content-Type"));
  std::vector<std::string> errors;
  // Only Error records are counted, so lines of other levels may be written without breaking the
  // test.
  for (const auto& rec : logs.records()) {
    if (rec.level == log::Level::Error) errors.push_back(rec.message);
  }
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].starts_with("Failed to list containers: ")) << errors[0];
  EXPECT_EQ(logs.records()[0].target, "quodrin::web_server");
}

// An app needs both appUrl and isVisible; without either one there is no AppInfo at all.
TEST(WebRoutesTest, LabelsGiveAppInfo) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    Labels labels;
    std::optional<AppInfo> expected;
  };
  // Only the exact text "true" makes an app visible: "TRUE" and "yes" still give an entry, but a
  // hidden one. An absent appName becomes "Unnamed", while an empty one stays empty. An absent
  // icon becomes "none".
  const std::vector<Case> cases = {
      {{{"zvn.app.appUrl", "http://u"}, {"zvn.app.isVisible", "true"}},
       AppInfo{"Unnamed", "http://u", true, "none"}},
      {{{"zvn.app.appUrl", "u"},
        {"zvn.app.isVisible", "TRUE"},
        {"zvn.app.appName", "N"},
        {"zvn.app.appIcon", "iVBOR"}},
       AppInfo{"N", "u", false, "iVBOR"}},
      {{{"zvn.app.appUrl", "u"}, {"zvn.app.isVisible", "yes"}, {"zvn.app.appName", ""}},
       AppInfo{"", "u", false, "none"}},
      {{{"zvn.app.isVisible", "true"}, {"zvn.app.appName", "N"}}, std::nullopt},
      {{{"zvn.app.appUrl", "u"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_app_labels(c.labels), c.expected) << ::testing::PrintToString(c.labels);
  }
}

// Replies a real engine cannot be made to give: labels null, a body that is no list.
TEST(WebRoutesTest, EngineRepliesOutsideTheUsualShape) {
  using test::FakeEngine;
  std::string reply =
      R"([{"Id":"1","Names":["/other"],"Labels":null},)"
      R"({"Id":"2","Names":["/app"],"Labels":{"zvn.app.isVisible":"true","zvn.app.appUrl":"newtab=1;http://x"}}])";
  // The handler captures reply by reference, so assigning to it later changes what the engine
  // answers next.
  FakeEngine engine([&](const FakeEngine::Request&) { return FakeEngine::Reply::json(reply); });
  // With the API version given, the request target starts with /v1.43 and the list call is the
  // only request that the engine sees.
  Served s(kConfig, engine.docker_host(), "1.43");
  log::Capture logs;
  auto r = s.get("/apps");
  EXPECT_EQ(r.status, 200u);
  // The container with null labels is skipped without spoiling the reply; the other one is listed
  // with the default name and icon, its appUrl unchanged.
  EXPECT_EQ(
      r.body,
      R"({"apps":{"deviceName":"Zorvane","list":[)"
      R"({"appIcon":"none","appUrl":"newtab=1;http://x","isVisible":true,"name":"Unnamed"}]}})");
  EXPECT_EQ(logs.count(R"(Container skipped (no labels): ["/other"])"), 1u)
      << ::testing::PrintToString(logs.messages());
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].method, "GET");
  EXPECT_EQ(engine.requests()[0].target,
            "/v1.43/containers/json?all=false&size=false&filters=%7B%7D");

  // Valid JSON with a success status, but an object where a list is expected: it must end like an
  // unreachable engine, with a 500 and one logged message.
  reply = R"({"message":"not a list"})";
  log::Capture later;
  auto bad = s.get("/apps");
  EXPECT_EQ(bad.status, 500u);
  EXPECT_EQ(bad.body, "Failed to fetch app info");
  ASSERT_EQ(later.messages().size(), 1u);
  EXPECT_TRUE(later.messages()[0].starts_with("Failed to list containers: "));
}

// The apps list against the real engine, with containers labelled by the test.
TEST(WebAppsEngineTest, RunningLabelledContainersInEngineOrder) {
  if (!docker_cli({"docker", "image", "inspect", kImage})) {
    GTEST_SKIP() << "no container engine with " << kImage << " (scripts/docker-test-env.sh)";
  }
  std::mt19937_64 rng(std::random_device{}());
  // The process id and a random number keep the names apart from those of other runs on the same
  // engine. The suffix also ends each appUrl, which is how the test finds its own entries later.
  const std::string sfx = std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000);
  const std::string prefix = "zvn-web-" + sfx + "-";
  struct Container {
    std::string name;
    std::vector<std::string> labels;
    bool run = true;
  };
  // The first three must be listed, "caps" as not visible. "nourl" lacks a required label,
  // "stopped" is created but never started, and "plain" has no labels from the test.
  const std::vector<Container> containers = {
      {prefix + "visible",
       {"zvn.app.appUrl=http://visible-" + sfx, "zvn.app.isVisible=true", "zvn.app.appName=Visible",
        "zvn.app.appIcon=iVBORw0KGgo="}},
      {prefix + "hidden", {"zvn.app.appUrl=http://hidden-" + sfx, "zvn.app.isVisible=false"}},
      {prefix + "caps", {"zvn.app.appUrl=http://caps-" + sfx, "zvn.app.isVisible=TRUE"}},
      {prefix + "nourl", {"zvn.app.isVisible=true", "zvn.app.appName=NoUrl-" + sfx}},
      {prefix + "stopped",
       {"zvn.app.appUrl=http://stopped-" + sfx, "zvn.app.isVisible=true"},
       false},
      {prefix + "plain", {}},
  };
  std::vector<std::string> rm = {"docker", "rm", "-f"};
  for (const auto& c : containers) {
    std::vector<std::string> args = {"docker", c.run ? "run" : "create"};
    if (c.run) args.push_back("-d");
    args.insert(args.end(), {"--name", c.name});
    for (const auto& l : c.labels) args.insert(args.end(), {"--label", l});
    args.insert(args.end(), {kImage, "sleep", "600"});
    ASSERT_TRUE(docker_cli(args)) << c.name;
    rm.push_back(c.name);
  }
  // A destructor removes the containers even when an ASSERT below leaves the test early. It is
  // declared before the server, so it runs after the server has stopped.
  struct Cleanup {
    std::vector<std::string> args;
    ~Cleanup() { docker_cli(args); }
  } cleanup{rm};

  Served s("agent_id: a\nagent_secret: s\ndevice_name: Bench Rig\n");
  log::Capture logs;
  auto r = s.get("/apps");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto doc = boost::json::parse(r.body);
  // Parsing and writing the body again must give the same bytes, which rules out extra spaces or
  // line breaks.
  EXPECT_EQ(boost::json::serialize(doc), r.body);  // compact
  EXPECT_TRUE(r.body.starts_with(R"({"apps":{"deviceName":"Bench Rig","list":[)")) << r.body;

  // Our entries, in the order the engine lists the running containers.
  std::vector<std::string> ours;
  for (const auto& app : doc.at("apps").at("list").as_array()) {
    std::string url(app.at("appUrl").as_string());
    // Other containers may run on this engine, so only entries with the suffix are kept. The
    // address of "stopped" has it too, so that container would show up here if it were listed by
    // mistake.
    if (url.ends_with(sfx)) ours.push_back(boost::json::serialize(app));
  }
  // The engine itself is asked for its order, through the same client that the server uses, so the
  // test does not assume how containers are sorted.
  auto engine = test::run(
      s.context->engine->request(boost::beast::http::verb::get, "/containers/json?all=false"));
  ASSERT_TRUE(engine);
  std::vector<std::string> engine_order;
  const auto engine_list = boost::json::parse(engine->body);
  for (const auto& c : engine_list.as_array()) {
    std::string name(c.at("Names").as_array()[0].as_string());
    // The engine reports names with a leading slash.
    if (name == "/" + prefix + "visible") {
      engine_order.push_back(R"({"appIcon":"iVBORw0KGgo=","appUrl":"http://visible-)" + sfx +
                             R"(","isVisible":true,"name":"Visible"})");
    } else if (name == "/" + prefix + "hidden") {
      engine_order.push_back(R"({"appIcon":"none","appUrl":"http://hidden-)" + sfx +
                             R"(","isVisible":false,"name":"Unnamed"})");
    } else if (name == "/" + prefix + "caps") {
      engine_order.push_back(R"({"appIcon":"none","appUrl":"http://caps-)" + sfx +
                             R"(","isVisible":false,"name":"Unnamed"})");
    }
  }
  // Without this check, two empty lists would compare as equal and the test would pass with
  // nothing listed.
  EXPECT_EQ(engine_order.size(), 3u);
  EXPECT_EQ(ours, engine_order);

  // Skipped containers are logged, with their labels, at every request.
  std::size_t missing = 0;
  for (const auto& m : logs.messages()) {
    if (m.starts_with("Container skipped due to missing required labels: ") &&
        m.find("NoUrl-" + sfx) != std::string::npos) {
      ++missing;
    }
  }
  // Exactly one, because /apps has been requested once so far; the direct engine call above does
  // not go through the route.
  EXPECT_EQ(missing, 1u);

  // A changed device name shows on the next request.
  s.dir.write("config/default.yml", "agent_id: a\nagent_secret: s\n");
  auto again = s.get("/apps");
  EXPECT_TRUE(again.body.starts_with(R"({"apps":{"deviceName":"Zorvane","list":[)")) << again.body;
}

}  // namespace
}  // namespace zorvane::web
