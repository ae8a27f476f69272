// The agent as a process shipping a real container's log into a fake channel, killed with
// SIGKILL in the middle and started again: no line is lost.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <set>

#include "docker/engine_client.h"
#include "support/agent_process.h"
#include "support/engine_request.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/runtime.h"
#include "support/test_ca.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using test::AgentProcess;
using test::FakeChannels;
using test::FakeCloud;

using test::engine_request;

// Lets an agent process ship a container's numbered lines to a fake channel, kills it, waits while
// the container prints on, and starts a second agent with the same directory and environment. The
// second can therefore take up from what the first left on disk. Numbering makes a loss visible:
// the numbers received must run from 1 to the highest without a gap. Lines sent twice are
// accepted, because the numbers are gathered in a set.
TEST(AgentLogs, KilledAgentLosesNoLineAfterRestart) {
  auto ping = engine_request(http::verb::get, "/_ping");
  if (!ping || ping->status != 200)
    GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";

  const std::string name = fmt::format("zvn-logs-kill-{}", ::getpid());
  const std::string channel = "program-log-channel-" + name;
  // The pause of 50 ms limits the program to about 20 lines a second, so 40 lines take at least
  // two seconds.
  auto created = engine_request(
      http::verb::post, "/containers/create?name=" + name,
      R"({"Image":"zorvane-test/busybox:latest","HostConfig":{"NetworkMode":"none"},)"
      R"("Cmd":["sh","-c","i=0; while true; do i=$((i+1)); echo \"line $i\"; usleep 50000; done"]})");
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
  // The destructor also runs when an assertion leaves the test early, so the endless container
  // does not stay behind.
  struct Cleanup {
    std::string name;
    ~Cleanup() { engine_request(http::verb::delete_, "/containers/" + name + "?force=true"); }
  } cleanup{name};
  ASSERT_EQ(engine_request(http::verb::post, "/containers/" + name + "/start")->status, 204u);

  FakeCloud cloud;
  FakeChannels channels(/*tls=*/true);
  cloud.set_reply(
      "GET", FakeCloud::kChannels,
      test::TestReply::json(test::grants_body({{channels.url(channel), channel, name}})));
  cloud.set_reply("GET", FakeCloud::kPrograms,
                  test::TestReply::json(fmt::format(
                      R"({{"programs":[{{"id":"{}","name":"n","hardRealtime":false}}]}})", name)));
  test::TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cret\n");
  // The certificate variable makes the agent accept the test CA that the TLS channel relies on.
  std::map<std::string, std::string> env = {
      {"ZORVANE_API_URL", cloud.base_url()},
      // Nothing listens there: the command-and-control link just keeps retrying.
      {"ZORVANE_QUEUE_CONSUMER_URL", "wss://127.0.0.1:1/ws/v2/consumer/persistent/zorvane/agents"},
      {"ZORVANE_QUEUE_PRODUCER_URL", "wss://127.0.0.1:1/ws/v2/producer/persistent/zorvane/agents"},
      {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
      {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()},
      {"LOG_FILTER_LEVEL", "info"}};

  // The number of the newest line the program has printed, from the engine's own log.
  auto printed = [&] {
    auto log = engine_request(http::verb::get, "/containers/" + name + "/logs?stdout=true&tail=1");
    if (!log || log->status != 200) return 0;
    // The engine may put framing bytes before the text, so the line is searched for and not
    // expected at the start; the 5 skips "line ".
    auto at = log->body.rfind("line ");
    return at == std::string::npos ? 0 : std::atoi(log->body.c_str() + at + 5);
  };
  auto numbers = [&] {
    std::set<int> out;
    for (auto& p : channels.payloads(channel))
      if (p.body.starts_with("line ")) out.insert(std::atoi(p.body.c_str() + 5));
    return out;
  };
  int highest_before = 0;
  int printed_at_kill = 0;
  {
    AgentProcess agent(dir.path(), {"start"}, env);
    ASSERT_TRUE(zorvane::test::eventually([&] { return numbers().size() >= 40; }, 30s))
        << agent.stderr_text();
    agent.kill();  // SIGKILL, mid-stream
    // The wait above saw at least 40 numbers, so the set is not empty and rbegin() is valid.
    highest_before = *numbers().rbegin();
    printed_at_kill = printed();
  }
  // The program keeps printing while no agent runs.
  ASSERT_TRUE(zorvane::test::eventually([&] { return printed() >= printed_at_kill + 40; }, 20s))
      << printed();
  AgentProcess agent(dir.path(), {"start"}, env);
  // At least 40 lines were printed while no agent ran, so going more than 80 further covers that
  // gap and live lines after it. With 50 before the kill, it waits for 131 or more.
  ASSERT_TRUE(
      zorvane::test::eventually([&] { return *numbers().rbegin() > highest_before + 80; }, 40s))
      << agent.stderr_text();
  // One snapshot serves both the highest number and the search for gaps, as lines are still
  // arriving.
  auto seen = numbers();
  int top = *seen.rbegin();
  for (int i = 1; i <= top; ++i) EXPECT_TRUE(seen.contains(i)) << "line " << i << " lost";
  // The secret from the configuration must not show up in the agent's error output.
  EXPECT_EQ(agent.stderr_text().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace zorvane
