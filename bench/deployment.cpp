// Whole-process figure of one deployment: the agent binary of the same build gets
// "deploy:advise" as a queue frame, pulls the test image from the local registry and
// fetches a bundle (a zip file given on the command line) from the fake cloud, then runs
// the program on the real engine. Prints the deployment's wall time (frame published to
// frame acknowledged), the pull and the plain download measured alone just before, the
// fixed wait, what is left (the agent's own overhead: unpacking, engine calls, build logs)
// and the agent's peak RSS (VmHWM) before and after.
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/asio.h"
#include "docker/docker_manager.h"
#include "net/http_client.h"
#include "support/agent_process.h"
#include "support/fake_cloud.h"
#include "support/fake_queue.h"
#include "support/runtime.h"
#include "support/test_ca.h"
#include "support/test_context.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 2) {
    std::fprintf(stderr, "usage: deployment_bench BUNDLE.zip\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  zorvane::test::FakeCloud cloud;
  zorvane::test::FakeQueue queue;
  zorvane::test::TempDir dir;
  const auto programs = dir.path() / "programs";
  std::filesystem::create_directories(programs);
  dir.write("config/default.yml", "agent_id: bench-agent\nagent_secret: bench-secret\n");
  const std::string url = cloud.host_bundle("bench.zip", std::move(bundle));
  const std::string id = "zvn-bench-deploy-" + std::to_string(::getpid());
  const std::string image = "zorvane-test/busybox:latest";
  const std::string host = "127.0.0.1:5055/";

  // The two pieces alone, as the deployment will meet them.
  auto t = Clock::now();
  zorvane::docker::DockerManager docker(
      zorvane::docker::EngineClient(zorvane::test::engine_socket()));
  auto pulled = zorvane::test::run(docker.pull_image(image, host, "zvn-test", "zvn-test-secret"));
  const double pull_s = seconds_since(t);
  t = Clock::now();
  zorvane::net::HttpRequest get;
  get.url = url;
  get.body_sink = [](std::string_view) -> zorvane::awaitable<bool> { co_return true; };
  auto fetched = zorvane::test::run(zorvane::net::http_request(std::move(get)));
  const double download_s = seconds_since(t);
  if (!pulled || !fetched) {
    std::fprintf(stderr, "pull or download failed on their own\n");
    return 1;
  }

  zorvane::test::AgentProcess agent(
      dir.path(), {"start"},
      {{"ZORVANE_API_URL", cloud.base_url()},
       {"ZORVANE_QUEUE_CONSUMER_URL", queue.consumer_base_url()},
       {"ZORVANE_PROGRAMS_DIR", programs.string()},
       {"SSL_CERT_FILE", zorvane::test::TestCa::get().ca_file().string()}});
  if (!queue.wait_for_consumer(0, 15s)) {
    std::fprintf(stderr, "agent never connected:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // let start-up settle before the baseline is read
  const long hwm_before = status_kib(agent.pid(), "VmHWM");

  json::object data{
      {"deviceName", "bench"},
      {"buildId", "bench-build"},
      {"registry",
       json::object{{"host", host}, {"username", "zvn-test"}, {"password", "zvn-test-secret"}}},
      {"program",
       json::object{{"id", id}, {"name", "Bench"}, {"bundleUrl", url}, {"imageName", image}}},
      {"accessibility", json::object{{"isVisibleOnDeviceAppScreen", false}}}};
  const std::string text =
      json::serialize(json::object{{"type", "deploy:advise"}, {"data", std::move(data)}});
  t = Clock::now();
  queue.publish(zorvane::test::FakeCloud::kDefaultChannel, text);
  const bool acked = queue.wait_for_acks(1, 600s);
  const double total_s = seconds_since(t);
  const long hwm_after = status_kib(agent.pid(), "VmHWM");
  const bool completed = cloud.count(zorvane::test::FakeCloud::kSetCompleted) == 1;

  zorvane::net::HttpRequest remove;
  remove.method = boost::beast::http::verb::delete_;
  remove.url = "/containers/" + id + "?force=true";
  (void)zorvane::test::run(zorvane::net::http_request_unix(zorvane::test::engine_socket(), remove));

  // The agent's own lines, kept beside the bundle for reading.
  std::ofstream(std::string(argv[1]) + ".agent.log") << agent.stderr_text();
  if (!acked || !completed) {
    std::fprintf(stderr, "deployment did not complete:\n%s\n", agent.stderr_text().c_str());
    return 1;
  }
  const double fixed_wait_s = 3.0;  // new program: no removal pause
  const double overhead_s = total_s - std::max(pull_s, download_s) - fixed_wait_s;
  std::printf(
      "bundle_MB=%.1f total_s=%.2f pull_alone_s=%.2f download_alone_s=%.2f fixed_wait_s=%.1f "
      "agent_overhead_s=%.2f agent_peak_rss_MB_before=%.1f agent_peak_rss_MB=%.1f\n",
      static_cast<double>(std::filesystem::file_size(argv[1])) / 1e6, total_s, pull_s, download_s,
      fixed_wait_s, overhead_s, hwm_before / 1024.0, hwm_after / 1024.0);
  return 0;
}
