// The metrics registry: what the tasks count comes out in the text exposition format, which
// Prometheus's own linter accepts.
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/version.h"
#include "support/agent_process.h"

namespace zorvane::metrics {
namespace {

using metrics::Id;

// Whole lines are compared, so a series cannot pass as the start of a longer one: "x 2" is not
// found in "x 20". getline drops the newline, so the wanted line must not contain one.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// The counts belong to the process, not to an object a test could own. Resetting before a test
// removes what others in the same binary left behind, and resetting after it keeps these counts
// out of theirs.
struct MetricsTest : ::testing::Test {
  void SetUp() override { reset_for_test(); }
  void TearDown() override { reset_for_test(); }
};

TEST_F(MetricsTest, CountsComeOutAsSeriesWithTheirLabels) {
  // Without an amount, add counts one, so two calls with the same label give 2 in a single series
  // while "failed" gets its own.
  add(Id::Authorizations, "ok");
  add(Id::Authorizations, "ok");
  add(Id::Authorizations, "failed");
  add(Id::Commands, "deploy:advise", "handled");
  add(Id::Commands, "unknown", "malformed");
  add(Id::LogLinesShipped, "prog-a", 250);
  // This amount does not fit in 32 bits (at most 4,294,967,295), and it must be printed in full
  // rather than rounded or as 5e+09.
  add(Id::BundleBytes, 5'000'000'000ULL);
  // A gauge can go down as well as up: 3 and then -1 leave 2 in flight.
  shift(Id::TunnelForwards, 3);
  shift(Id::TunnelForwards, -1);
  set(Id::DeploymentLastSeconds, 1.5);
  const std::string text = render({});

  for (const char* line : {
           R"(zorvane_authorizations_total{result="ok"} 2)",
           R"(zorvane_authorizations_total{result="failed"} 1)",
           R"(zorvane_commands_total{type="deploy:advise",outcome="handled"} 1)",
           R"(zorvane_commands_total{type="unknown",outcome="malformed"} 1)",
           R"(zorvane_log_lines_shipped_total{program="prog-a"} 250)",
           "zorvane_bundle_downloaded_bytes_total 5000000000",
           "zorvane_tunnel_forwards_in_flight 2",
           "zorvane_deployment_last_duration_seconds 1.5",
           // Unlabelled counters are there before they move.
           "zorvane_log_position_writes_total 0",
           "# TYPE zorvane_log_lines_held_total counter",
           "# TYPE zorvane_tunnel_budget_held_bytes gauge",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
  // A labelled family with nothing counted has no series (no made-up label values).
  EXPECT_EQ(text.find("zorvane_wireguard_restarts_total{"), std::string::npos);
}

TEST_F(MetricsTest, LabelValuesAreEscaped) {
  // The value holds a real quote, backslash and newline. The expected text is a raw string, so it
  // contains the two-character escapes themselves; an unescaped newline would split the series
  // over two lines, which has_line could not match.
  add(Id::LogLinesRead, "a\"b\\c\nd");
  EXPECT_TRUE(has_line(render({}), R"(zorvane_log_lines_read_total{program="a\"b\\c\nd"} 1)"))
      << render({});
}

TEST_F(MetricsTest, ModeAndProcessFiguresAreReadAtTheScrape) {
  const std::string text =
      render(PublishedMode{ConnectionMode::Online, std::chrono::system_clock::now()});
  // The current mode has the value 1 and the other mode is still listed, with 0.
  EXPECT_TRUE(has_line(text, R"(zorvane_mode{mode="online"} 1)")) << text;
  EXPECT_TRUE(has_line(text, R"(zorvane_mode{mode="autonomous"} 0)")) << text;
  EXPECT_TRUE(
      has_line(text, std::string(R"(zorvane_agent_info{version=")") + kAgentVersion + R"("} 1)"));
  // Plausible values, not just present: a test process has some memory and descriptors.
  std::smatch m;
  // The leading \n ties the match to the start of a line, so a "# TYPE" line with the same name is
  // passed over. The matches in m point into text, which therefore has to be a named string that
  // outlives them.
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex(R"(\nzorvane_process_resident_memory_bytes (\d+)\n)")));
  EXPECT_GT(std::stod(m[1]), 1e6);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nzorvane_process_open_fds (\d+)\n)")));
  // Standard input, output and error normally account for three descriptors.
  EXPECT_GE(std::stoi(m[1]), 3);
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(\nzorvane_process_start_time_seconds ([0-9.e+]+)\n)")));
  // The start time is in seconds since the Unix epoch. Seconds or ticks counted from boot would
  // fall far below this bound.
  EXPECT_GT(std::stod(m[1]), 1.7e9);
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(\nzorvane_mode_since_change_seconds ([0-9.e+-]+)\n)")));
  // The mode was stamped just before the rendering, so its age is close to 0; the upper bound
  // leaves room for a slow machine.
  EXPECT_GE(std::stod(m[1]), 0.0);
  EXPECT_LT(std::stod(m[1]), 600.0);
}

// The scope counts when it is destroyed, which is why each one stands in its own braces: all three
// have ended before the rendering.
TEST_F(MetricsTest, DeploymentScopeCountsFailedUnlessSucceeded) {
  { DeploymentScope failed; }
  {
    DeploymentScope ok;
    ok.succeeded();
  }
  { DeploymentScope failed_again; }
  const std::string text = render({});
  EXPECT_TRUE(has_line(text, R"(zorvane_deployments_total{outcome="failed"} 2)")) << text;
  EXPECT_TRUE(has_line(text, R"(zorvane_deployments_total{outcome="succeeded"} 1)")) << text;
  // Even an empty scope takes some time, so an exact 0 would mean that no duration was measured.
  EXPECT_EQ(text.find("zorvane_deployment_last_duration_seconds 0\n"), std::string::npos);
}

// Blocking-pool threads count beside the loop (position writes): no increment may be lost.
TEST_F(MetricsTest, ConcurrentIncrementsAddUp) {
  std::vector<std::thread> threads;
  // Both kinds of counter are raced, with a label and without. Four threads of 5000 rounds make
  // 20000 writes, and at 2 lines a round 40000 lines read.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5000; ++i) {
        add(Id::PositionWrites);
        add(Id::LogLinesRead, "prog-a", 2);
      }
    });
  }
  // All threads are joined before the rendering, so it sees every increment.
  for (auto& t : threads) t.join();
  const std::string text = render({});
  EXPECT_TRUE(has_line(text, "zorvane_log_position_writes_total 20000")) << text;
  EXPECT_TRUE(has_line(text, R"(zorvane_log_lines_read_total{program="prog-a"} 40000)")) << text;
}

TEST(MetricsStatusClassTest, Table) {
  // The rows sit at the edges of the classes: 599 is still "5xx", while 99 and 600 lie just
  // outside and become "other", as does 0.
  struct Case {
    unsigned status;
    std::string_view expected;
  } cases[] = {{100, "1xx"}, {200, "2xx"}, {204, "2xx"}, {302, "3xx"},  {404, "4xx"},  {499, "4xx"},
               {500, "5xx"}, {599, "5xx"}, {0, "other"}, {99, "other"}, {600, "other"}};
  for (const auto& c : cases) EXPECT_EQ(status_class(c.status), c.expected) << c.status;
}

// Prometheus's linter on a full exposition: names, types, units, the _total suffix.
TEST_F(MetricsTest, PromtoolAcceptsTheExposition) {
  // A missing promtool fails the test here instead of letting it pass unchecked.
  ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0)
      << "promtool missing (Debian package prometheus; scripts/test.sh installs it)";
  add(Id::Authorizations, "ok");
  add(Id::Commands, "request:start-program", "handled");
  add(Id::LogLinesRead, "prog-a", 3);
  add(Id::TunnelRequests, "2xx");
  add(Id::WireguardRestarts, "failed");
  set(Id::DeploymentLastSeconds, 12.25);
  test::TempDir dir;
  dir.write("metrics.txt",
            render(PublishedMode{ConnectionMode::Autonomous, std::chrono::system_clock::now()}));
  const std::string out = (dir.path() / "promtool.out").string();
  // promtool reads the metrics from its standard input. Standard output is redirected first, so
  // that 2>&1 sends the errors into the same file.
  const std::string cmd =
      "promtool check metrics < " + (dir.path() / "metrics.txt").string() + " > " + out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream f(out);
  // The {} stands for the end-of-stream iterator, so the whole output is read, newlines included.
  const std::string said((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(rc, 0) << said;
  // The output has to be empty besides the zero exit status; whatever promtool printed is shown on
  // failure.
  EXPECT_EQ(said, "") << "lint findings";
}

}  // namespace
}  // namespace zorvane::metrics
