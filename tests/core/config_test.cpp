#include "core/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/agent_process.h"
#include "support/scoped_settings.h"

namespace zorvane {
namespace {

using test::TempDir;

using namespace std::chrono_literals;

struct ConfigTest : ::testing::Test {
  TempDir dir;
  ConfigSource source{test::config_in(dir.path())};
  void write(const std::string& yaml) { dir.write("config/default.yml", yaml); }
  std::string file() const { return test::config_in(dir.path()); }
  AgentConfig read() const { return source.read(); }
};

TEST_F(ConfigTest, HttpPortFallsBackToDefaultOutsideValidRange) {
  struct Case {
    std::string line;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"http_port: 0", 8523},
      {"http_port: 70000", 8523},
      {"http_port: -1", 8523},
      {"http_port: abc", 8523},
      {"", 8523},
      {"http_port: 65535", 65535},
      {"http_port: 1", 1},
      {"http_port: [1]", 8523},
      {"http_port: 8080.5", 8523},
  };
  for (const auto& c : cases) {
    write("agent_id: a\nagent_secret: s\n" + c.line + "\n");
    EXPECT_EQ(read().get_http_port(), c.expected) << c.line;
  }
}

// Each source reads and writes the file at its own path, never one in the working folder,
// and keeps its own parse.
TEST_F(ConfigTest, TheSourcePathNamesTheFileReadAndWritten) {
  write("agent_id: first\nagent_secret: s\n");
  TempDir other;
  other.write("config/default.yml", "agent_id: other\nagent_secret: s\n");
  ConfigSource other_source(test::config_in(other.path()));
  EXPECT_EQ(read().get_agent_id(), "first");
  EXPECT_EQ(other_source.read().get_agent_id(), "other");
  other_source.read().set_device_name("moved");
  EXPECT_EQ(other_source.read().get_device_name(), "moved");
  EXPECT_EQ(read().get_agent_id(), "first");
  EXPECT_EQ(read().get_device_name(), std::nullopt);
}

TEST_F(ConfigTest, ReadsScalarsOfOtherKindsAsText) {
  write("agent_id: 12345\nagent_secret: 'x+/y'\ndevice_name: true\n");
  auto config = read();
  EXPECT_EQ(config.get_agent_id(), "12345");
  EXPECT_EQ(config.get_agent_secret(), "x+/y");
  EXPECT_EQ(config.get_device_name(), "true");
}

TEST_F(ConfigTest, MissingDeviceNameIsNoName) {
  write("agent_id: a\nagent_secret: s\n");
  EXPECT_EQ(read().get_device_name(), std::nullopt);
  write("agent_id: a\nagent_secret: s\ndevice_name: {nested: 1}\n");
  EXPECT_EQ(read().get_device_name(), std::nullopt);
}

TEST_F(ConfigTest, SetDeviceNameKeepsEveryOtherKey) {
  write(
      "# comment\nagent_id: id-1\nagent_secret: secret\nhttp_port: 9000\n"
      "extra:\n  nested: [1, two, {three: 3}]\nflag: false\ndevice_name: old\n");
  auto before = read();
  before.set_device_name("123");
  EXPECT_EQ(before.get_device_name(), "old") << "the object itself is not changed";

  auto after = read();
  EXPECT_EQ(after.get_device_name(), "123");
  EXPECT_EQ(after.get_agent_id(), "id-1");
  EXPECT_EQ(after.get_agent_secret(), "secret");
  EXPECT_EQ(after.get_http_port(), 9000);
  auto root = YAML::LoadFile(file());
  EXPECT_EQ(root["extra"]["nested"][2]["three"].as<int>(), 3);
  EXPECT_EQ(root["extra"]["nested"][1].as<std::string>(), "two");
  EXPECT_EQ(root["flag"].as<bool>(), false);

  // A name that did not exist before is added.
  write("agent_id: a\nagent_secret: s\n");
  read().set_device_name("edge: box #1");
  EXPECT_EQ(read().get_device_name(), "edge: box #1");
}

// Bytes this process has read from files so far.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return -1;
}

// An unchanged file is parsed once; every change to it is read again, even one that keeps
// its size and modification time.
TEST_F(ConfigTest, UnchangedFileIsReadOnceAndEveryChangeIsSeen) {
  const std::string padding = "# " + std::string(64 * 1024, 'x') + "\n";
  write(padding + "agent_id: a\nagent_secret: s\n");
  // A file written within the last 2 s is parsed on every read: the reuse of a parse only
  // begins once that window has passed.
  const auto fresh = bytes_read();
  EXPECT_EQ(read().get_agent_id(), "a");
  EXPECT_EQ(read().get_agent_id(), "a");
  EXPECT_GE(bytes_read() - fresh, 2 * 64 * 1024);
  source.set_clock(+[] { return std::chrono::system_clock::now() + 2500ms; });
  EXPECT_EQ(read().get_agent_id(), "a");
  const auto before = bytes_read();
  EXPECT_EQ(read().get_agent_id(), "a");
  EXPECT_LT(bytes_read() - before, 64 * 1024);
  source.set_clock(nullptr);

  // One byte changed in place, the modification time put back.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  {
    std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(padding.size() + std::string("agent_id: ").size()));
    f.put('b');
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  EXPECT_EQ(read().get_agent_id(), "b");

  // Rewritten twice in a row with the same size.
  write(padding + "agent_id: c\nagent_secret: s\n");
  EXPECT_EQ(read().get_agent_id(), "c");
  write(padding + "agent_id: d\nagent_secret: s\n");
  EXPECT_EQ(read().get_agent_id(), "d");
}

TEST_F(ConfigTest, ReadersNeverSeeAHalfWrittenFile) {
  std::string padding(20000, 'x');
  write("agent_id: a\nagent_secret: s\npadding: " + padding + "\n");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Any read of a partial file would end this process through the fatal path.
  std::thread reader([&] {
    while (!stop) {
      auto config = read();
      ASSERT_EQ(config.get_agent_id(), "a");
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) read().set_device_name("name-" + std::to_string(i));
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read().get_device_name(), "name-299");
}

using ConfigDeathTest = ConfigTest;

TEST_F(ConfigDeathTest, FaultsEndTheProcessWithTheirCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read(), ::testing::ExitedWithCode(1),
              "ERROR: Error: ZVN-E10007 - The configuration YAML file is malformed or missing\\.");
  write("agent_id: [unclosed\n");
  EXPECT_EXIT(read(), ::testing::ExitedWithCode(1), "ZVN-E10007");

  write("agent_secret: s\n");
  EXPECT_EXIT(read().get_agent_id(), ::testing::ExitedWithCode(1),
              "Error: ZVN-E10008 - The configuration YAML file is missing the agent ID key\\.");
  write("agent_id: a\n");
  auto config = read();  // loads without the secret
  EXPECT_EQ(config.get_agent_id(), "a");
  EXPECT_EXIT(config.get_agent_secret(), ::testing::ExitedWithCode(1),
              "Error: ZVN-E10009 - The configuration YAML file is missing the Agent secret key\\.");
}

}  // namespace
}  // namespace zorvane
