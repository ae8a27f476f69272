// Whole-process figures of the remote-access tunnel: the agent binary of the same build
// against the fake cloud and queue, forwarding to a local HTTP service on loopback.
//  1. 64 concurrent small GETs through queue -> agent -> service -> agent -> queue, and
//     the same GETs sent straight to the service by 64 keep-alive clients: throughput of
//     each and their ratio, the agent's CPU time per tunnelled request.
//  2. One large reply (25 MiB by default, and the largest that fits a frame): the agent's
//     peak RSS above its resident size before the request, relative to the body.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/raw_http.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = zorvane::test;

constexpr const char* kTopic = "vistrel-requests-bench-agent";

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::string request_json(const std::string& id, const std::string& base, const std::string& path) {
  boost::json::object m;
  m["type"] = "request";
  m["request_id"] = id;
  m["guid"] = id;
  m["forward_url"] = base;
  m["method"] = "GET";
  m["path"] = path;
  m["headers"] = boost::json::object();
  return boost::json::serialize(m);
}

// CPU time of this process (the fake queue, the service and the driver), in seconds.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::stoi(argv[1]) : 30000;
  const std::size_t big = argc > 2 ? std::stoul(argv[2]) : 25u * 1024 * 1024;
  constexpr int kConcurrency = 64;
  // Largest body whose reply frame stays within 30 MiB (base64 twice: about 16/9).
  constexpr std::size_t kFitting = 17'000'000;

  t::TestServer service;
  const std::string big_body(std::max(big, kFitting), 'z');
  service.on_http([&](const t::TestRequest& r) {
    if (r.path() == "/big") return t::TestReply::text(big_body.substr(0, big));
    if (r.path() == "/fits") return t::TestReply::text(big_body.substr(0, kFitting));
    return t::TestReply::text("{\"ok\":true}");
  });
  t::FakeCloud cloud;
  t::FakeQueue queue;
  queue.set_token(kTopic, "tunnel-consumer-token");  // the fake cloud's tunnel tokens
  queue.set_token("vistrel-upstream", "tunnel-producer-token");
  t::TempDir dir;
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\n");
  t::AgentProcess agent(dir.path(), {"start"},
                        {{"ZORVANE_API_URL", cloud.base_url()},
                         {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                         {"ZORVANE_QUEUE_PRODUCER_URL", queue.producer_base_url()},
                         {"SSL_CERT_FILE", t::TestCa::get().ca_file().string()}});
  if (!agent.wait_for_line("Vistrel tunnel connected", 30s) || !queue.wait_for_producer(0, 10s)) {
    std::fprintf(stderr, "the tunnel never connected:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  // Direct: 64 keep-alive clients, the same number of requests in all.
  std::atomic<int> direct_ok{0};
  auto direct_start = Clock::now();
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kConcurrency; ++c) {
      clients.emplace_back([&, c] {
        t::RawHttpClient client(service.port());
        for (int i = c; i < total; i += kConcurrency) {
          if (!client.send(t::raw_request("GET", "/small", {}, false))) return;
          if (client.read(10s)) ++direct_ok;
        }
      });
    }
    for (auto& th : clients) th.join();
  }
  const double direct_s = seconds_since(direct_start);

  // Through the tunnel: 64 requests in flight at all times.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long cpu_before = agent.cpu_ticks();
  const double own_before = own_cpu_seconds();
  const std::size_t connections_before = service.connection_count();
  auto tunnel_start = Clock::now();
  int sent = 0;
  std::size_t done = 0;
  while (sent < std::min(kConcurrency, total)) {
    queue.publish(kTopic, request_json("s" + std::to_string(sent), service.base_url(), "/small"));
    ++sent;
  }
  while (done < static_cast<std::size_t>(total)) {
    if (!queue.wait_for_published(done + 1, 30s)) {
      std::fprintf(stderr, "replies stopped at %zu:\n%s\n", done, agent.stderr_text().c_str());
      return 1;
    }
    done = queue.published_count();
    while (sent < total && static_cast<std::size_t>(sent) < done + kConcurrency) {
      queue.publish(kTopic, request_json("s" + std::to_string(sent), service.base_url(), "/small"));
      ++sent;
    }
  }
  const double tunnel_s = seconds_since(tunnel_start);
  const double cpu_s =
      static_cast<double>(agent.cpu_ticks() - cpu_before) / static_cast<double>(ticks_per_second);
  const double own_s = own_cpu_seconds() - own_before;

  std::printf("small GETs: %d, concurrency %d\n", total, kConcurrency);
  std::printf("  direct: %.2f s, %.0f req/s (%d ok)\n", direct_s, total / direct_s, direct_ok.load());
  std::printf("  tunnel: %.2f s, %.0f req/s\n", tunnel_s, total / tunnel_s);
  std::printf("  tunnel/direct throughput: %.1f %%\n", 100.0 * direct_s / tunnel_s);
  std::printf("  agent CPU: %.2f s, %.0f us per request\n", cpu_s, 1e6 * cpu_s / total);
  std::printf("  service connections opened through the tunnel: %zu\n",
              service.connection_count() - connections_before);
  std::printf("  bench process CPU (fake queue, service, driver): %.2f s, %.0f us per request\n",
              own_s, 1e6 * own_s / total);

  // Large replies, one at a time: peak resident size above the size before.
  for (auto [path, bytes] : {std::pair<std::string, std::size_t>{"/fits", kFitting},
                             std::pair<std::string, std::size_t>{"/big", big}}) {
    std::this_thread::sleep_for(1s);
    const long rss_before = status_kib(agent.pid(), "VmRSS");
    const long hwm_before = status_kib(agent.pid(), "VmHWM");
    long peak = rss_before;
    const std::size_t before = queue.published_count();
    queue.publish(kTopic, request_json("big" + path, service.base_url(), path));
    auto start = Clock::now();
    while (queue.published_count() == before && seconds_since(start) < 60) {
      peak = std::max(peak, status_kib(agent.pid(), "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
    const long hwm_after = status_kib(agent.pid(), "VmHWM");
    if (hwm_after > hwm_before) peak = std::max(peak, hwm_after);
    auto frame = queue.published().back().frame;
    const double extra_mib = (peak - rss_before) / 1024.0;
    const double body_mib = bytes / 1048576.0;
    std::printf("reply of %.1f MiB (%s): frame %zu bytes, %s; agent RSS before %ld KiB, peak extra %.1f MiB = %.2fx the body, %.1f s\n",
                body_mib, path.c_str(), frame.size(),
                frame.size() < 1000 ? "a 502 substitute" : "forwarded",
                rss_before, extra_mib, extra_mib / body_mib, seconds_since(start));
  }
  return agent.running() ? 0 : 1;
}
