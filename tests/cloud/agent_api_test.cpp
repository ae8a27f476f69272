#include "cloud/agent_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/system_info.h"
#include "core/logging.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_context.h"

namespace zorvane::cloud {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::TestReply;

// get_string() doesn't check the kind, so the kind is tested first; a value of another kind
// becomes a marker text that shows up in the failed comparison.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "<not a string>";
}

using zorvane::test::run;

// The header names a recorded request carried, sorted: the agent adds none beyond the
// listed ones and the client's host and length.
template <typename Request>
std::vector<std::string> header_names(const Request& req) {
  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.first);
  std::sort(names.begin(), names.end());
  return names;
}

// A configuration file of its own, and the API base URL pointed at the fake.
class AgentApiTest : public ::testing::Test {
 protected:
  AgentApiTest() {
    dir_.write("config/default.yml", "agent_id: agent-9\nagent_secret: hush-hush\n");
  }

  std::optional<AuthorizeResponse> authorize() { return run(api().authorize()); }
  const AgentApi& api() const { return *context_->cloud; }

  test::TempDir dir_;
  FakeCloud cloud_;
  AgentContextPtr context_ = test::make_context(
      Settings{.api_base_url = cloud_.base_url(), .config_path = test::config_in(dir_.path())});
};

TEST_F(AgentApiTest, AuthorizeSendsTheDeviceDescriptionAndReadsTheCredentials) {
  cloud_.set_authorize_ok("topic-1", "tok+/");
  auto r = authorize();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_and_control_channel.channel, "topic-1");
  EXPECT_EQ(r->command_and_control_channel.token, "tok+/");

  auto requests = cloud_.requests(FakeCloud::kAuthenticate);
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/agent/authenticate");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Agent-Id"), std::nullopt);
  EXPECT_EQ(req.header("Agent-Secret"), std::nullopt);
  EXPECT_EQ(header_names(req),
            (std::vector<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));

  auto body = boost::json::parse(req.body).as_object();
  std::vector<std::string> names;
  for (auto& m : body) names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"agentId", "agentSecret", "agentVersion",
                                             "architecture", "deviceInfo", "kernelConfig",
                                             "machineId", "operatingSystem"}));
  EXPECT_EQ(str(body["agentId"]), "agent-9");
  EXPECT_EQ(str(body["agentSecret"]), "hush-hush");
  EXPECT_EQ(str(body["agentVersion"]), "1.0.20");
  EXPECT_EQ(str(body["architecture"]), "arm64");
  EXPECT_EQ(str(body["operatingSystem"]), "linux");
  EXPECT_EQ(str(body["machineId"]), get_machine_id());
  std::string device_info(body["deviceInfo"].as_string());
  ASSERT_FALSE(device_info.empty());
  EXPECT_EQ(device_info.back(), '\n');
}

TEST_F(AgentApiTest, AuthorizeFailuresAreValuesWithTheirLogLines) {
  const std::string base = cloud_.base_url();
  struct Case {
    const char* name;
    TestReply reply;
    std::vector<std::string> debug_lines;
  };
  // A 401 logs the message from its body, or nothing if that can't be decoded. Other refused
  // statuses, 201 among them, log their number and the base URL. A 200 whose body lacks a required
  // member fails just like one that isn't JSON, and a dropped connection adds no line for this
  // target.
  const Case cases[] = {
      {"401", TestReply::json(R"({"message":"Agent unknown"})", 401), {"Error: Agent unknown"}},
      {"401 undecodable", TestReply::text("nope", 401), {}},
      {"500",
       TestReply::status_only(500),
       {"Error: 500, ZVN-E10002 - Unhandled/unknown authentication error.. Dest: " + base}},
      {"201",
       TestReply::json("{}", 201),
       {"Error: 201, ZVN-E10002 - Unhandled/unknown authentication error.. Dest: " + base}},
      {"html 200",
       TestReply::text("<html><body>Maintenance</body></html>"),
       {"Error: the authorization response could not be decoded."}},
      {"no vistrelTunnel",
       TestReply::json(R"({"commandAndControlChannel":{"channel":"c","token":"t"}})"),
       {"Error: the authorization response could not be decoded."}},
      {"dropped",
       [] {
         TestReply r;
         r.drop = true;
         return r;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    cloud_.set_reply("POST", FakeCloud::kAuthenticate, c.reply);
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    log::Capture capture;
    EXPECT_FALSE(authorize()) << c.name;
    std::vector<std::string> api_lines;
    for (auto& r : capture.records()) {
      // Whether a kernel config is found depends on the machine running the test, so that line is
      // left out.
      if (r.target == "quodrin::parts::api" && r.message != "Kernel config not found") {
        EXPECT_EQ(r.level, log::Level::Debug) << c.name << ": " << r.message;
        api_lines.push_back(r.message);
      }
    }
    EXPECT_EQ(api_lines, c.debug_lines) << c.name;
  }
}

TEST_F(AgentApiTest, AuthorizeGivesUpAfterThirtySeconds) {
  // An empty object would be refused even if it arrived, so the elapsed time is the real proof: 29
  // s rules out an early failure, and 40 s rules out waiting for the 60 s delay.
  TestReply slow = TestReply::json("{}");
  slow.delay = 60s;
  cloud_.set_reply("POST", FakeCloud::kAuthenticate, slow);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(authorize());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
}

TEST_F(AgentApiTest, DeviceProgramsWithCredentialsAndErrorLinesAtError) {
  cloud_.set_reply(
      "GET", FakeCloud::kPrograms,
      TestReply::json(R"({"programs":[{"id":"p1","name":"One","hardRealtime":false}]})"));
  auto programs = run(api().get_device_programs());
  ASSERT_TRUE(programs);
  EXPECT_EQ(*programs, (std::vector<DeviceProgram>{{"p1", "One", false}}));
  auto req = cloud_.requests(FakeCloud::kPrograms).at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Agent-Id"), "agent-9");
  EXPECT_EQ(req.header("Agent-Secret"), "hush-hush");
  EXPECT_EQ(header_names(req), (std::vector<std::string>{"Accept", "Agent-Id", "Agent-Secret",
                                                         "Content-Type", "Host"}));

  struct Case {
    TestReply reply;
    std::string line;
  };
  const Case cases[] = {
      {TestReply::json(R"({"message":"Bad secret"})", 401), "Error: Bad secret"},
      {TestReply::status_only(503), "Error: ZVN-E10002 - Unhandled/unknown authentication error."},
      {TestReply::status_only(204), "Error: ZVN-E10002 - Unhandled/unknown authentication error."},
  };
  for (const auto& c : cases) {
    cloud_.set_reply("GET", FakeCloud::kPrograms, c.reply);
    log::Capture capture;
    EXPECT_FALSE(run(api().get_device_programs())) << c.line;
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.line;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "quodrin::parts::api");
    EXPECT_EQ(records[0].message, c.line);
  }
}

// The client is made once and kept: every call still carries the credentials the file holds
// at that moment.
TEST_F(AgentApiTest, OneClientSeesEachChangeOfTheConfiguration) {
  cloud_.set_authorize_ok("topic-1", "tok");
  cloud_.set_reply("GET", FakeCloud::kPrograms, TestReply::json(R"({"programs":[]})"));
  ASSERT_TRUE(authorize());
  dir_.write("config/default.yml", "agent_id: agent-10\nagent_secret: other\n");
  ASSERT_TRUE(run(api().get_device_programs()));
  ASSERT_TRUE(authorize());
  const auto auths = cloud_.requests(FakeCloud::kAuthenticate);
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(str(boost::json::parse(auths[0].body).as_object().at("agentId")), "agent-9");
  EXPECT_EQ(str(boost::json::parse(auths[1].body).as_object().at("agentId")), "agent-10");
  const auto programs = cloud_.requests(FakeCloud::kPrograms);
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].header("Agent-Id"), "agent-10");
  EXPECT_EQ(programs[0].header("Agent-Secret"), "other");
}

}  // namespace
}  // namespace zorvane::cloud
