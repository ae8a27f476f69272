// The dev cloud drives the real agent through one program's life with its operator
// commands, as a developer would from a terminal. Needs the container engine and the local
// registry of scripts/docker-test-env.sh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::eventually;
using test::TempDir;

// With -f, curl exits non-zero on an HTTP error as well as on a missing socket or the 3 s limit,
// so each of these counts as no engine.
bool engine_answers() {
  return std::system(
             "curl -sf --max-time 3 --unix-socket /var/run/docker.sock "
             "http://localhost/_ping >/dev/null 2>&1") == 0;
}

// An exit without a value equals no number, so a check against 0 or 1 fails for it too.
struct Output {
  std::optional<int> exit;
  std::string text;
};

// One dev cloud process serves for the whole test, and each operator command is a process of its
// own. They find each other through the state folder, which every one of them gets with --state.
class DevCloudStory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine_answers()) GTEST_SKIP() << "no container engine (scripts/docker-test-env.sh)";
    // Set only after the skip above, so an empty name tells TearDown that nothing was started. The
    // process id keeps runs side by side from sharing a container.
    program_ = "devcloud-story-" + std::to_string(::getpid());
    // Chosen before either process starts: the dev cloud takes it in --forward-url, and
    // start_agent() writes the same port into the agent's configuration.
    agent_port_ = test::free_tcp_port();
    cloud_ = std::make_unique<AgentProcess>(
        dir_.path(),
        std::vector<std::string>{"--state", state().string(), "serve", "--forward-url",
                                 "http://127.0.0.1:" + std::to_string(agent_port_)},
        std::map<std::string, std::string>{}, ZORVANE_DEV_CLOUD_BIN);
    // Operator commands use the same state folder, so none is run before the serving process has
    // put its control file there.
    ASSERT_TRUE(eventually([&] { return fs::exists(state() / "control.json"); }, 20s))
        << cloud_->stdout_text() << cloud_->stderr_text();
  }

  void TearDown() override {
    std::string rm = "docker rm -f " + program_ + " >/dev/null 2>&1";
    // GoogleTest calls TearDown after a skipped SetUp too.
    if (program_.empty()) return;
    int status = std::system(rm.c_str());
    (void)status;  // nothing to remove after a passing run
  }

  fs::path state() const { return dir_.path() / "state"; }

  // An operator command, run to its end.
  Output run(std::vector<std::string> args, std::chrono::seconds limit = 240s) {
    // The option goes ahead of the subcommand, as in "--state <folder> stop x".
    args.insert(args.begin(), {"--state", state().string()});
    // The counter gives every command a fresh working folder: cmd-0, cmd-1 and so on.
    fs::path work = dir_.path() / ("cmd-" + std::to_string(commands_++));
    fs::create_directories(work);
    AgentProcess p(work, args, {}, ZORVANE_DEV_CLOUD_BIN);
    Output out;
    out.exit = p.wait_exit(limit);
    // Standard output comes first, then the errors, whatever order they were written in.
    out.text = p.stdout_text() + p.stderr_text();
    return out;
  }

  // Starts the agent with the settings the dev cloud wrote to agent.env, plus folders and tool
  // stubs inside the temporary directory.
  void start_agent() {
    std::map<std::string, std::string> env;
    std::ifstream in(state() / "agent.env");
    // The name stops at the first equals sign and the value is taken as it stands: "export
    // A_B=c=d" gives A_B the value "c=d".
    static const std::regex line_re(R"(^export ([A-Z_]+)=(.*)$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, m, line_re)) env[m[1]] = m[2];
    }
    // Checked before the test's own variables join the map, so the count covers agent.env alone.
    ASSERT_EQ(env.size(), 4u) << "agent.env";
    const fs::path agent = dir_.path() / "agent";
    dir_.write("agent/config/default.yml",
               "agent_id: story-agent\nagent_secret: story-secret\nhttp_port: " +
                   std::to_string(agent_port_) + "\n");
    for (const char* tool : {"wg-quick", "sysctl"}) {
      dir_.write(fs::path("stubs") / tool, "#!/bin/sh\nexit 0\n");
    }
    // Runs its arguments as they are, so a tool called through sudo is still looked up in PATH and
    // found among the stubs.
    dir_.write("stubs/sudo", "#!/bin/sh\nexec \"$@\"\n");
    for (const auto& f : fs::directory_iterator(dir_.path() / "stubs")) {
      fs::permissions(f.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    // The stubs come first to hide the real tools; the rest of PATH stays for everything else.
    env["PATH"] = (dir_.path() / "stubs").string() + ":" + std::getenv("PATH");
    env["ZORVANE_PROGRAMS_DIR"] = (agent / "programs").string();
    env["ZORVANE_WIREGUARD_DIR"] = (agent / "wireguard").string();
    fs::create_directories(agent / "programs");
    fs::create_directories(agent / "wireguard");
    agent_ = std::make_unique<AgentProcess>(agent, std::vector<std::string>{"start"}, env);
  }

  std::string write_manifest() {
    dir_.write("hello/bundle/run.txt", "bundle file\n");
    dir_.write("hello/manifest.json", R"({
      "deviceName": "story-device",
      "registry": {"host": "127.0.0.1:5055", "username": "zvn-test",
                   "password": "zvn-test-secret"},
      "program": {"id": ")" + program_ + R"(", "name": "Story",
                  "imageName": "zorvane-test/busybox:latest", "bundle": "bundle"},
      "accessibility": {"isVisibleOnDeviceAppScreen": true}
    })");
    return (dir_.path() / "hello/manifest.json").string();
  }

  // The overview line of the program: "<id> Story <state> ...".
  std::string overview_state() {
    // The name holds only letters, digits and hyphens, so it can go into the pattern unescaped. A
    // row "devcloud-story-41 Story exited" gives "exited"; without a row the whole output is
    // returned, so the failed comparison shows it.
    Output o = run({"overview"});
    EXPECT_EQ(o.exit, 0) << o.text;
    std::smatch m;
    std::regex row(program_ + R"(\s+Story\s+(\S+))");
    return std::regex_search(o.text, m, row) ? m[1].str() : "(none in: " + o.text + ")";
  }

  // Members are destroyed in reverse order: the agent, then the dev cloud, and this folder last,
  // after the processes that work in it.
  TempDir dir_;
  std::string program_;
  std::uint16_t agent_port_ = 0;
  int commands_ = 0;
  std::unique_ptr<AgentProcess> cloud_;
  std::unique_ptr<AgentProcess> agent_;
};

// The steps build on each other, so their order matters. The state folder is new for each test,
// which is why the deployment is expected as build-1.
TEST_F(DevCloudStory, DeployLogsStopStartOverviewTunnelRemove) {
  // Before any agent: the command says so instead of queueing for nobody.
  Output early = run({"stop", "x"});
  EXPECT_EQ(early.exit, 1);
  EXPECT_NE(early.text.find("no agent has authorized yet"), std::string::npos) << early.text;

  start_agent();
  ASSERT_TRUE(eventually(
      [&] { return run({"state"}).text.find("story-agent, online") != std::string::npos; }, 60s))
      << agent_->stderr_text();

  Output deployed = run({"deploy", write_manifest()});
  ASSERT_EQ(deployed.exit, 0) << deployed.text << agent_->stderr_text();
  for (const char* line : {"image 127.0.0.1:5055/zorvane-test/busybox:latest",
                           "info  [Agent] Received deployment request. Agent version is 1.0.20.",
                           "info  [Agent] Stopping existing program, if required.",
                           "info  [Agent] Done.", "Build build-1 completed."}) {
    EXPECT_NE(deployed.text.find(line), std::string::npos) << line << "\n" << deployed.text;
  }

  // The marker line and the container's own output arrive through the log channel.
  Output logs;
  // Output may reach the log channel after the deployment has ended, so the command is repeated.
  // The marker is then looked for in the last output fetched.
  EXPECT_TRUE(eventually(
      [&] {
        logs = run({"logs", program_});
        return logs.text.find("zorvane test container up") != std::string::npos;
      },
      30s))
      << logs.text;
  EXPECT_NE(logs.text.find("########### Deployment ID build-1 Deployed #############"),
            std::string::npos)
      << logs.text;

  Output stopped = run({"stop", program_});
  EXPECT_EQ(stopped.exit, 0) << stopped.text;
  EXPECT_NE(stopped.text.find("The agent has stopped " + program_), std::string::npos);
  EXPECT_EQ(overview_state(), "exited");

  Output started = run({"start", program_});
  EXPECT_EQ(started.exit, 0) << started.text;
  EXPECT_EQ(overview_state(), "running");

  // Through the tunnel to the agent's own local page.
  Output reply = run({"tunnel", "GET", "/state"});
  EXPECT_EQ(reply.exit, 0) << reply.text;
  EXPECT_NE(reply.text.find("HTTP 200"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find(R"({"state":"online"})"), std::string::npos) << reply.text;

  Output removed = run({"remove", program_});
  EXPECT_EQ(removed.exit, 0) << removed.text;
  EXPECT_NE(removed.text.find("reports " + program_ + " as not-deployed"), std::string::npos)
      << removed.text;
  // A removed program keeps its row in the overview, with a new state.
  EXPECT_EQ(overview_state(), "not-deployed");

  Output builds = run({"builds"});
  EXPECT_NE(builds.text.find("build-1"), std::string::npos) << builds.text;
  EXPECT_NE(builds.text.find("completed"), std::string::npos) << builds.text;
}

}  // namespace
}  // namespace zorvane
