#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "cloud/agent_api.h"
#include "cloud/kernel_config.h"
#include "cloud/rest.h"
#include "cloud/system_info.h"
#include "support/agent_process.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"

namespace zorvane::cloud {
namespace {

using test::TempDir;

// Folds value and error into one string, so a single comparison covers both outcomes and an
// unexpected error shows its text.
std::string text_of(const boost::system::result<std::string, std::string>& r) {
  return r ? *r : "<error: " + r.error() + ">";
}

TEST(AuthorizeRequestTest, EightMembersInLexicographicOrder) {
  // The fields are filled by position, so their order in the struct matters here. The line breaks
  // are real characters in these values and must come out as the two-character JSON escape that
  // the raw strings below contain.
  AuthorizeRequest r{"agent-1",      "s3cret", "1.0.20", "arm64", "Linux host 6.1 x\n",
                     "CONFIG_X=y\n", "abc",    "linux"};
  EXPECT_EQ(
      r.to_json(),
      R"({"agentId":"agent-1","agentSecret":"s3cret","agentVersion":"1.0.20",)"
      R"("architecture":"arm64","deviceInfo":"Linux host 6.1 x\n","kernelConfig":"CONFIG_X=y\n",)"
      R"("machineId":"abc","operatingSystem":"linux"})");
}

TEST(AuthorizeResponseTest, BothMembersRequiredOthersIgnored) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Unknown members are ignored at both levels, but a missing or wrongly typed one anywhere
  // rejects the whole response: a numeric channel isn't converted, and one absent consumer or
  // producer token is enough.
  const Case cases[] = {
      {R"({"commandAndControlChannel":{"channel":"c","token":"t"},"vistrelTunnel":{"consumerToken":"a","producerToken":"b"}})",
       true},
      {R"({"extra":1,"commandAndControlChannel":{"channel":"c","token":"t","x":2},"vistrelTunnel":{"consumerToken":"a","producerToken":"b"}})",
       true},
      {R"({"commandAndControlChannel":{"channel":"c","token":"t"}})", false},
      {R"({"commandAndControlChannel":{"channel":"c"},"vistrelTunnel":{"consumerToken":"a","producerToken":"b"}})",
       false},
      {R"({"commandAndControlChannel":{"channel":1,"token":"t"},"vistrelTunnel":{"consumerToken":"a","producerToken":"b"}})",
       false},
      {R"({"commandAndControlChannel":{"channel":"c","token":"t"},"vistrelTunnel":{"consumerToken":"a"}})",
       false},
      {"<html><body>Service Unavailable</body></html>", false},
      {"[]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AuthorizeResponse::from_json(c.body).has_value(), c.ok) << c.body;
  // Index 1 is the case with extra members, so the values are read with the unknown ones present.
  // Keep that position when adding cases.
  auto r = AuthorizeResponse::from_json(cases[1].body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_and_control_channel.channel, "c");
  EXPECT_EQ(r->command_and_control_channel.token, "t");
  EXPECT_EQ(r->vistrel_tunnel.consumer_token, "a");
  EXPECT_EQ(r->vistrel_tunnel.producer_token, "b");
}

TEST(DeviceProgramsTest, EveryMemberRequiredWithItsType) {
  auto ok = parse_device_programs(
      R"({"programs":[{"id":"p1","name":"One","hardRealtime":true,"more":0},{"id":"p2","name":"Two","hardRealtime":false}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<DeviceProgram>{{"p1", "One", true}, {"p2", "Two", false}}));
  // An empty list is a valid answer and differs from a failed parse, which would hold no vector at
  // all.
  EXPECT_EQ(parse_device_programs(R"({"programs":[]})"), std::vector<DeviceProgram>{});
  // The string "yes" isn't taken for a boolean, and an object in place of the array is refused.
  for (const char* bad : {R"({"programs":[{"id":"p1","name":"One"}]})",
                          R"({"programs":[{"id":"p1","name":"One","hardRealtime":"yes"}]})",
                          R"({"programs":{}})", R"({})", "<html/>"}) {
    EXPECT_FALSE(parse_device_programs(bad)) << bad;
  }
  EXPECT_EQ(parse_authorize_error(R"({"message":"Agent not found"})"), "Agent not found");
  EXPECT_EQ(parse_authorize_error(R"({"error":"x"})"), std::nullopt);
}

TEST(RestHeadersTest, CredentialsOnlyUnderAuthenticatedPaths) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: pssst\n");
  const ConfigSource source(test::config_in(dir.path()));
  auto config = source.read();
  using H = net::Headers;
  RestRequest auth;
  auth.path = "/agent/authenticate";
  EXPECT_EQ(rest_headers(auth, config),
            (H{{"Accept", "application/json"}, {"Content-Type", "application/json"}}));
  RestRequest programs;
  programs.path = "/agent/authenticated/programs";
  EXPECT_EQ(rest_headers(programs, config), (H{{"Accept", "application/json"},
                                               {"Content-Type", "application/json"},
                                               {"Agent-Id", "agent-7"},
                                               {"Agent-Secret", "pssst"}}));
  RestRequest grants;
  grants.path = "/agent/authenticated/web-socket-channels";
  grants.agent_id_header = "Agent-ID";
  grants.content_type = false;
  EXPECT_EQ(
      rest_headers(grants, config),
      (H{{"Accept", "application/json"}, {"Agent-ID", "agent-7"}, {"Agent-Secret", "pssst"}}));
}

TEST(SystemInfoTest, OperatingSystemNames) {
  EXPECT_EQ(classify_operating_system("Linux"), "linux");
  EXPECT_EQ(classify_operating_system("Windows"), "windows");
  // Matching is case-sensitive: "Linux" is known while "linux" is not.
  EXPECT_EQ(classify_operating_system("linux"), std::nullopt);
  EXPECT_EQ(classify_operating_system("Darwin"), std::nullopt);
  EXPECT_EQ(get_operating_system_name(), "linux");
}

TEST(SystemInfoTest, MachineIdFallsBackAndFailsWhenNoneHoldsOne) {
  TempDir dir;
  auto primary = dir.path() / "machine-id";
  auto fallback = dir.path() / "dbus-machine-id";
  // Neither file exists yet, so there is no id to give. The steps below add the fallback, then an
  // empty primary, then a filled one, which takes over from the fallback.
  EXPECT_FALSE(read_machine_id(primary, fallback));
  dir.write("dbus-machine-id", "fallbackid\n");
  EXPECT_EQ(text_of(read_machine_id(primary, fallback)), "fallbackid");
  dir.write("machine-id", "\n");  // an empty primary (first boot) is no identifier
  EXPECT_EQ(text_of(read_machine_id(primary, fallback)), "fallbackid");
  dir.write("machine-id", "3d1219c7\n");
  EXPECT_EQ(text_of(read_machine_id(primary, fallback)), "3d1219c7");
  // Stable: the same on every call.
  EXPECT_EQ(get_machine_id(), get_machine_id());
}

TEST(SystemInfoTest, KernelConfigByTrimmedReleaseOrNotFound) {
  TempDir dir;
  dir.write("config-6.1.0-test", "CONFIG_A=y\n");
  EXPECT_EQ(text_of(get_kernel_config("6.1.0-test", dir.path())), "CONFIG_A=y\n");
  // The release is trimmed before it is joined to "config-", because the text from uname -r ends
  // in a line break that would otherwise become part of the file name.
  EXPECT_EQ(text_of(get_kernel_config("  6.1.0-test\n", dir.path())), "CONFIG_A=y\n");
  auto missing = get_kernel_config("5.0", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Kernel config not found");
}

// The configuration key decides, through the same reader the agent uses: only a boolean
// false keeps the file out, and then the member goes empty as on a machine without it.
TEST(SystemInfoTest, SendKernelConfigFalseSendsNothingWhileTheFileExists) {
  TempDir dir;
  const ConfigSource source(test::config_in(dir.path()));
  dir.write("boot/config-6.1.0-test", "CONFIG_A=y\n");
  const struct {
    const char* line;
    const char* sent;
  } cases[] = {
      {"", "CONFIG_A=y\n"},
      {"send_kernel_config: true", "CONFIG_A=y\n"},
      {"send_kernel_config: maybe", "CONFIG_A=y\n"},
      {"send_kernel_config: [false]", "CONFIG_A=y\n"},
      {"send_kernel_config: false", "<error: Kernel config not sent (send_kernel_config: false)>"},
      {"send_kernel_config: no", "<error: Kernel config not sent (send_kernel_config: false)>"},
  };
  for (const auto& c : cases) {
    dir.write("config/default.yml", std::string("agent_id: a\nagent_secret: s\n") + c.line + "\n");
    const bool send = source.read().get_send_kernel_config();
    EXPECT_EQ(text_of(kernel_config_to_send(send, "6.1.0-test", dir.path() / "boot")), c.sent)
        << c.line;
  }
}

TEST(SystemInfoTest, LossyUtf8ReplacesOnlyInvalidBytes) {
  // The first two escaped bytes form one valid character and stay; 0xFF can't occur in UTF-8 and
  // becomes the three bytes of U+FFFD.
  EXPECT_EQ(utf8_lossy("Linux h\xC3\xA9 \xFF x\n"), "Linux h\xC3\xA9 \xEF\xBF\xBD x\n");
  EXPECT_EQ(utf8_lossy("ok\n"), "ok\n");
  EXPECT_EQ(trim("  6.1 \n"), "6.1");
}

// A `uname` of our own on PATH that counts its runs: the pair is printed again only when
// the program changes, and a PATH without one is an error, not an old answer.
TEST(SystemInfoTest, UnameRunsAgainOnlyWhenTheProgramChanges) {
  TempDir dir;
  const auto runs = dir.path() / "runs";
  auto install = [&](const std::string& release) {
    const auto program = dir.path() / "bin" / "uname";
    // Each run appends its option to the runs file, one line per run. The script names /bin/sh by
    // full path and uses only shell builtins, so it works although PATH holds nothing but this
    // folder.
    dir.write("bin/uname", "#!/bin/sh\necho \"$1\" >> '" + runs.string() +
                               "'\nif [ \"$1\" = -r ]; then echo ' " + release +
                               "'; else echo 'Linux box " + release + " \xFF'; fi\n");
    ::chmod(program.c_str(), 0755);
  };
  auto run_count = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const char* saved = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string old_path = saved != nullptr ? saved : "";
  ::setenv("PATH", (dir.path() / "bin").c_str(), 1);

  install("6.1-a");
  for (int i = 0; i < 3; ++i) {
    auto info = test::run(get_uname_info());
    ASSERT_TRUE(info) << info.error();
    // Both outputs come back untrimmed, with the leading space and line breaks intact; only the
    // invalid byte is replaced.
    EXPECT_EQ(info->first, "Linux box 6.1-a \xEF\xBF\xBD\n");
    EXPECT_EQ(info->second, " 6.1-a\n");
  }
  EXPECT_EQ(run_count(), 2);  // -a and -r, once

  // The release stands in the script twice, so growing from 5 to 7 characters makes the file 4
  // bytes longer. The size then differs even if both writes get the same timestamp.
  install("6.22-bb");  // rewritten: another size
  auto changed = test::run(get_uname_info());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->second, " 6.22-bb\n");
  EXPECT_EQ(run_count(), 4);

  ::setenv("PATH", (dir.path() / "nowhere").c_str(), 1);
  auto missing = test::run(get_uname_info());
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(missing);
  // Still 4: the failed lookup started no program, and the pair remembered from before wasn't
  // handed out.
  EXPECT_EQ(run_count(), 4);
}

}  // namespace
}  // namespace zorvane::cloud
