// Soak: the agent binary of the same build under an hour (by default) of churn against the
// fake cloud, queue and channels and the real engine, sampled every 10 s.
//
//   soak BUNDLE.zip OUT.csv [seconds=3600]
//
// Meanwhile: 10 programs print 10 lines/s each to their channels; one more program is
// deployed, stopped, started and removed in a loop (each command waits for its
// acknowledgement); a tunnelled GET goes to a local service every second; the local web
// page and its state are fetched every 3 s. Each sample is one CSV row: seconds, the
// agent's RSS and anonymous RSS (KiB), the malloc heap's size and resident part and the
// anonymous mappings' size (KiB), open descriptors, threads, and the loop's counters. The summary
// compares the first minute after the warm-up (5 minutes, or a twelfth of a shorter run)
// with the last.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/engine_request.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/raw_http.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace t = zorvane::test;

constexpr const char* kTunnelTopic = "vistrel-requests-soak-agent";

long entries(const std::string& dir) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Where the anonymous memory sits, from /proc/PID/smaps: the main malloc arena's mapping
// ("[heap]", grown by brk; the agent runs with one arena) and the size of every anonymous
// mapping together. Resident memory that grows inside mappings whose size stays put is pages
// touched for the first time and is bounded by that size; growing mappings are the heap
// itself growing.
struct Mappings {
  long heap_size = 0, heap_rss = 0, anon_mapped = 0;
};

Mappings mappings_of(const std::string& proc) {
  std::ifstream in(proc + "/smaps");
  Mappings m;
  bool heap = false, anonymous = false;
  for (std::string line; std::getline(in, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (!first.empty() && first.back() != ':') {  // a mapping's own line: range perms ... path
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      heap = path == "[heap]";
      anonymous = path.empty() || heap || path.starts_with("[stack") || path.starts_with("[anon");
      continue;
    }
    long kib = 0;
    if (std::sscanf(line.c_str(), "Size: %ld kB", &kib) == 1) {
      if (anonymous) m.anon_mapped += kib;
      if (heap) m.heap_size += kib;
    } else if (heap && std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) {
      m.heap_rss += kib;
    }
  }
  return m;
}

struct Containers {
  std::vector<std::string> names;
  ~Containers() {
    for (auto& n : names)
      t::engine_request(http::verb::delete_, "/containers/" + n + "?force=true");
  }
};

std::string command(const std::string& type, const std::string& program) {
  return json::serialize(
      json::object{{"type", type}, {"data", json::object{{"programId", program}}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: soak BUNDLE.zip OUT.csv [seconds=3600]\n");
    return 2;
  }
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 3600;
  const int warmup = std::min(300, seconds / 12);
  std::ifstream in(argv[1], std::ios::binary);
  std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ping = t::engine_request(http::verb::get, "/_ping");
  if (!ping || ping->status != 200) {
    std::fprintf(stderr, "no container engine (scripts/docker-test-env.sh)\n");
    return 1;
  }

  t::FakeCloud cloud;
  t::FakeQueue queue;
  t::FakeChannels channels(/*tls=*/true);
  queue.set_token(kTunnelTopic, "tunnel-consumer-token");
  queue.set_token("vistrel-upstream", "tunnel-producer-token");
  t::TestServer service;
  service.on_http([](const t::TestRequest&) { return t::TestReply::text("{\"ok\":true}"); });

  // The ten logging programs, started here as the deployment would leave them.
  Containers containers;
  std::vector<t::TestGrant> grants;
  json::array listed;
  const std::string printer =
      "i=0; while true; do i=$((i+1)); echo \"line $i\"; usleep 100000; done";
  for (int i = 0; i < 10; ++i) {
    std::string name = fmt::format("zvn-soak-{}-{}", ::getpid(), i);
    containers.names.push_back(name);
    grants.push_back(
        {channels.url("program-log-channel-" + name), "program-log-channel-" + name, name});
    listed.push_back(json::object{{"id", name}, {"name", name}, {"hardRealtime", false}});
    json::object body{{"Image", "zorvane-test/busybox:latest"},
                      {"Cmd", json::array{"sh", "-c", printer}},
                      {"HostConfig", json::object{{"NetworkMode", "none"}}}};
    auto created = t::engine_request(http::verb::post, "/containers/create?name=" + name,
                                     json::serialize(body));
    if (!created || created->status != 201) {
      std::fprintf(stderr, "create failed\n");
      return 1;
    }
    t::engine_request(http::verb::post, "/containers/" + name + "/start");
  }
  cloud.set_reply("GET", t::FakeCloud::kChannels, t::TestReply::json(t::grants_body(grants)));
  cloud.set_reply("GET", t::FakeCloud::kPrograms,
                  t::TestReply::json(json::serialize(json::object{{"programs", listed}})));

  const std::string churned = fmt::format("zvn-soak-churn-{}", ::getpid());
  containers.names.push_back(churned);
  const std::string url = cloud.host_bundle("soak.zip", std::move(bundle));
  const std::uint16_t web_port = t::free_tcp_port();

  t::TempDir dir;
  dir.write("config/default.yml", fmt::format("agent_id: soak-agent\nagent_secret: soak-secret\n"
                                              "http_port: {}\n",
                                              web_port));
  t::AgentProcess agent(dir.path(), {"start"},
                        {{"ZORVANE_API_URL", cloud.base_url()},
                         {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                         {"ZORVANE_QUEUE_PRODUCER_URL", queue.producer_base_url()},
                         {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()},
                         {"SSL_CERT_FILE", t::TestCa::get().ca_file().string()}});
  if (!queue.wait_for_consumer(0, 30s) || !agent.wait_for_line("Vistrel tunnel connected", 30s)) {
    std::fprintf(stderr, "the agent never came online:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }

  std::atomic<bool> done{false};
  std::atomic<long> cycles{0}, failed_cycles{0}, tunnel_sent{0}, pages{0}, failed_pages{0};

  // Deploy, stop, start, remove, again and again.
  std::thread churn([&] {
    // Only the command topic's acknowledgements count: the tunnel's requests are
    // acknowledged on the same queue.
    auto command_acks = [&] {
      std::size_t n = 0;
      for (const auto& a : queue.acks())
        if (a.topic.find(t::FakeCloud::kDefaultChannel) != std::string::npos) ++n;
      return n;
    };
    std::size_t acked = 0;
    auto send = [&](const std::string& text) {
      queue.publish(t::FakeCloud::kDefaultChannel, text);
      ++acked;
      for (auto deadline = Clock::now() + 300s; Clock::now() < deadline && !done;) {
        if (command_acks() >= acked) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    for (int round = 0; !done; ++round) {
      json::object data{{"deviceName", "soak"},
                        {"buildId", fmt::format("soak-build-{}", round)},
                        {"registry", json::object{{"host", "127.0.0.1:5055/"},
                                                  {"username", "zvn-test"},
                                                  {"password", "zvn-test-secret"}}},
                        {"program", json::object{{"id", churned},
                                                 {"name", "Soak"},
                                                 {"bundleUrl", url},
                                                 {"imageName", "zorvane-test/busybox:latest"}}},
                        {"accessibility", json::object{{"isVisibleOnDeviceAppScreen", false}}}};
      bool ok =
          send(json::serialize(json::object{{"type", "deploy:advise"}, {"data", std::move(data)}}));
      ok = ok && send(command("request:stop-program", churned));
      ok = ok && send(command("request:start-program", churned));
      ok = ok && send(command("request:remove-program", churned));
      ++cycles;
      if (!ok && !done) ++failed_cycles;
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(1s);
    }
  });
  // A tunnelled GET every second.
  std::thread tunnel([&] {
    json::object m{{"type", "request"},
                   {"forward_url", service.base_url()},
                   {"method", "GET"},
                   {"path", "/soak"},
                   {"headers", json::object()}};
    for (long i = 0; !done; ++i) {
      m["request_id"] = m["guid"] = fmt::format("soak-{}", i);
      queue.publish(kTunnelTopic, json::serialize(m));
      ++tunnel_sent;
      std::this_thread::sleep_for(1s);
    }
  });
  // The web page and its state, as a browser left open on it would fetch them.
  std::thread web([&] {
    while (!done) {
      for (const char* path : {"/", "/state"}) {
        auto reply = t::http_exchange(web_port, "GET", path, {}, 10s);
        ++pages;
        if (!reply || reply->status != 200) ++failed_pages;
      }
      std::this_thread::sleep_for(3s);
    }
  });

  std::ofstream csv(argv[2]);
  csv << "seconds,rss_kib,anon_kib,heap_size_kib,heap_rss_kib,anon_mapped_kib,fds,threads,cycles,"
         "failed_cycles,tunnel_sent,tunnel_replies,pages,failed_pages\n";
  struct Sample {
    int at;
    long rss, anon, fds, threads;
    Mappings maps;
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  const std::string proc = "/proc/" + std::to_string(agent.pid());
  for (int at = 0; at <= seconds && agent.running(); at += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(at));
    Sample s{at,
             agent.rss_kib(),
             agent.anon_rss_kib(),
             entries(proc + "/fd"),
             entries(proc + "/task"),
             mappings_of(proc)};
    samples.push_back(s);
    csv << fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", s.at, s.rss, s.anon,
                       s.maps.heap_size, s.maps.heap_rss, s.maps.anon_mapped, s.fds, s.threads,
                       cycles.load(), failed_cycles.load(), tunnel_sent.load(),
                       queue.published_count(), pages.load(), failed_pages.load())
        << std::flush;
  }
  done = true;
  churn.join();
  tunnel.join();
  web.join();
  const bool alive = agent.running();

  // Mean of a minute of samples from `from` on.
  auto minute = [&](int from, auto field) {
    std::vector<double> v;
    for (auto& s : samples)
      if (s.at >= from && s.at < from + 60) v.push_back(double(field(s)));
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  };
  auto max_after = [&](int from, auto field) {
    long m = 0;
    for (auto& s : samples)
      if (s.at >= from) m = std::max(m, field(s));
    return m;
  };
  const auto rss = [](const Sample& s) { return s.rss; };
  const auto anon = [](const Sample& s) { return s.anon; };
  const auto heap_size = [](const Sample& s) { return s.maps.heap_size; };
  const auto heap_rss = [](const Sample& s) { return s.maps.heap_rss; };
  const auto anon_mapped = [](const Sample& s) { return s.maps.anon_mapped; };
  const auto fds = [](const Sample& s) { return s.fds; };
  const auto threads = [](const Sample& s) { return s.threads; };
  const int last_minute = std::max(warmup, (samples.empty() ? 0 : samples.back().at) - 50);
  const double rss_early = minute(warmup, rss), rss_late = minute(last_minute, rss);
  const double anon_early = minute(warmup, anon), anon_late = minute(last_minute, anon);
  auto growth = [](double early, double late) {
    return early > 0 ? 100.0 * (late - early) / early : 0.0;
  };
  std::printf(
      "soak_s=%d warmup_s=%d alive=%d cycles=%ld failed_cycles=%ld builds_completed=%zu "
      "builds_failed=%zu tunnel_sent=%ld "
      "replies_published=%zu pages=%ld failed_pages=%ld\n"
      "rss_kib_after_warmup=%.0f rss_kib_last_minute=%.0f rss_growth_percent=%.2f rss_max_kib=%ld\n"
      "anon_kib_after_warmup=%.0f anon_kib_last_minute=%.0f anon_growth_percent=%.2f\n"
      "heap_size_kib_after_warmup=%.0f heap_size_kib_last_minute=%.0f heap_size_max_kib=%ld "
      "heap_rss_kib_after_warmup=%.0f heap_rss_kib_last_minute=%.0f\n"
      "anon_mapped_kib_after_warmup=%.0f anon_mapped_kib_last_minute=%.0f "
      "anon_mapped_max_kib=%ld\n"
      "fds_after_warmup=%.1f fds_last_minute=%.1f fds_max=%ld threads_after_warmup=%.1f "
      "threads_last_minute=%.1f threads_max=%ld\n",
      seconds, warmup, alive, cycles.load(), failed_cycles.load(),
      cloud.count(t::FakeCloud::kSetCompleted), cloud.count(t::FakeCloud::kSetFailed),
      tunnel_sent.load(), queue.published_count(), pages.load(), failed_pages.load(), rss_early,
      rss_late, growth(rss_early, rss_late), max_after(warmup, rss), anon_early, anon_late,
      growth(anon_early, anon_late), minute(warmup, heap_size), minute(last_minute, heap_size),
      max_after(warmup, heap_size), minute(warmup, heap_rss), minute(last_minute, heap_rss),
      minute(warmup, anon_mapped), minute(last_minute, anon_mapped), max_after(warmup, anon_mapped),
      minute(warmup, fds), minute(last_minute, fds), max_after(warmup, fds),
      minute(warmup, threads), minute(last_minute, threads), max_after(warmup, threads));
  std::ofstream(std::string(argv[2]) + ".agent.log") << agent.stderr_text();
  return alive && failed_cycles == 0 ? 0 : 1;
}
