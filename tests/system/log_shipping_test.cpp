// Log shipping of the whole agent against the real container engine: lines printed while
// the cloud could not be reached still reach the program's channel once it can.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "support/agent_process.h"
#include "support/engine_request.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/runtime.h"
#include "support/test_ca.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace json = boost::json;
using test::AgentProcess;
using test::engine_request;
using test::FakeChannels;
using test::FakeCloud;
using test::FakeQueue;
using test::TempDir;
using test::TestReply;

class LogShipping : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ping = engine_request(http::verb::get, "/_ping");
    if (!ping || ping->status != 200)
      GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
  }
  ~LogShipping() override {
    // The shell loop never ends by itself, so the container would outlive the test; force=true
    // removes it while it is still running.
    if (!container_.empty())
      engine_request(http::verb::delete_, "/containers/" + container_ + "?force=true");
  }

  // A busybox container printing "line N" every 0.1 s.
  void start_program() {
    // The pid keeps test processes running at the same time from sharing a name. It is set before
    // the create request, so the destructor also cleans up when a later step fails.
    container_ = fmt::format("zvn-sys-logs-{}", ::getpid());
    json::object body;
    body["Image"] = "zorvane-test/busybox:latest";
    body["Cmd"] = json::array{
        "sh", "-c", "i=0; while true; do i=$((i+1)); echo \"line $i\"; usleep 100000; done"};
    body["HostConfig"] = json::object{{"NetworkMode", "none"}};
    auto created = engine_request(http::verb::post, "/containers/create?name=" + container_,
                                  json::serialize(body));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no engine");
    auto started = engine_request(http::verb::post, "/containers/" + container_ + "/start");
    ASSERT_TRUE(started && started->status == 204);
  }

  std::set<int> numbers() const {
    std::set<int> out;
    for (auto& p : channels_.payloads("program-log-channel-" + container_)) {
      if (p.body.starts_with("line ")) out.insert(std::atoi(p.body.c_str() + 5));
    }
    return out;
  }

  FakeCloud cloud_;
  FakeQueue queue_;
  FakeChannels channels_;
  TempDir dir_;
  std::string container_;
};

TEST_F(LogShipping, LinesPrintedWhileTheCloudWasDownArriveOnceItIsUp) {
  start_program();
  // A failed ASSERT inside start_program() only returns from that helper, so the test has to stop
  // here itself.
  if (HasFatalFailure()) return;
  TestReply down;
  down.drop = true;
  for (const char* path : {FakeCloud::kAuthenticate, FakeCloud::kChannels, FakeCloud::kPrograms}) {
    cloud_.set_reply(path == FakeCloud::kAuthenticate ? "POST" : "GET", path, down);
  }
  dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: system-secret-value\n");
  AgentProcess agent(dir_.path(), {"start"},
                     {{"ZORVANE_API_URL", cloud_.base_url()},
                      {"ZORVANE_QUEUE_CONSUMER_URL", queue_.consumer_base_url()},
                      {"ZORVANE_PROGRAMS_DIR", (dir_.path() / "programs").string()},
                      {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}});
  // The 30 s count from here, not from the log line awaited next; if that line comes later than 30
  // s, the sleep returns at once.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.wait_for_line("Failed to initialize channel manager", 60s))
      << agent.stderr_text();
  // The outage itself: the cloud stays unreachable for 30 s.
  std::this_thread::sleep_until(started + 30s);

  const std::string channel = "program-log-channel-" + container_;
  cloud_.set_authorize_ok(FakeCloud::kDefaultChannel, FakeCloud::kDefaultToken);
  cloud_.set_reply(
      "GET", FakeCloud::kChannels,
      TestReply::json(test::grants_body({{channels_.url(channel), channel, container_}})));
  cloud_.set_reply(
      "GET", FakeCloud::kPrograms,
      TestReply::json(fmt::format(
          R"({{"programs":[{{"id":"{}","name":"P","hardRealtime":false}}]}})", container_)));
  // More than the outage's worth of lines, none missing from the first on.
  ASSERT_TRUE(test::eventually([&] { return numbers().size() >= 350; }, 90s))
      << agent.stderr_text();
  auto got = numbers();
  EXPECT_EQ(*got.begin(), 1);
  // Distinct numbers starting at 1 have no gap exactly when the largest equals their count: {1, 2,
  // 4} has size 3 but ends in 4 and fails.
  EXPECT_EQ(*got.rbegin(), int(got.size())) << "lines missing between 1 and " << *got.rbegin();
}

}  // namespace
}  // namespace zorvane
