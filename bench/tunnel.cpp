// Whole-process figures of the remote-access tunnel: the agent binary of the same build
// against the fake cloud and queue, forwarding to a local HTTP service on loopback.
//  1. 64 concurrent small GETs through queue -> agent -> service -> agent -> queue, and
//     the same GETs sent straight to the service by 64 keep-alive clients: throughput of
//     each and their ratio, the agent's CPU time per tunnelled request.
//  2. The same GETs through a reverse proxy users already trust (nginx, when installed:
//     proxy_pass to the same service with kept upstream connections): its CPU per request
//     from /proc over its own window, and the agent's CPU per request divided by it.
//  3. 1,000 requests to a local service that accepts and never answers, with ordinary GETs
//     to the first service meanwhile: how each of the 1,000 was answered, the ordinary
//     requests' rate, the agent's peak RSS, and its open descriptors before and after.
//  4. One large reply (25 MiB by default, and the largest that fits a frame): the agent's
//     peak RSS above its resident size before the request, relative to the body.
//  5. 32 POSTs of 8 MiB to a service that never answers beside 32 GETs of 8 MiB replies,
//     with the producer read and with it left unread: the agent's peak RSS.
// TUNNEL_BENCH_SMALL_ONLY=1 stops after 1 and 2 (for profiling the agent meanwhile),
// TUNNEL_BENCH_MIXES_ONLY=1 runs 5 alone; AGENT_BIN=path runs another build of the agent.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/raw_http.h"
#include "support/silent_listener.h"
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

std::string post_json(const std::string& id, const std::string& base, const std::string& path,
                      const std::string& body_b64) {
  auto m = boost::json::parse(request_json(id, base, path)).as_object();
  m["method"] = "POST";
  m["body"] = body_b64;
  return boost::json::serialize(m);
}

// Resets the process's VmHWM to its current RSS (root, or the same user).
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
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

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// utime + stime of one process, in clock ticks.
long process_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// A process and every process whose parent it is (nginx's master and workers).
long tree_ticks(pid_t root) {
  long total = process_ticks(root);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == root) total += process_ticks(std::stoi(name));
  }
  return total;
}

// 64 keep-alive clients share `total` small GETs to `port`; returns the seconds taken.
double keep_alive_gets(std::uint16_t port, int total, int concurrency, std::atomic<int>& ok) {
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < concurrency; ++c) {
    clients.emplace_back([&, c] {
      t::RawHttpClient client(port);
      for (int i = c; i < total; i += concurrency) {
        if (!client.send(t::raw_request("GET", "/small", {}, false))) return;
        if (client.read(10s)) ++ok;
      }
    });
  }
  for (auto& th : clients) th.join();
  return seconds_since(start);
}

// nginx in the foreground with one worker, forwarding to the service over kept connections.
struct Nginx {
  pid_t pid = -1;
  std::uint16_t port = 0;

  Nginx(const std::string& binary, const t::TempDir& dir, std::uint16_t service_port) {
    {
      t::RefusingPort free_port;  // a port nobody listens on now
      port = free_port.port();
    }
    const auto conf = dir.path() / "nginx.conf";
    std::ofstream(conf) << "daemon off;\nworker_processes 1;\nerror_log stderr error;\n"
                        << "pid " << (dir.path() / "nginx.pid").string() << ";\n"
                        << "events { worker_connections 1024; }\n"
                        << "http {\n  access_log off;\n"
                        << "  client_body_temp_path " << dir.path().string() << ";\n"
                        << "  proxy_temp_path " << dir.path().string() << ";\n"
                        << "  upstream service { server 127.0.0.1:" << service_port
                        << "; keepalive 64; }\n"
                        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                        << "    location / { proxy_pass http://service; proxy_http_version 1.1;"
                        << " proxy_set_header Connection \"\"; }\n  }\n}\n";
    const std::string conf_path = conf.string();
    const std::string prefix = dir.path().string() + "/";
    std::vector<std::string> args{binary, "-p", prefix, "-c", conf_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ready() const {
    for (int i = 0; i < 100 && pid > 0; ++i) {
      t::RawHttpClient probe(port);
      if (probe.send(t::raw_request("GET", "/small", {}, false)) && probe.read(2s)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The reply frames published since `from`: their request ids and statuses.
std::map<std::string, int> reply_statuses(const t::FakeQueue& queue, std::size_t from) {
  static const std::regex status_re(R"re("status":(\d+))re");
  std::map<std::string, int> out;
  auto all = queue.published();
  for (std::size_t i = from; i < all.size(); ++i) {
    auto frame = boost::json::parse(all[i].frame).as_object();
    auto payload = zorvane::base64::decode(std::string(frame.at("payload").as_string()));
    std::smatch m;
    std::string json = payload ? *payload : std::string();
    out[std::string(frame.at("context").as_string())] =
        std::regex_search(json, m, status_re) ? std::stoi(m[1]) : -1;
  }
  return out;
}

}  // namespace

// Hostile mixes at once: 32 POSTs of 8 MiB to a service that takes them in and never
// answers, and 32 GETs of 8 MiB replies; the agent's resident peak (VmHWM) against its
// budget for requests and replies under way (96 MiB) plus 32 MiB. Undrained: the queue
// reads nothing from the producer while the replies pile up, for 20 s.
void hostile_mix(const t::AgentProcess& agent, t::FakeQueue& queue, const std::string& service,
                 const std::string& big_body, bool undrained) {
  constexpr int kEach = 32;
  std::map<std::string, int> statuses;
  const std::size_t from = queue.published_count();
  long rss_before = 0;
  long peak = 0;
  auto start = Clock::now();
  {
    t::SilentListener sink;
    const std::string body_b64 = zorvane::base64::encode(big_body.substr(0, 8u << 20));
    std::this_thread::sleep_for(1s);
    rss_before = status_kib(agent.pid(), "VmRSS");
    reset_peak(agent.pid());
    if (undrained) queue.set_producer_reading(false);
    start = Clock::now();
    for (int i = 0; i < kEach; ++i) {
      queue.publish(
          kTopic, post_json("p" + std::to_string(i), "http://" + sink.host_port(), "/", body_b64));
      queue.publish(kTopic, request_json("g" + std::to_string(i), service, "/eight"));
    }
    peak = rss_before;
    auto gets = [&] {
      return std::count_if(statuses.begin(), statuses.end(),
                           [](auto& e) { return e.first[0] == 'g'; });
    };
    // The POSTs would end at the head deadline (60 s); their bodies are held until the
    // service goes away.
    while (undrained
               ? seconds_since(start) < 20
               : (gets() < kEach || seconds_since(start) < 10) && seconds_since(start) < 120) {
      std::this_thread::sleep_for(5ms);
      peak = std::max(peak, status_kib(agent.pid(), "VmRSS"));
      if (queue.published_count() > from + statuses.size()) statuses = reply_statuses(queue, from);
    }
    peak = std::max(peak, status_kib(agent.pid(), "VmHWM"));
    if (undrained) queue.set_producer_reading(true);
  }
  // Every reply, so that the next figure starts from nothing under way.
  queue.wait_for_published(from + 2 * kEach, 60s);
  statuses = reply_statuses(queue, from);
  peak = std::max(peak, status_kib(agent.pid(), "VmHWM"));
  std::map<std::string, int> by;
  for (auto& [id, status] : statuses) ++by[std::string(1, id[0]) + std::to_string(status)];
  std::printf("%d POSTs of 8 MiB to a service that never answers, %d GETs of 8 MiB replies%s:\n",
              kEach, kEach, undrained ? ", producer not read for 20 s" : "");
  std::printf("  replies within %.1f s:", seconds_since(start));
  for (auto& [key, n] : by)
    std::printf(" %d x %s %s", n, key[0] == 'p' ? "POST" : "GET", key.substr(1).c_str());
  std::printf("\n  agent RSS before %ld KiB, peak %ld KiB (%.1f MiB, %.1f MiB above before)\n",
              rss_before, peak, peak / 1024.0, (peak - rss_before) / 1024.0);
}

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
    if (r.path() == "/eight") return t::TestReply::text(big_body.substr(0, 8u << 20));
    return t::TestReply::text("{\"ok\":true}");
  });
  t::FakeCloud cloud;
  t::FakeQueue queue;
  queue.set_token(kTopic, "tunnel-consumer-token");  // the fake cloud's tunnel tokens
  queue.set_token("vistrel-upstream", "tunnel-producer-token");
  t::TempDir dir;
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\n");
  // AGENT_BIN: another build of the agent, to set two builds side by side in one session.
  const char* agent_env = std::getenv("AGENT_BIN");
  const std::string agent_bin = agent_env ? agent_env : ZORVANE_AGENT_BIN;
  t::AgentProcess agent(dir.path(), {"start"},
                        {{"ZORVANE_API_URL", cloud.base_url()},
                         {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
                         {"ZORVANE_QUEUE_PRODUCER_URL", queue.producer_base_url()},
                         {"SSL_CERT_FILE", t::TestCa::get().ca_file().string()}},
                        agent_bin);
  // 120 s: under valgrind the agent takes half a minute to connect.
  if (!agent.wait_for_line("Vistrel tunnel connected", 120s) || !queue.wait_for_producer(0, 10s)) {
    std::fprintf(stderr, "the tunnel never connected:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  if (std::getenv("TUNNEL_BENCH_MIXES_ONLY")) {
    hostile_mix(agent, queue, service.base_url(), big_body, false);
    hostile_mix(agent, queue, service.base_url(), big_body, true);
    return agent.running() ? 0 : 1;
  }

  // Direct: 64 keep-alive clients, the same number of requests in all.
  std::atomic<int> direct_ok{0};
  const double direct_s = keep_alive_gets(service.port(), total, kConcurrency, direct_ok);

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
  std::printf("  direct: %.2f s, %.0f req/s (%d ok)\n", direct_s, total / direct_s,
              direct_ok.load());
  std::printf("  tunnel: %.2f s, %.0f req/s\n", tunnel_s, total / tunnel_s);
  std::printf("  tunnel/direct throughput: %.1f %%\n", 100.0 * direct_s / tunnel_s);
  std::printf("  agent CPU: %.2f s, %.0f us per request\n", cpu_s, 1e6 * cpu_s / total);
  std::printf("  service connections opened through the tunnel: %zu\n",
              service.connection_count() - connections_before);
  std::printf("  bench process CPU (fake queue, service, driver): %.2f s, %.0f us per request\n",
              own_s, 1e6 * own_s / total);

  // The same GETs through nginx, when it is installed.
  const char* nginx_env = std::getenv("NGINX");
  const std::string nginx_bin = nginx_env ? nginx_env : "/usr/sbin/nginx";
  if (::access(nginx_bin.c_str(), X_OK) == 0) {
    Nginx nginx(nginx_bin, dir, service.port());
    if (!nginx.ready()) {
      std::fprintf(stderr, "nginx did not answer on port %u\n", nginx.port);
      return 1;
    }
    std::atomic<int> proxied_ok{0};
    const long nginx_before = tree_ticks(nginx.pid);
    const double proxied_s = keep_alive_gets(nginx.port, total, kConcurrency, proxied_ok);
    const double nginx_s = static_cast<double>(tree_ticks(nginx.pid) - nginx_before) /
                           static_cast<double>(ticks_per_second);
    std::printf("  nginx: %.2f s, %.0f req/s (%d ok), CPU %.2f s, %.0f us per request\n", proxied_s,
                total / proxied_s, proxied_ok.load(), nginx_s, 1e6 * nginx_s / total);
    std::printf("  agent CPU per request / nginx CPU per request: %.2fx\n",
                nginx_s > 0 ? cpu_s / nginx_s : 0.0);
  } else {
    std::printf("  nginx: not installed at %s (set NGINX=path), no ratio\n", nginx_bin.c_str());
  }

  // The small GETs alone, for profiling runs; TUNNEL_BENCH_TERM=1 ends the agent with
  // SIGTERM and waits, so that a profiler around it writes its data.
  if (std::getenv("TUNNEL_BENCH_SMALL_ONLY")) {
    const bool ran = agent.running();
    if (std::getenv("TUNNEL_BENCH_TERM")) {
      ::kill(agent.pid(), SIGTERM);
      for (auto start = Clock::now(); agent.running() && seconds_since(start) < 60;)
        std::this_thread::sleep_for(100ms);
    }
    return ran ? 0 : 1;
  }

  // A local service that accepts and never answers: 1,000 requests to it, ordinary GETs to
  // the first service meanwhile.
  {
    constexpr int kHanging = 1000;
    constexpr int kOrdinary = 2000;
    t::SilentListener hanging;
    std::this_thread::sleep_for(1s);
    const long idle_fds = open_fds(agent.pid());
    const long rss_idle = status_kib(agent.pid(), "VmRSS");
    long rss_peak = rss_idle;
    const std::size_t from = queue.published_count();
    for (int i = 0; i < kHanging; ++i)
      queue.publish(
          kTopic, request_json("h" + std::to_string(i), "http://" + hanging.host_port(), "/hang"));
    const long fds_loaded = open_fds(agent.pid());
    auto ordinary_start = Clock::now();
    int ordinary_sent = 0;
    std::size_t seen = from;
    int ordinary_done = 0;
    std::map<std::string, int> statuses;
    while (ordinary_done < kOrdinary) {
      while (ordinary_sent < kOrdinary && ordinary_sent < ordinary_done + kConcurrency) {
        queue.publish(kTopic, request_json("o" + std::to_string(ordinary_sent), service.base_url(),
                                           "/small"));
        ++ordinary_sent;
      }
      if (!queue.wait_for_published(seen + 1, 30s)) {
        std::fprintf(stderr, "ordinary replies stopped at %d:\n%s\n", ordinary_done,
                     agent.stderr_text().c_str());
        return 1;
      }
      auto fresh = reply_statuses(queue, seen);
      seen += fresh.size();
      for (auto& [id, status] : fresh) {
        if (id[0] == 'o') ++ordinary_done;
        statuses[id] = status;
      }
      rss_peak = std::max(rss_peak, status_kib(agent.pid(), "VmRSS"));
    }
    const double ordinary_s = seconds_since(ordinary_start);
    const long fds_during = open_fds(agent.pid());
    // Every hanging request gets a status (the deadlines end the admitted ones).
    auto wait_start = Clock::now();
    auto hanging_answered = [&] {
      return std::count_if(statuses.begin(), statuses.end(),
                           [](auto& e) { return e.first[0] == 'h'; });
    };
    while (hanging_answered() < kHanging && seconds_since(wait_start) < 120) {
      if (queue.wait_for_published(seen + 1, 1s)) {
        auto fresh = reply_statuses(queue, seen);
        seen += fresh.size();
        statuses.insert(fresh.begin(), fresh.end());
      }
      rss_peak = std::max(rss_peak, status_kib(agent.pid(), "VmRSS"));
    }
    const double all_answered_s = seconds_since(wait_start) + ordinary_s;
    std::map<int, int> by_status;
    for (auto& [id, status] : statuses)
      if (id[0] == 'h') ++by_status[status];
    long fds_after = open_fds(agent.pid());
    for (int i = 0; i < 100 && fds_after != idle_fds; ++i) {
      std::this_thread::sleep_for(100ms);
      fds_after = open_fds(agent.pid());
    }
    std::printf("%d requests to a service that never answers, %d ordinary GETs meanwhile:\n",
                kHanging, kOrdinary);
    std::printf("  ordinary: %.2f s, %.0f req/s\n", ordinary_s, kOrdinary / ordinary_s);
    std::printf("  hanging answered: %ld of %d within %.1f s:", hanging_answered(), kHanging,
                all_answered_s);
    for (auto& [status, n] : by_status) std::printf(" %d x %d", n, status);
    std::printf("\n  agent RSS: idle %ld KiB, peak %ld KiB (%.1f MiB)\n", rss_idle, rss_peak,
                rss_peak / 1024.0);
    std::printf(
        "  agent fds: idle %ld, after the publish %ld, after the ordinary GETs %ld, at the end "
        "%ld\n",
        idle_fds, fds_loaded, fds_during, fds_after);
  }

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
    std::printf(
        "reply of %.1f MiB (%s): frame %zu bytes, %s; agent RSS before %ld KiB, peak extra %.1f "
        "MiB = %.2fx the body, %.1f s\n",
        body_mib, path.c_str(), frame.size(),
        frame.size() < 1000 ? "a 502 substitute" : "forwarded", rss_before, extra_mib,
        extra_mib / body_mib, seconds_since(start));
  }
  hostile_mix(agent, queue, service.base_url(), big_body, false);
  hostile_mix(agent, queue, service.base_url(), big_body, true);
  return agent.running() ? 0 : 1;
}
