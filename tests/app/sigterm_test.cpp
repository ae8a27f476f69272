// The agent installs no signal handler: SIGTERM (how a service manager stops it) ends it at
// once by the default action, and the files it rewrites must survive that at any instant.
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <random>
#include <thread>

#include "core/file_util.h"
#include "positions/log_positions.h"
#include "support/agent_process.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

const char* kConfig =
    "agent_id: agent-1\nagent_secret: top-secret-value\nhttp_port: 9100\n"
    "site:\n  rack: 7\n";

TEST(SigtermTest, RunningAgentEndsAtOnceByTheSignal) {
  TempDir dir;
  dir.write("config/default.yml", kConfig);
  AgentProcess agent(dir.path(), {"start"},
                     {{"ZORVANE_API_URL", "https://127.0.0.1:1"},
                      {"ZORVANE_PROGRAMS_DIR", (dir.path() / "programs").string()}});
  ASSERT_TRUE(agent.wait_for_line("Agent version 1.0.20", 10s)) << agent.stderr_text();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  ASSERT_TRUE(agent.wait_exit(3s).has_value()) << "still running after SIGTERM";
  // Death by SIGTERM itself, which the unit counts as a clean stop.
  EXPECT_EQ(agent.term_signal(), SIGTERM);
}

// Several kills at random instants of a process that rewrites the configuration (device
// name) and four programs' positions without pause, through the agent's own code.
TEST(SigtermTest, FilesBeingRewrittenStillParseAfterSigterm) {
  std::mt19937 random(std::random_device{}());
  constexpr int kPrograms = 4;
  for (int kill_round = 0; kill_round < 6; ++kill_round) {
    TempDir dir;
    dir.write("config/default.yml", kConfig);
    const auto programs = dir.path() / "programs";
    AgentProcess writer(dir.path(), {std::to_string(kPrograms)},
                        {{"ZORVANE_PROGRAMS_DIR", programs.string()}}, ZORVANE_BUSY_WRITER_BIN);
    ASSERT_TRUE(writer.wait_for_line("steady", 20s)) << writer.stderr_text();
    // Spread the kill over different points of the write cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ASSERT_EQ(::kill(writer.pid(), SIGTERM), 0);
    ASSERT_TRUE(writer.wait_exit(3s).has_value());
    ASSERT_EQ(writer.term_signal(), SIGTERM) << writer.stderr_text();

    YAML::Node config;
    ASSERT_NO_THROW(config = YAML::LoadFile((dir.path() / "config/default.yml").string()));
    EXPECT_EQ(config["agent_id"].as<std::string>(""), "agent-1");
    EXPECT_EQ(config["agent_secret"].as<std::string>(""), "top-secret-value");
    EXPECT_EQ(config["http_port"].as<int>(0), 9100);
    EXPECT_EQ(config["site"]["rack"].as<int>(0), 7);
    EXPECT_EQ(config["device_name"].as<std::string>("").rfind("device-", 0), 0u);

    for (int p = 0; p < kPrograms; ++p) {
      const std::string id = "program-" + std::to_string(p);
      auto text = read_file(programs / "log_positions" / (id + ".json"));
      ASSERT_TRUE(text.has_value()) << id;
      auto parsed = positions::LogPositions::from_json(*text, id);
      ASSERT_TRUE(parsed.has_value()) << id << ": " << *text;
      auto timestamp = parsed->get_timestamp(id);
      ASSERT_TRUE(timestamp.has_value()) << *text;
      EXPECT_EQ(timestamp->rfind("17000000", 0), 0u) << *text;
    }
  }
}

}  // namespace
}  // namespace zorvane
