// `check` and `status` run as an operator runs them, next to a real agent that is online
// with the dev cloud and the real container engine: first on a healthy device, then with one
// fault at a time, comparing the lines printed with the healthy ones. Needs the engine of
// scripts/docker-test-env.sh.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::eventually;
using test::TempDir;
using test::TestReply;
using test::TestRequest;
using test::TestServer;

// curl's `-f` turns an HTTP error into a non-zero exit, and a missing curl or a three-second
// silence gives one too, so each of these makes the tests skip instead of fail.
bool engine_answers() {
  return std::system(
             "curl -sf --max-time 3 --unix-socket /var/run/docker.sock "
             "http://localhost/_ping >/dev/null 2>&1") == 0;
}

// Formats in UTC, because the text ends in a fixed "GMT" that strftime does not check. The epoch
// gives "Thu, 01 Jan 1970 00:00:00 GMT": 29 characters, well within the buffer.
std::string http_date(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A stand-in cloud for `check`: the API (authorization, with a Date header that may lie)
// and the queue's consumer WebSocket. The dev cloud takes any secret and sends no Date, so
// the faults that need those are scripted here.
struct CheckCloud {
  // `clock_offset` is added to the real time in the Date header, so a negative value makes the
  // device look ahead of the cloud. The handler captures both settings by value, since requests
  // arrive after the constructor's parameters are gone.
  explicit CheckCloud(std::chrono::seconds clock_offset = 0s, bool refuse = false,
                      test::TestServerOptions options = {.tls = true})
      : server(options) {
    server.on_http([clock_offset, refuse](const TestRequest& r) {
      // Starts as a 404, so a request with another method or path is refused without a branch of
      // its own.
      TestReply reply = TestReply::status_only(404);
      if (r.method == "POST" && r.path() == "/agent/authenticate") {
        reply = refuse ? TestReply::json(R"({"message":"Invalid agent credentials"})", 401)
                       : TestReply::json(
                             R"({"commandAndControlChannel":{"channel":"cc-check","token":"t"},)"
                             R"("vistrelTunnel":{"consumerToken":"c","producerToken":"p"}})");
      }
      // Added to whichever reply was chosen, the 401 included, so a refused authorization still
      // lets `check` judge the clock. The time is taken per request, which keeps the offset
      // constant however long the test runs.
      reply.headers.emplace_back("Date",
                                 http_date(std::chrono::system_clock::now() + clock_offset));
      return reply;
    });
    // Holds the consumer's connection until the other side closes it. Reading in 200 ms slices
    // lets the loop look at `is_open()` again even when nothing is sent.
    server.on_websocket("/ws/", [](std::shared_ptr<test::WsSession> s) {
      while (s->is_open()) s->read(200ms);
    });
  }
  // Points the API and the queue at this one server and names the test CA as the trust store. The
  // map holds plain strings, so the CheckCloud itself must stay alive while a command uses them.
  std::map<std::string, std::string> env() const {
    return {{"ZORVANE_API_URL", server.base_url()},
            {"ZORVANE_QUEUE_CONSUMER_URL",
             server.ws_base_url() + "/ws/v2/consumer/persistent/zorvane/agents"},
            {"SSL_CERT_FILE", test::TestCa::get().ca_file().string()}};
  }
  TestServer server;
};

// An empty `exit` compares unequal to any number, so a command without an exit status fails the
// expectations on 0 or 1.
struct Output {
  std::optional<int> exit;
  std::string out;
  std::string err;
};

// name -> level, from `check`'s lines ("ok    cloud.tls  ...").
std::map<std::string, std::string> levels_of(const std::string& text) {
  // The level must start the line and the name must be followed by white space. Lines of any other
  // shape are passed over and do not become entries.
  static const std::regex line_re(R"(^(ok|warn|fail)\s+(\S+)\s)");
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // A name printed twice keeps its last level and counts once in the map.
    if (std::regex_search(line, m, line_re)) out[m[2]] = m[1];
  }
  return out;
}

// Gives the first line with exactly this name. When there is none it returns a placeholder holding
// none of the phrases the tests search for, so a missing line fails the expectation.
std::string line_of(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  static const std::regex line_re(R"(^(ok|warn|fail)\s+(\S+)\s+(.*)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // The whole name is compared, so asking for "engine" does not return the line of
    // "engine.socket".
    if (std::regex_match(line, m, line_re) && m[2] == name) return line;
  }
  return "(no line " + name + ")";
}

// Each test gets a fresh instance, with its own folder, dev cloud and agent. Tests then start
// further commands with run(), which share the agent's folder and base environment but are
// separate processes.
class OperatorCommands : public ::testing::Test {
 protected:
  // The order matters: the port goes to both the cloud and the agent's config, the cloud must have
  // written its state before the agent's environment is read from it, and the agent starts last,
  // when config, stubs and folders are in place.
  void SetUp() override {
    if (!engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
    agent_port_ = test::free_tcp_port();
    cloud_ = std::make_unique<AgentProcess>(
        dir_.path(),
        std::vector<std::string>{"--state", state().string(), "serve", "--forward-url",
                                 "http://127.0.0.1:" + std::to_string(agent_port_)},
        std::map<std::string, std::string>{}, ZORVANE_DEV_CLOUD_BIN);
    // An `agent.env` that does not exist yet would read as empty further down without any error,
    // and the agent would start without the cloud's settings. A failed assertion here also keeps
    // the test body from running.
    ASSERT_TRUE(eventually([&] { return fs::exists(state() / "control.json"); }, 20s))
        << cloud_->stdout_text() << cloud_->stderr_text();

    dir_.write("agent/config/default.yml",
               "agent_id: operator-agent\nagent_secret: s\nhttp_port: " +
                   std::to_string(agent_port_) + "\n");
    // These stubs succeed without doing anything, so the agent's calls leave the host's interfaces
    // and kernel settings alone.
    for (const char* tool : {"wg-quick", "sysctl"}) {
      dir_.write(fs::path("stubs") / tool, "#!/bin/sh\nexit 0\n");
    }
    // Password-less sudo for what the agent runs; `-l` (may it?) answers yes.
    dir_.write("stubs/sudo",
               "#!/bin/sh\n[ \"$1\" = -n ] && shift\n[ \"$1\" = -l ] && exit 0\nexec \"$@\"\n");
    // Without the execute bit the PATH search would pass over the stubs and find the host's own
    // tools. With it, `sudo -n sysctl x` drops the `-n` and runs the `sysctl` stub.
    for (const auto& f : fs::directory_iterator(dir_.path() / "stubs")) {
      fs::permissions(f.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::create_directories(agent() / "programs");
    // `replace` sets the mode to exactly 0700, whatever the umask left for group and others.
    fs::permissions(agent() / "programs", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(agent() / "wireguard");
    // The stubs come first in PATH so that they win over installed tools. Both folders lie inside
    // the test's own directory instead of the device's usual places.
    base_env_ = {{"PATH", (dir_.path() / "stubs").string() + ":" + std::getenv("PATH")},
                 {"ZORVANE_PROGRAMS_DIR", (agent() / "programs").string()},
                 {"ZORVANE_WIREGUARD_DIR", (agent() / "wireguard").string()}};

    // The cloud's exports go into this copy alone. Commands started by run() do not inherit them,
    // so `check` gets its cloud addresses from the environment its caller passes.
    auto env = base_env_;
    std::ifstream in(state() / "agent.env");
    // The value is taken as it stands, quotes included, and may contain further equals signs:
    // `export A_B=c=d` sets A_B to `c=d`. Names with digits or lower-case letters do not match.
    static const std::regex export_re(R"(^export ([A-Z_]+)=(.*)$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, m, export_re)) env[m[1]] = m[2];
    }
    agent_process_ =
        std::make_unique<AgentProcess>(agent(), std::vector<std::string>{"start"}, env);
  }

  fs::path state() const { return dir_.path() / "state"; }
  fs::path agent() const { return dir_.path() / "agent"; }

  // The agent binary as a command, in the agent's folder, run to its end.
  Output run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Works on a copy, so a variable set for one command does not reach the next. On a clash the
    // caller's value wins.
    auto merged = base_env_;
    for (auto& [k, v] : env) merged[k] = v;
    AgentProcess p(agent(), std::move(args), merged);
    Output out;
    // Waiting comes before reading the two texts, so that they hold what the command printed up to
    // its end.
    out.exit = p.wait_exit(60s);
    out.out = p.stdout_text();
    out.err = p.stderr_text();
    return out;
  }

  // Needs both lines, as being online and having the tunnel connected are reported separately. The
  // padding is part of the searched text: if the column width of `status` changes, this runs into
  // its 60 seconds and the tests that wait on it fail.
  bool wait_online() {
    return eventually(
        [&] {
          auto s = run({"status"});
          return s.out.find("mode:               online") != std::string::npos &&
                 s.out.find("tunnel:             connected") != std::string::npos;
        },
        60s);
  }

  // Members are destroyed in reverse order, so the agent goes first, then the cloud, and the
  // folder they both work in last. Keep this one above the processes.
  TempDir dir_;
  std::uint16_t agent_port_ = 0;
  std::map<std::string, std::string> base_env_;
  std::unique_ptr<AgentProcess> cloud_;
  std::unique_ptr<AgentProcess> agent_process_;
};

// Compares the text form, the JSON form and the `/state` route of one live agent, then kills it to
// see how the command reports silence. The kill must stay last, since the earlier parts need the
// agent.
TEST_F(OperatorCommands, StatusAsksTheRunningAgent) {
  ASSERT_TRUE(wait_online()) << run({"status"}).out << agent_process_->stderr_text();
  Output text = run({"status"});
  EXPECT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(mode:\s+online since \d{4}-\d\d-\d\dT)")))
      << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(last authorization: \S+Z succeeded)")))
      << text.out;
  // Only the label is compared. `wg-quick` is a stub here, so what follows the colon is left open.
  EXPECT_NE(text.out.find("wireguard zorvane0: "), std::string::npos) << text.out;

  Output json = run({"status", "--json"});
  EXPECT_EQ(json.exit, 0) << json.err;
  // Malformed JSON or a missing key throws here, which the test framework reports as a failure of
  // this test.
  auto doc = boost::json::parse(json.out).as_object();
  EXPECT_EQ(doc.at("mode"), "online");
  EXPECT_EQ(doc.at("tunnel").at("connected"), true);
  EXPECT_TRUE(doc.at("programs").is_array());

  // The page's own routes are unchanged by the new one.
  auto state = test::http_exchange(agent_port_, "GET", "/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, R"({"state":"online"})");

  // With the agent gone, status says so and fails.
  agent_process_->kill();
  (void)agent_process_->wait_exit(10s);
  // The wait above lets the process end first; otherwise its listener might still answer this
  // question.
  Output gone = run({"status"});
  EXPECT_EQ(gone.exit, 1);
  EXPECT_NE(gone.err.find("The agent is not answering on 127.0.0.1:" + std::to_string(agent_port_)),
            std::string::npos)
      << gone.err;
}

// The healthy run gives a baseline of name and level. Each fault then changes the environment of a
// new `check`, whose levels are compared with that baseline, apart from the differences the fault
// lists.
TEST_F(OperatorCommands, CheckHealthyThenOneFaultAtATime) {
  ASSERT_TRUE(wait_online()) << agent_process_->stderr_text();
  // Must outlive the whole loop below: faults that leave the cloud settings alone still talk to
  // this server.
  CheckCloud healthy_cloud;
  Output healthy = run({"check"}, healthy_cloud.env());
  EXPECT_EQ(healthy.exit, 0) << healthy.out << healthy.err;
  // Keeps every line that was recognised, not just those named below, so lines such as
  // `engine.logs` take part in the later comparison too.
  const auto baseline = levels_of(healthy.out);
  for (const char* name :
       {"config", "cloud.dns", "cloud.tcp", "cloud.tls", "cloud.clock", "cloud.authorize",
        "cloud.queue", "engine", "engine.socket", "engine.registry", "wireguard.sudo",
        "wireguard.tools", "wireguard.dir", "programs.dir", "programs.positions", "web.port",
        "agent", "kernel_config"}) {
    // Only root can own the programs root as root; anyone else gets a warning there.
    const std::string want =
        std::string(name) == "programs.dir" && ::geteuid() != 0 ? "warn" : "ok";
    // Looks with `count` first because `at` would throw for a missing name; "absent" puts the gap
    // in the failure message instead.
    EXPECT_EQ(baseline.count(name) ? baseline.at(name) : "absent", want) << name << "\n"
                                                                         << healthy.out;
  }
  EXPECT_NE(line_of(healthy.out, "agent").find("running, online"), std::string::npos)
      << healthy.out;
  // The port is in use, yet the line is expected to be ok because the running agent is the one
  // using it.
  EXPECT_NE(line_of(healthy.out, "web.port").find("held by the agent"), std::string::npos);

  Output json = run({"check", "--json"}, healthy_cloud.env());
  auto doc = boost::json::parse(json.out).as_object();
  EXPECT_EQ(doc.at("ok"), true);
  // The JSON must list as many checks as the text has distinct names. A name printed twice would
  // collapse in the map and show up here as a difference.
  EXPECT_EQ(doc.at("checks").as_array().size(), baseline.size());

  // Faults: each changes exactly the lines named, every other line keeps its healthy level.
  CheckCloud refusing(0s, true);
  // The cloud's Date is 3600 seconds behind, which `check` sees as the device being ahead; hence
  // the wording expected in the table.
  CheckCloud lying_clock(-3600s);
  CheckCloud untrusted(0s, false, {.tls = true, .certificate = test::TestCa::untrusted_server()});
  // Nothing listens on this port, so the connection is refused at once. The host is a numeric
  // address, so `cloud.dns` keeps its healthy level and `cloud.tcp` is the first line to fail.
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::free_tcp_port());
  fs::create_directories(dir_.path() / "ro-wireguard");
  // `env` is laid over the healthy cloud's settings and `changed` holds only the differences.
  // Lines that depend on the failed step are expected to be absent, not failed.
  struct Fault {
    std::string what;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> changed;  // name -> level or "absent"
    std::string name;                            // the line to look at
    std::string says;                            // what it says
  };
  // Absent lines follow the chain of steps, not the variable that was changed. "cloud down"
  // replaces only the API address and leaves the queue's healthy one, yet `cloud.queue` must
  // vanish too, because no authorization took place before it.
  const std::vector<Fault> faults{
      {"wrong secret",
       refusing.env(),
       {{"cloud.authorize", "fail"}, {"cloud.queue", "absent"}},
       "cloud.authorize",
       "refused (401): Invalid agent credentials"},
      {"cloud down",
       {{"ZORVANE_API_URL", closed}},
       {{"cloud.tcp", "fail"},
        {"cloud.tls", "absent"},
        {"cloud.clock", "absent"},
        {"cloud.authorize", "absent"},
        {"cloud.queue", "absent"}},
       "cloud.tcp",
       "Connection refused"},
      {"clock an hour off",
       lying_clock.env(),
       {{"cloud.clock", "fail"}},
       "cloud.clock",
       " s ahead of the cloud's"},
      {"untrusted certificate",
       untrusted.env(),
       {{"cloud.tls", "fail"},
        {"cloud.clock", "absent"},
        {"cloud.authorize", "absent"},
        {"cloud.queue", "absent"}},
       "cloud.tls",
       "certificate verify failed"},
      {"engine gone",
       {{"DOCKER_HOST", "unix:///nonexistent/zvn-check.sock"}},
       {{"engine", "fail"},
        {"engine.socket", "absent"},
        {"engine.registry", "absent"},
        {"engine.logs", "absent"}},
       "engine",
       "no answer at /nonexistent/zvn-check.sock"},
      {"unwritable WireGuard folder",
       {{"ZORVANE_WIREGUARD_DIR", (dir_.path() / "ro-wireguard").string()}},
       {{"wireguard.dir", "fail"}},
       "wireguard.dir",
       "is not writable"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    // Built anew for each fault, so that the variables of one do not leak into the next.
    auto env = healthy_cloud.env();
    for (const auto& [k, v] : f.env) env[k] = v;
    std::vector<std::string> args{"check"};
    Output o;
    // This text must equal the entry in the table. If only one of them is renamed, the command
    // runs against a folder that root can write and the expected failure does not appear.
    if (f.what == "unwritable WireGuard folder") {
      // Root writes through permission bits, so the folder is made read-only the way a
      // device's would be: a read-only mount, in a mount namespace of this command's own.
      const std::string folder = env["ZORVANE_WIREGUARD_DIR"];
      if (::geteuid() == 0) {
        // Tries a namespace first, so that a host that forbids them is reported as such and not as
        // a wrong `check` result.
        if (std::system("unshare -m true 2>/dev/null") != 0) {
          ADD_FAILURE() << "cannot make a mount namespace here";
          continue;
        }
        // The folder is bound onto itself because only a mount point can be remounted read-only.
        // The `&&` chain keeps `check` from running if a mount fails, and `exec` makes its exit
        // status that of the script.
        dir_.write("ro-check.sh", "#!/bin/sh\nmount --bind '" + folder + "' '" + folder +
                                      "' && mount -o remount,ro,bind '" + folder + "' && exec '" +
                                      ZORVANE_AGENT_BIN + "' check\n");
        fs::permissions(dir_.path() / "ro-check.sh", fs::perms::owner_all, fs::perm_options::add);
        auto merged = base_env_;
        for (auto& [k, v] : env) merged[k] = v;
        // Started by hand instead of through run(), because the program is `unshare`, which then
        // runs the script in its new namespace. The mount disappears with that namespace.
        AgentProcess p(agent(), {"-m", (dir_.path() / "ro-check.sh").string()}, merged,
                       "/usr/bin/unshare");
        o.exit = p.wait_exit(60s);
        o.out = p.stdout_text();
        o.err = p.stderr_text();
      } else {
        // Read and execute without write, mode 0500: the folder can still be entered and listed,
        // but no file can be created in it.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec,
                        fs::perm_options::replace);
        o = run(args, env);
      }
    } else {
      o = run(args, env);
    }
    EXPECT_EQ(o.exit, 1) << o.out << o.err;
    auto levels = levels_of(o.out);
    for (const auto& [name, level] : baseline) {
      // Judges every program container on the shared engine, which other tests change
      // meanwhile: ok or warn by their log settings; only its absence is this fault's.
      if (name == "engine.logs" && !f.changed.count(name)) continue;
      // With "wrong secret", `cloud.authorize` must be fail and `cloud.queue` absent, while
      // `cloud.tls` is not listed and so must keep its baseline level.
      auto expected = f.changed.count(name) ? f.changed.at(name) : level;
      auto got = levels.count(name) ? levels.at(name) : "absent";
      EXPECT_EQ(got, expected) << name << "\n" << o.out;
    }
    // Looks in the named line alone, so the same words elsewhere in the output do not count.
    EXPECT_NE(line_of(o.out, f.name).find(f.says), std::string::npos) << o.out;
    // The failing line says what to do.
    EXPECT_NE(o.out.find("hint: "), std::string::npos) << o.out;
  }
}

// Keeps the unreserved URL characters and writes the rest as upper-case hex: "x+y/z" becomes
// "x%2By%2Fz".
std::string percent_encoded(const std::string& text) {
  std::string out;
  // Unsigned matters: a negative `char` is not a valid argument for `isalnum` and would be
  // formatted with a minus sign.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A file that cannot be opened reads as empty text. That fails a search for expected words but
// would pass a search for secrets, so the test also checks that files exist and counts them.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every place the device keeps a secret holds a known value; no file of the bundle may hold
// one, in any of the forms a tool could have written it. Then the same without the agent.
TEST_F(OperatorCommands, SupportBundleHoldsTheDevicesViewAndNoSecret) {
  ASSERT_TRUE(wait_online()) << run({"status"}).out << agent_process_->stderr_text();
  // The values differ from each other, so a hit names the place it came from. The `+` and `/` in
  // them make the percent-encoded form differ from the plain one.
  const std::map<std::string, std::string> secrets{{"agent secret", "agent-S3cret+/value=1"},
                                                   {"registry password", "reg-Pa55word+x/y"},
                                                   {"tunnel header", "tun-H3ader+token/z"},
                                                   {"unit environment", "unit-Env+Value/9"},
                                                   {"program environment", "prog-Env+Secret/7"}};
  // The dev cloud takes any secret: the agent stays online with this one.
  dir_.write("agent/config/default.yml",
             "agent_id: operator-agent\nagent_secret: \"" + secrets.at("agent secret") +
                 "\"\nhttp_port: " + std::to_string(agent_port_) + "\n");
  // The journal and systemd as a device with the unit installed would show them; the agent
  // never logs these, but a drop-in or another program's lines might.
  dir_.write("stubs/journalctl",
             "#!/bin/sh\ncat <<'EOF'\n"
             "2027-01-04T06:00:00+0000 dev zorvane-agent[7]: pull auth {\"username\":\"u\","
             "\"password\":\"" +
                 secrets.at("registry password") +
                 "\"}\n"
                 "2027-01-04T06:00:01+0000 dev zorvane-agent[7]: header Authorization: Bearer " +
                 secrets.at("tunnel header") +
                 "\n"
                 "2027-01-04T06:00:02+0000 dev zorvane-agent[7]: header Cookie: session=" +
                 secrets.at("tunnel header") +
                 "\n"
                 "2027-01-04T06:00:03+0000 dev zorvane-agent[7]: key " +
                 secrets.at("agent secret") + " as " + base64::encode(secrets.at("agent secret")) +
                 "\nEOF\n");
  // `cat` hides the value in the user part of a URL, and `show` puts it behind a second variable
  // on the same line, whose name EXTRA does not suggest a secret.
  dir_.write("stubs/systemctl",
             "#!/bin/sh\ncase \"$1\" in\n"
             "cat) printf '[Service]\\nEnvironment=ZORVANE_API_URL=https://u:" +
                 secrets.at("unit environment") +
                 "@api\\n' ;;\n"
                 "show) printf 'ActiveState=active\\nEnvironment=LOG_FILTER_LEVEL=debug EXTRA=" +
                 secrets.at("unit environment") + "\\n' ;;\nesac\n");
  // These two were written after SetUp had gone through the folder, so they need their execute bit
  // here.
  for (const char* tool : {"journalctl", "systemctl"}) {
    fs::permissions(dir_.path() / "stubs" / tool, fs::perms::owner_all, fs::perm_options::add);
  }
  const std::string container = "zvn-test-bundle-" + std::to_string(::getpid());
  // The first command clears a leftover of the same name, and its failure is ignored. The
  // container is created but not started: its environment is already part of the settings the
  // engine reports.
  ASSERT_EQ(std::system(("docker rm -f " + container + " >/dev/null 2>&1; docker create --name " +
                         container + " --label zvn.app.isVisible=false -e PROGRAM_SECRET='" +
                         secrets.at("program environment") +
                         "' zorvane-test/busybox:latest true >/dev/null")
                            .c_str()),
            0);
  // The destructor removes the container on each way out of the test, including an assertion that
  // returns early.
  struct Removed {
    std::string name;
    ~Removed() { (void)std::system(("docker rm -f " + name + " >/dev/null 2>&1").c_str()); }
  } removed{container};

  // Makes a bundle, unpacks it into a folder of its own and returns the top folder inside:
  // "running.tar.gz" leads to "running.tar.gz.d/running". The name must end in ".tar.gz", since
  // its last seven characters are cut off unchecked.
  const auto made = [&](const std::string& name) {
    const fs::path archive = dir_.path() / name;
    Output out = run({"support-bundle", "--output", archive.string()});
    EXPECT_EQ(out.exit, 0) << out.err;
    EXPECT_EQ(out.out, archive.string() + "\n");
    const fs::path unpacked = dir_.path() / (name + ".d");
    fs::create_directories(unpacked);
    EXPECT_EQ(std::system(("tar -xzf " + archive.string() + " -C " + unpacked.string()).c_str()),
              0);
    return unpacked / name.substr(0, name.size() - std::string(".tar.gz").size());
  };

  const fs::path running = made("running.tar.gz");
  for (const char* file :
       {"check.json", "status.json", "metrics.txt", "version.txt", "uname.txt", "config.yml",
        "unit.txt", "unit-state.txt", "journal.txt", "engine-version.json", "engine-info.json",
        "disk.txt", "network.txt", "missing.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(running / file)) << file;
  }
  EXPECT_EQ(boost::json::parse(file_text(running / "status.json")).at("mode"), "online");
  // The line break at the end pins the value to exactly 1; without it 10 would match as well.
  EXPECT_NE(file_text(running / "metrics.txt").find("zorvane_mode{mode=\"online\"} 1\n"),
            std::string::npos);
  EXPECT_NE(file_text(running / "config.yml").find("agent_secret: <redacted>"), std::string::npos);
  EXPECT_NE(file_text(running / "containers" / (container + ".json"))
                .find("\"PROGRAM_SECRET=<redacted>\""),
            std::string::npos);
  // The scheme word stays and only the token is replaced, so the journal still shows which kind of
  // header was logged.
  EXPECT_NE(file_text(running / "journal.txt").find("Authorization: Bearer <redacted>"),
            std::string::npos);
  EXPECT_NE(file_text(running / "network.txt").find("$ ip -brief link\n"), std::string::npos);

  agent_process_->kill();
  // made() expects exit code 0 here too: an agent that does not answer costs the bundle two files,
  // which `missing.txt` must name, but not the bundle itself.
  const fs::path stopped = made("stopped.tar.gz");
  const std::string missing = file_text(stopped / "missing.txt");
  EXPECT_NE(missing.find("status.json: "), std::string::npos) << missing;
  EXPECT_NE(missing.find("metrics.txt: "), std::string::npos) << missing;
  EXPECT_TRUE(fs::is_regular_file(stopped / "check.json"));

  int files = 0;
  for (const fs::path& root : {running, stopped}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      ++files;
      const std::string text = file_text(e.path());
      for (const auto& [place, value] : secrets) {
        // Looks for the plain, base64 and percent-encoded forms of the whole value in every
        // regular file of both bundles.
        for (const std::string& form : {value, base64::encode(value), percent_encoded(value)}) {
          EXPECT_EQ(text.find(form), std::string::npos)
              << place << " (" << form << ") in " << e.path();
        }
      }
    }
  }
  // Guards against a scan that passes because it found hardly anything to read.
  EXPECT_GT(files, 20);
}

// Debian's Prometheus server scrapes the running agent: the target comes up healthy and the
// agent's series can be queried.
TEST_F(OperatorCommands, PrometheusScrapesTheAgent) {
  ASSERT_EQ(std::system("test -x /usr/bin/prometheus"), 0)
      << "prometheus missing (scripts/test.sh installs it)";
  ASSERT_TRUE(wait_online()) << run({"status"}).out << agent_process_->stderr_text();
  const std::uint16_t port = test::free_tcp_port();
  // Scraping every second brings the target up well within the waits below; Prometheus's default
  // interval is a full minute.
  dir_.write("prometheus/prometheus.yml",
             "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: zorvane-agent\n"
             "    static_configs:\n      - targets: ['127.0.0.1:" +
                 std::to_string(agent_port_) + "']\n");
  // The config and data paths are relative to the process's folder, so the database stays in the
  // test's own directory.
  AgentProcess prometheus(dir_.path() / "prometheus",
                          {"--config.file=prometheus.yml", "--storage.tsdb.path=data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                          {}, "/usr/bin/prometheus");
  // Declared outside the lambda so that the last answer is still there for the failure message.
  std::string targets;
  const bool up = eventually(
      [&] {
        auto r = test::http_exchange(port, "GET", "/api/v1/targets");
        // The server may not be listening yet, or not be ready; both mean another try, not a
        // failure.
        if (!r || r->status != 200) return false;
        targets = r->body;
        return targets.find("\"health\":\"up\"") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(up) << targets << prometheus.stderr_text();
  std::string answer;
  EXPECT_TRUE(eventually(
      [&] {
        auto r =
            test::http_exchange(port, "GET", "/api/v1/query?query=zorvane_authorizations_total");
        answer = r ? r->body : std::string();
        // This can only be the series' label `result="ok"`: in Prometheus's own reply the key
        // `result` holds an array, not a string.
        return answer.find("\"result\":\"ok\"") != std::string::npos;
      },
      30s))
      << answer;
  std::cout << "prometheus targets: " << targets << "\n";
  // Counted where the work happened: the link that put the agent online, its tunnel's
  // connection, its wake-ups.
  auto direct = test::http_exchange(agent_port_, "GET", "/metrics");
  ASSERT_TRUE(direct);
  for (const char* series :
       {R"(zorvane_command_link_connections_opened_total [1-9])",
        R"(zorvane_cloud_received_bytes_total [1-9])", R"(zorvane_process_wakeups_total [1-9])"}) {
    // The leading line break ties the name to the start of a line, so HELP and TYPE comments do
    // not match. `[1-9]` as the first digit rejects a counter still at 0.
    EXPECT_TRUE(std::regex_search(direct->body, std::regex(std::string("\n") + series)))
        << series << "\n"
        << direct->body;
  }
}

}  // namespace
}  // namespace zorvane
