// Whole-process figure: the agent online and idle against the fake cloud and queue
// (authorization every 4 s, each on a new TLS connection; queue pings every 2 s).
// Runs the agent binary of the same build. Prints the agent's CPU time over the window (utime+stime from /proc) and its RSS.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/test_ca.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;

  zorvane::test::FakeCloud cloud;
  zorvane::test::FakeQueue queue;
  zorvane::test::TempDir dir;
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\n");
  zorvane::test::AgentProcess agent(
      dir.path(), {"start"},
      {{"ZORVANE_API_URL", cloud.base_url()},
       {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
       {"SSL_CERT_FILE", zorvane::test::TestCa::get().ca_file().string()}});
  if (!queue.wait_for_consumer(0, 15s)) {
    std::fprintf(stderr, "agent never connected:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long start_ticks = agent.cpu_ticks();
  const auto auth_before = cloud.count(zorvane::test::FakeCloud::kAuthenticate);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long used = agent.cpu_ticks() - start_ticks;
  const auto auths = cloud.count(zorvane::test::FakeCloud::kAuthenticate) - auth_before;
  const double cpu_seconds = static_cast<double>(used) / static_cast<double>(ticks_per_second);
  std::printf("window_s=%d cpu_s=%.2f cpu_percent=%.2f rss_kib=%ld authorizations=%zu consumers=%zu\n",
              seconds, cpu_seconds, 100.0 * cpu_seconds / seconds, agent.rss_kib(), auths,
              queue.consumers().size());
  return agent.running() ? 0 : 1;
}
