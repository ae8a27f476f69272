// Whole-process figure: the agent idle, online or autonomous, as CPU time over a window
// (utime+stime from /proc) and RSS. Runs the agent binary of the same build.
//   online      against the fake cloud and queue (authorization every 4 s, each on a new
//               TLS connection; queue pings every 2 s; the tunnel connected)
//   autonomous  the cloud unreachable (its address refuses connections), so the agent
//               keeps retrying the authorization and never opens the queue
//
// With `scrape`, GET /metrics every 5 s through the window, as a Prometheus server would; the
// agent's CPU across each scrape's exchange is summed apart.
//
//   online_idle [seconds] [online|autonomous] [scrape]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/raw_http.h"
#include "support/silent_listener.h"
#include "support/test_ca.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  const std::string mode = argc > 2 ? argv[2] : "online";
  if (mode != "online" && mode != "autonomous") {
    std::fprintf(stderr, "usage: online_idle [seconds] [online|autonomous]\n");
    return 2;
  }
  const bool online = mode == "online";
  const bool scrape = argc > 3 && std::string(argv[3]) == "scrape";
  const std::uint16_t http_port = zorvane::test::free_tcp_port();

  zorvane::test::FakeCloud cloud;
  zorvane::test::FakeQueue queue;
  // The fake cloud's tunnel tokens, so the tunnel stays connected as on a real queue.
  queue.set_token("vistrel-requests-bench-agent", "tunnel-consumer-token");
  queue.set_token("vistrel-upstream", "tunnel-producer-token");
  zorvane::test::RefusingPort unreachable;
  zorvane::test::TempDir dir;
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\nhttp_port: " +
                                      std::to_string(http_port) + "\n");
  zorvane::test::AgentProcess agent(
      dir.path(), {"start"},
      {{"ZORVANE_API_URL",
        online ? cloud.base_url() : "https://127.0.0.1:" + std::to_string(unreachable.port())},
       {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
       {"ZORVANE_QUEUE_PRODUCER_URL", queue.producer_base_url()},
       {"SSL_CERT_FILE", zorvane::test::TestCa::get().ca_file().string()}});
  if (online &&
      (!queue.wait_for_consumer(0, 15s) || !agent.wait_for_line("Vistrel tunnel connected", 30s))) {
    std::fprintf(stderr, "agent never connected:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }
  if (!online) {
    // Past start-up and a few failed authorizations before the window opens.
    if (!agent.wait_for_line("Agent version", 15s)) {
      std::fprintf(stderr, "agent never started:\n%s\n", agent.stderr_text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(10s);
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long start_ticks = agent.cpu_ticks();
  const auto auth_before = cloud.count(zorvane::test::FakeCloud::kAuthenticate);
  const auto wakes_before = agent.thread_wakeups();
  long long scrape_ns = 0;
  int scrapes = 0;
  std::size_t scrape_bytes = 0;
  const auto window_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (scrape) {
    for (auto next = std::chrono::steady_clock::now(); next < window_end; next += 5s) {
      std::this_thread::sleep_until(next);
      const long long before = agent.cpu_ns();
      auto r = zorvane::test::http_exchange(http_port, "GET", "/metrics");
      scrape_ns += agent.cpu_ns() - before;
      if (r && r->status == 200) {
        ++scrapes;
        scrape_bytes = r->body.size();
      }
    }
  }
  std::this_thread::sleep_until(window_end);
  const long used = agent.cpu_ticks() - start_ticks;
  const auto wakes_after = agent.thread_wakeups();
  const long wakes = zorvane::test::AgentProcess::wakeups_between(wakes_before, wakes_after);
  for (const auto& [tid, after] : wakes_after) {
    const long n = zorvane::test::AgentProcess::wakeups_between(wakes_before, {{tid, after}});
    std::printf("thread %s (%s) wakeups=%ld\n", tid.c_str(), after.first.c_str(), n);
  }
  const auto auths = cloud.count(zorvane::test::FakeCloud::kAuthenticate) - auth_before;
  const double cpu_seconds = static_cast<double>(used) / static_cast<double>(ticks_per_second);
  std::printf(
      "mode=%s window_s=%d cpu_s=%.2f cpu_percent=%.2f rss_kib=%ld authorizations=%zu "
      "consumers=%zu wakeups_per_s=%.2f",
      mode.c_str(), seconds, cpu_seconds, 100.0 * cpu_seconds / seconds, agent.rss_kib(), auths,
      queue.consumers().size(), static_cast<double>(wakes) / seconds);
  if (scrape) {
    std::printf(" scrapes=%d scrape_bytes=%zu cpu_us_per_scrape=%.0f", scrapes, scrape_bytes,
                scrapes > 0 ? static_cast<double>(scrape_ns) / 1000.0 / scrapes : 0.0);
  }
  std::printf("\n");
  return agent.running() ? 0 : 1;
}
