#include "support/agent_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "support/eventually.h"
#include "support/notify_listener.h"
#include "support/raw_http.h"
#include "support/silent_listener.h"
#include "support/test_server.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

// Every agent serves its local page on a port of its own, so parallel tests never meet.
std::string config() {
  return "agent_id: agent-1\nagent_secret: top-secret-value\nhttp_port: " +
         std::to_string(test::free_tcp_port()) + "\n";
}

TEST(AgentProcessTest, VersionPrintsExactlyTheVersion) {
  TempDir dir;
  // The directory holds no configuration file, so a clean exit with empty error output also shows
  // that these commands do not need one.
  for (const char* cmd : {"version", "v"}) {
    AgentProcess p(dir.path(), {cmd});
    EXPECT_EQ(p.wait_exit(10s), 0) << cmd;
    EXPECT_EQ(p.stdout_text(), "1.0.20\n") << cmd;
    EXPECT_EQ(p.stderr_text(), "") << cmd;
  }
}

TEST(AgentProcessTest, StartAliasesAndNoCommandStartTheAgent) {
  TempDir dir;
  dir.write("config/default.yml", config());
  const std::regex line_format(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Zorvane Agent\] INFO: Agent version 1\.0\.20$)");
  // The empty list stands for no command at all. The first element names its type, which lets the
  // others be plain braces.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"start"}, {"s"}}) {
    AgentProcess p(dir.path(), args, {{"ZORVANE_API_URL", "https://127.0.0.1:1"}});
    ASSERT_TRUE(p.wait_for_line("Agent version 1.0.20", 10s)) << p.stderr_text();
    bool matched = false;
    // The anchored pattern has to match a whole line: a UTC time in whole seconds, the tag, the
    // level and the text. All lines are searched because the position of this one is not fixed.
    for (auto& l : p.stderr_lines()) matched = matched || std::regex_match(l, line_format);
    EXPECT_TRUE(matched) << p.stderr_text();
    // It stays up.
    EXPECT_FALSE(p.wait_exit(1500ms).has_value());
    // The secret from config() is a distinctive text, so finding it here would mean that the agent
    // had printed it.
    EXPECT_EQ(p.stderr_text().find("top-secret-value"), std::string::npos);
  }
}

// Under a service manager: ready once it runs, then keep-alives at half the watchdog time.
TEST(AgentProcessTest, TellsTheServiceManagerItIsReadyAndAlive) {
  TempDir dir;
  dir.write("config/default.yml", config());
  {
    const std::string socket = (dir.path() / "notify").string();
    test::NotifyListener listener(socket);
    ASSERT_TRUE(listener.bound());
    AgentProcess p(dir.path(), {"start"},
                   {{"ZORVANE_API_URL", "https://127.0.0.1:1"},
                    {"NOTIFY_SOCKET", socket},
                    {"WATCHDOG_USEC", "2000000"}});
    EXPECT_EQ(listener.next(15s), "READY=1") << p.stderr_text();
    EXPECT_TRUE(p.wait_for_line("Agent version 1.0.20", 15s)) << p.stderr_text();
    EXPECT_EQ(listener.next(5s), "WATCHDOG=1") << p.stderr_text();
    EXPECT_EQ(listener.next(5s), "WATCHDOG=1") << p.stderr_text();
  }
  // A cloud that accepts and never answers holds the start-up's calls for minutes, longer
  // than a service manager waits for READY: the agent is ready before they end.
  const std::string socket = (dir.path() / "notify-held").string();
  test::NotifyListener listener(socket);
  ASSERT_TRUE(listener.bound());
  std::uint16_t port = 0;
  const int silent = test::bind_loopback(true, port);
  ASSERT_GE(silent, 0);
  AgentProcess held(dir.path(), {"start"},
                    {{"ZORVANE_API_URL", "https://127.0.0.1:" + std::to_string(port)},
                     {"NOTIFY_SOCKET", socket}});
  EXPECT_EQ(listener.next(15s), "READY=1") << held.stderr_text();
  EXPECT_EQ(held.count_lines("Agent version"), 0u) << held.stderr_text();
  ::close(silent);
}

TEST(AgentProcessTest, MissingOrBrokenConfigEndsWithOneLineAndStatus1) {
  const std::regex fatal_line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Zorvane Agent\] ERROR: Error: ZVN-E10007 - The configuration YAML file is malformed or missing\.$)");
  // The null pointer stands for no file at all, the second text has an unclosed bracket, and the
  // third is valid YAML but a plain string instead of a mapping.
  for (const char* content : {static_cast<const char*>(nullptr), "agent_id: [x\n", "just text\n"}) {
    TempDir dir;
    if (content != nullptr) dir.write("config/default.yml", content);
    AgentProcess p(dir.path(), {"start"});
    EXPECT_EQ(p.wait_exit(10s), 1);
    auto lines = p.stderr_lines();
    // This has to be an assertion that ends the test, because the next line reads the first
    // element.
    ASSERT_EQ(lines.size(), 1u) << p.stderr_text();
    EXPECT_TRUE(std::regex_match(lines[0], fatal_line)) << lines[0];
  }
}

// A listener on 0.0.0.0:port held by the test. With `reuse`, binding as the agent's own
// listener does, which a port left in TIME_WAIT by earlier exchanges does not stop.
struct HeldPort {
  explicit HeldPort(std::uint16_t port, bool reuse = false) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bound =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  bool bound = false;
};

// A port held when the agent starts (another process at boot, the previous agent between
// restarts) is bound once it is free: each failure is written, each retry logged, the pause
// doubling, and the rest of the agent carries on meanwhile.
TEST(AgentProcessTest, WebPortTakenAtStartIsBoundOnceFree) {
  TempDir dir;
  const auto port = test::free_tcp_port();
  auto held = std::make_unique<HeldPort>(port);
  ASSERT_TRUE(held->bound);
  dir.write("config/default.yml",
            "agent_id: agent-1\nagent_secret: s\nhttp_port: " + std::to_string(port) + "\n");
  AgentProcess p(dir.path(), {"start"}, {{"ZORVANE_API_URL", "https://127.0.0.1:1"}});
  const std::string address = "0.0.0.0:" + std::to_string(port);
  const std::string line = "error binding to " + address + ": ";
  ASSERT_TRUE(p.wait_for_line(line, 10s)) << p.stderr_text();
  ASSERT_TRUE(
      p.wait_for_line(" WARN: The web server will try to bind " + address + " again in 1 s", 5s))
      << p.stderr_text();
  ASSERT_TRUE(p.wait_for_line("The web server will try to bind " + address + " again in 2 s", 10s))
      << p.stderr_text();
  EXPECT_GE(p.count_lines(line), 2u) << p.stderr_text();
  EXPECT_TRUE(p.wait_for_line("Agent version 1.0.20", 1s));
  held.reset();
  std::optional<test::RawResponse> r;
  test::eventually(
      [&] { return (r = test::http_exchange(port, "GET", "/state", {}, 2s)).has_value(); }, 15s,
      50ms);
  ASSERT_TRUE(r) << p.stderr_text();
  EXPECT_EQ(r->status, 200u);
  EXPECT_FALSE(p.wait_exit(0ms).has_value());
}

// The only agent in the suite on the default port: every other test agent gets a free one.
TEST(AgentProcessTest, WebServerListensOnTheConfiguredPortOrElse8523) {
  const auto port = test::free_tcp_port();
  for (std::string value :
       {std::to_string(port), std::string("0"), std::string("70000"), std::string("word")}) {
    SCOPED_TRACE(value);
    TempDir dir;
    dir.write("config/default.yml",
              "agent_id: agent-1\nagent_secret: s\nhttp_port: " + value + "\n");
    AgentProcess p(dir.path(), {"start"}, {{"ZORVANE_API_URL", "https://127.0.0.1:1"}});
    const std::uint16_t expected = value == std::to_string(port) ? port : 8523;
    // The previous case's agent (or any other) must have let go of the port, or the answer
    // below could be that agent's.
    ASSERT_TRUE(test::eventually([&] { return HeldPort(expected, true).bound; }, 15s, 50ms))
        << "port " << expected << " is still held";
    std::optional<test::RawResponse> r;
    test::eventually(
        [&] { return (r = test::http_exchange(expected, "GET", "/state", {}, 2s)).has_value(); },
        15s, 50ms);
    ASSERT_TRUE(r) << p.stderr_text();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"state":"offline"})");
    EXPECT_EQ(p.stderr_text().find("error binding"), std::string::npos) << p.stderr_text();
    auto page = test::http_exchange(expected, "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<title>zorvane os</title>"), std::string::npos);
  }
}

// `status --config` reads the port from the folder it names, wherever it runs, and what
// answers there cannot drive the operator's terminal: its bytes are printed escaped.
TEST(AgentProcessTest, StatusReadsTheGivenConfigAndEscapesWhatAnswers) {
  test::TestServer server;
  server.on_http([](const test::TestRequest&) {
    return test::TestReply::text("\x1b[2J\x1b]0;owned\x07\nforged line", 500);
  });
  TempDir agent_dir;
  agent_dir.write("config/default.yml", "agent_id: a\nagent_secret: s\nhttp_port: " +
                                            std::to_string(server.port()) + "\n");
  TempDir elsewhere;
  AgentProcess p(elsewhere.path(), {"status", "--config", agent_dir.path().string()});
  EXPECT_EQ(p.wait_exit(10s), 1);
  const std::string err = p.stderr_text();
  EXPECT_NE(err.find("Unexpected answer from 127.0.0.1:" + std::to_string(server.port()) +
                     " (HTTP 500): \\x1b[2J\\x1b]0;owned\\x07\\nforged line\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  // A --config that names no agent folder is refused, not replaced by another file.
  AgentProcess bad(elsewhere.path(), {"status", "--config", (elsewhere.path() / "x.yml").string()});
  EXPECT_EQ(bad.wait_exit(10s), 2);
  EXPECT_NE(bad.stderr_text().find("--config takes the agent's folder"), std::string::npos)
      << bad.stderr_text();
}

}  // namespace
}  // namespace zorvane
