// Whole-process figure: a burst of commands pushed at once on the command-and-control
// topic, time from the push to the last acknowledgement. The agent binary given (or the
// one of the same build) runs against the fake cloud, queue and container engine.
// Prints the time, how many were acknowledged, how many consumer connections were opened
// and how often the lost-ping limit dropped the connection.
#include <cstdio>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_engine.h"
#include "support/fake_queue.h"
#include "support/test_ca.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const std::size_t commands = argc > 1 ? std::stoul(argv[1]) : 50;
  const auto limit = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 300);

  zorvane::test::FakeCloud cloud;
  zorvane::test::FakeQueue queue;
  zorvane::test::FakeEngine engine([](const zorvane::test::FakeEngine::Request&) {
    return zorvane::test::FakeEngine::Reply::json("[]");
  });
  zorvane::test::TempDir dir;
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\n");
  zorvane::test::AgentProcess agent(
      dir.path(), {"start"},
      {{"ZORVANE_API_URL", cloud.base_url()},
       {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
       {"DOCKER_HOST", engine.docker_host()},
       {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
       {"SSL_CERT_FILE", zorvane::test::TestCa::get().ca_file().string()}});
  if (!queue.wait_for_consumer(0, 15s)) {
    std::fprintf(stderr, "agent never connected:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }
  // What an operator's burst looks like: overviews and start/stop of several programs.
  const std::string topic = zorvane::test::FakeCloud::kDefaultChannel;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < commands; ++i) {
    std::string program = "bench-program-" + std::to_string(i);
    switch (i % 3) {
      case 0:
        queue.publish(topic, R"({"type":"request:program-overview"})");
        break;
      case 1:
        queue.publish(
            topic, R"({"type":"request:stop-program","data":{"programId":")" + program + R"("}})");
        break;
      default:
        queue.publish(
            topic, R"({"type":"request:start-program","data":{"programId":")" + program + R"("}})");
        break;
    }
  }
  bool all =
      queue.wait_for_acks(commands, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  const auto acks = queue.acks().size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("commands=%zu acknowledged=%zu %s_s=%.2f consumers=%zu lost_ping_drops=%zu\n",
              commands, acks, all ? "last_ack" : "gave_up_after", seconds, queue.consumers().size(),
              agent.count_lines("Maximum pings of 3 lost"));
  return all ? 0 : 2;
}
