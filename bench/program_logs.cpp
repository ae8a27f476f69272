// Whole-process figures of log shipping: the agent binary of the same build against the fake
// cloud, a fake queue and fake program channels, with busybox containers on the real engine.
//
//   program_logs load [programs=10] [lines_per_second=200] [seconds=60]
//   program_logs idle-online|idle-autonomous|idle-offline [programs=10] [seconds=60]
//   program_logs demo: one program, 2 lines/s, 8 s, the agent's Debug log on stdout
//
// load: every container prints numbered lines at the given rate; after the window the
// containers stop and the channels drain. Prints lines printed and delivered, delivery
// latency (engine timestamp to frame arrival at the fake channel) p50/p99, the agent's CPU %
// of one core over the window and its peak RSS.
// idle-*: containers that print nothing; CPU % and RSS over the window. idle-autonomous: the
// cloud refuses the agent's authorization from the start while its channels stay up.
// idle-offline: online first, then the whole cloud (API, queue, channels) goes away; the
// window opens 25 s after the agent has turned autonomous.
// ZORVANE_BENCH_PROGRAMS_DIR puts the agent's programs root there (storage_writes.sh: a
// loop-mounted file system), ZORVANE_BENCH_BLOCK_STAT names that device's /sys/block/*/stat:
// the sectors it wrote over the window are printed too.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "docker/engine_client.h"
#include "support/agent_process.h"
#include "support/engine_request.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/runtime.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using namespace zorvane;

using test::engine_request;

// Sectors written, the seventh field of a block device's stat file; -1 when unreadable.
long long sectors_written(const char* stat_path) {
  if (stat_path == nullptr) return -1;
  std::ifstream in(stat_path);
  long long field = 0;
  for (int i = 0; i < 7 && in >> field; ++i) {
  }
  return in ? field : -1;
}

struct Containers {
  std::vector<std::string> names;
  ~Containers() {
    for (auto& n : names) engine_request(http::verb::delete_, "/containers/" + n + "?force=true");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "load";
  const bool demo = mode == "demo";
  const bool load = mode == "load" || demo;
  const int programs = demo ? 1 : argc > 2 ? std::stoi(argv[2]) : 10;
  const int rate = demo ? 2 : load && argc > 3 ? std::stoi(argv[3]) : 200;
  const int seconds = demo ? 8 : argc > (load ? 4 : 3) ? std::stoi(argv[load ? 4 : 3]) : 60;

  auto ping = engine_request(http::verb::get, "/_ping");
  if (!ping || ping->status != 200) {
    std::fprintf(stderr, "no container engine (scripts/docker-test-env.sh)\n");
    return 1;
  }
  // Bursts of rate/10 lines every 100 ms, paced by the wall clock so that shell overhead
  // does not lower the rate.
  const std::string printer = fmt::format(
      "i=0; while true; do j=0; while [ $j -lt {} ]; do i=$((i+1)); j=$((j+1)); echo \"line $i\"; "
      "done; usleep 100000; done",
      std::max(1, rate / 10));
  const std::string script = load ? printer : "while true; do sleep 3600; done";

  test::FakeCloud cloud;
  test::FakeQueue queue;
  test::FakeChannels channels(/*tls=*/true);
  if (mode == "idle-autonomous") {
    cloud.set_reply("POST", test::FakeCloud::kAuthenticate, test::TestReply::status_only(500));
  }
  Containers containers;
  std::vector<test::TestGrant> grants;
  boost::json::array listed;
  for (int i = 0; i < programs; ++i) {
    std::string name = fmt::format("zvn-bench-{}-{}", ::getpid(), i);
    containers.names.push_back(name);
    grants.push_back(
        {channels.url("program-log-channel-" + name), "program-log-channel-" + name, name});
    listed.push_back(boost::json::object{{"id", name}, {"name", name}, {"hardRealtime", false}});
  }
  cloud.set_reply("GET", test::FakeCloud::kChannels,
                  test::TestReply::json(test::grants_body(grants)));
  cloud.set_reply(
      "GET", test::FakeCloud::kPrograms,
      test::TestReply::json(boost::json::serialize(boost::json::object{{"programs", listed}})));

  for (auto& name : containers.names) {
    boost::json::object body{{"Image", "zorvane-test/busybox:latest"},
                             {"Cmd", boost::json::array{"sh", "-c", script}},
                             {"HostConfig", boost::json::object{{"NetworkMode", "none"}}}};
    auto created = engine_request(http::verb::post, "/containers/create?name=" + name,
                                  boost::json::serialize(body));
    if (!created || created->status != 201) {
      std::fprintf(stderr, "create failed\n");
      return 1;
    }
    engine_request(http::verb::post, "/containers/" + name + "/start");
  }

  test::TempDir dir;
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\n");
  const char* programs_env = std::getenv("ZORVANE_BENCH_PROGRAMS_DIR");
  const std::string programs_dir =
      programs_env != nullptr ? programs_env : (dir.path() / "programs").string();
  const char* block_stat = std::getenv("ZORVANE_BENCH_BLOCK_STAT");
  test::AgentProcess agent(dir.path(), {"start"},
                           {{"ZORVANE_API_URL", cloud.base_url()},
                            {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                            {"ZORVANE_PROGRAMS_DIR", programs_dir},
                            {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()},
                            // ZORVANE_BENCH_AGENT_LOG=debug keeps the agent's Debug lines in its
                            // log file (for finding where time goes; it costs CPU of its own).
                            {"LOG_FILTER_LEVEL", demo ? "debug"
                                                 : std::getenv("ZORVANE_BENCH_AGENT_LOG")
                                                     ? std::getenv("ZORVANE_BENCH_AGENT_LOG")
                                                     : "info"}});
  if (load) {
    // The window opens once every program's lines flow.
    bool all = zorvane::test::eventually(
        [&] {
          for (auto& n : containers.names)
            if (channels.frames("program-log-channel-" + n).empty()) return false;
          return true;
        },
        60s);
    if (!all) {
      std::fprintf(stderr, "not every program's lines arrived:\n%s\n", agent.stderr_text().c_str());
      return 1;
    }
  } else {
    std::this_thread::sleep_for(15s);  // settled: channels open, followers waiting
  }
  if (mode == "idle-offline") {
    cloud.server().stop();
    queue.server().stop();
    channels.server().stop();
    // The channels' connections are cut, so their next pings fail and remove them; an
    // authorization already sent on a kept connection may wait out its 30 s limit first.
    bool offline = zorvane::test::eventually(
        [&] {
          return agent.stderr_text().find("Transitioning from online mode to autonomous mode.") !=
                 std::string::npos;
        },
        75s);
    if (!offline) {
      std::fprintf(stderr, "the agent did not turn autonomous:\n%s\n", agent.stderr_text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(25s);
  }

  const long tps = ::sysconf(_SC_CLK_TCK);
  const auto window_start = std::chrono::system_clock::now();
  const long start_ticks = agent.cpu_ticks();
  const long start_child_ticks = agent.cpu_ticks(true);
  const long long start_ns = agent.cpu_ns();
  const auto start_wakes = agent.thread_wakeups();
  const std::size_t start_calls = cloud.server().request_count();
  const std::size_t start_connections = cloud.server().connection_count();
  // Whatever the file system still held back from before the window goes out first.
  ::sync();
  const long long start_sectors = sectors_written(block_stat);
  long peak_rss = 0;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    peak_rss = std::max(peak_rss, agent.rss_kib());
  }
  const long used = agent.cpu_ticks() - start_ticks;
  const auto window_end = std::chrono::system_clock::now();
  if (block_stat != nullptr) {
    ::sync();  // what the window wrote and the file system still holds counts too
    const long long written = sectors_written(block_stat) - start_sectors;
    std::printf(
        "storage mode=%s programs=%d window_s=%d sectors_written=%lld bytes_per_s=%.1f "
        "mb_per_day=%.2f\n",
        mode.c_str(), programs, seconds, written, 512.0 * double(written) / seconds,
        512.0 * double(written) / seconds * 86400 / 1e6);
    std::fflush(stdout);
  }
  const double cpu_percent = 100.0 * double(used) / double(tps) / seconds;
  const double exact_percent = 1e-7 * double(agent.cpu_ns() - start_ns) / seconds;
  const double wakes_per_s =
      double(test::AgentProcess::wakeups_between(start_wakes, agent.thread_wakeups())) / seconds;
  // The processes the agent starts (uname) are the device's cost too.
  const double children_percent =
      100.0 * double(agent.cpu_ticks(true) - start_child_ticks) / double(tps) / seconds;

  if (!load) {
    // Cloud calls and the new connections they took, over the window.
    std::printf(
        "mode=%s programs=%d window_s=%d cpu_percent=%.3f exact_cpu_percent=%.3f "
        "children_cpu_percent=%.3f rss_kib=%ld cloud_calls=%zu cloud_connections=%zu "
        "wakeups_per_s=%.2f\n",
        mode.c_str(), programs, seconds, cpu_percent, exact_percent, children_percent, peak_rss,
        cloud.server().request_count() - start_calls,
        cloud.server().connection_count() - start_connections, wakes_per_s);
    return 0;
  }

  if (demo) {
    std::printf("%s", agent.stderr_text().c_str());
    return 0;
  }
  for (auto& name : containers.names)
    engine_request(http::verb::post, "/containers/" + name + "/kill");
  // Drain: until nothing new arrives for 5 s.
  std::size_t last = 0;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(1s);
    std::size_t now = 0;
    for (auto& n : containers.names) now += channels.frames("program-log-channel-" + n).size();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }

  long printed = 0, delivered = 0, printed_in_window = 0;
  std::vector<double> latencies;
  const auto ns = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  for (auto& n : containers.names) {
    auto tail = engine_request(http::verb::get, "/containers/" + n + "/logs?stdout=1&tail=1");
    std::string body = tail ? tail->body : "";
    auto pos = body.rfind("line ");
    int last_line = pos == std::string::npos ? 0 : std::atoi(body.c_str() + pos + 5);
    printed += last_line;
    std::set<int> seen;
    for (auto& f : channels.frames("program-log-channel-" + n)) {
      auto p = test::FakeChannels::decode(f.text);
      if (!p || !p->body.starts_with("line ")) continue;
      seen.insert(std::atoi(p->body.c_str() + 5));
      if (p->created_at && *p->created_at >= ns(window_start) && *p->created_at < ns(window_end)) {
        ++printed_in_window;
        latencies.push_back(double(ns(f.arrived) - *p->created_at) / 1e9);
      }
    }
    delivered += static_cast<long>(seen.size());
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    return latencies.empty()
               ? 0.0
               : latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
  };
  std::printf(
      "mode=load programs=%d target_rate=%d window_s=%d printed=%ld delivered_distinct=%ld "
      "lost=%ld window_lines=%ld printed_per_s=%.0f latency_p50_s=%.3f latency_p99_s=%.3f "
      "latency_max_s=%.3f cpu_percent=%.2f peak_rss_kib=%ld\n",
      programs, rate, seconds, printed, delivered, printed - delivered, printed_in_window,
      double(printed_in_window) / seconds, pct(0.50), pct(0.99),
      latencies.empty() ? 0.0 : latencies.back(), cpu_percent, peak_rss);
  return 0;
}
