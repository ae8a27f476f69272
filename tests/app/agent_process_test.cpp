#include <gtest/gtest.h>

#include <regex>

#include "support/agent_process.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;

const char* kConfig = "agent_id: agent-1\nagent_secret: top-secret-value\n";

TEST(AgentProcessTest, VersionPrintsExactlyTheVersion) {
  TempDir dir;
  for (const char* cmd : {"version", "v"}) {
    AgentProcess p(dir.path(), {cmd});
    EXPECT_EQ(p.wait_exit(10s), 0) << cmd;
    EXPECT_EQ(p.stdout_text(), "1.0.20\n") << cmd;
    EXPECT_EQ(p.stderr_text(), "") << cmd;
  }
}

TEST(AgentProcessTest, StartAliasesAndNoCommandStartTheAgent) {
  TempDir dir;
  dir.write("config/default.yml", kConfig);
  const std::regex line_format(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Zorvane Agent\] INFO: Agent version 1\.0\.20$)");
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"start"}, {"s"}}) {
    AgentProcess p(dir.path(), args, {{"ZORVANE_API_URL", "https://127.0.0.1:1"}});
    ASSERT_TRUE(p.wait_for_line("Agent version 1.0.20", 10s)) << p.stderr_text();
    bool matched = false;
    for (auto& l : p.stderr_lines()) matched = matched || std::regex_match(l, line_format);
    EXPECT_TRUE(matched) << p.stderr_text();
    // It stays up.
    EXPECT_FALSE(p.wait_exit(1500ms).has_value());
    EXPECT_EQ(p.stderr_text().find("top-secret-value"), std::string::npos);
  }
}

TEST(AgentProcessTest, MissingOrBrokenConfigEndsWithOneLineAndStatus1) {
  const std::regex fatal_line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Zorvane Agent\] ERROR: Error: ZVN-E10007 - The configuration YAML file is malformed or missing\.$)");
  for (const char* content : {static_cast<const char*>(nullptr), "agent_id: [x\n", "just text\n"}) {
    TempDir dir;
    if (content != nullptr) dir.write("config/default.yml", content);
    AgentProcess p(dir.path(), {"start"});
    EXPECT_EQ(p.wait_exit(10s), 1);
    auto lines = p.stderr_lines();
    ASSERT_EQ(lines.size(), 1u) << p.stderr_text();
    EXPECT_TRUE(std::regex_match(lines[0], fatal_line)) << lines[0];
  }
}

}  // namespace
}  // namespace zorvane
