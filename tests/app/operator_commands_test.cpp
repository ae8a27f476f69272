// The pure parts of `check` and `status`: how a configuration, a server's clock, a routing
// table and the agent's status document are judged and shown.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "app/check.h"
#include "app/status.h"
#include "support/agent_process.h"

namespace zorvane::app {
namespace {

using namespace std::chrono_literals;

// Flattens results to one "level name: detail" line apiece, so a single string comparison checks
// the number of results, their order, levels and wording. The hint is left out and has to be
// asserted separately.
std::string summary(const std::vector<CheckResult>& results) {
  std::string out;
  for (const auto& r : results) {
    out += std::string(level_name(r.level)) + " " + r.name + ": " + r.detail + "\n";
  }
  return out;
}

TEST(CheckConfig, NamesTheFaultyKeyAndItsLine) {
  const struct {
    const char* yaml;
    // The full expected summary, or null for the row whose text does not parse and is judged by a
    // looser comparison in the loop.
    const char* expected;
  } cases[] = {
      {"agent_id: a\nagent_secret: s\n", "ok config: f.yml: agent_id and agent_secret present\n"},
      {"agent_id: a\n", "fail config: f.yml: agent_secret is missing\n"},
      {"agent_secret: s\nagent_id: [1, 2]\n",
       "fail config: f.yml: agent_id (line 2) is not text\n"},
      {"agent_id: a\n- agent_secret\n", nullptr},  // parse error: checked below
      {"just text\n", "fail config: f.yml holds no mapping of keys\n"},
      {"agent_id: a\nagent_secret: s\nhttp_port: 70000\n",
       "ok config: f.yml: agent_id and agent_secret present\n"
       "warn config.http_port: http_port (line 3) is not a port number 1-65535; the agent uses "
       "8523\n"},
      {"agent_id: a\nagent_secret: s\nsend_kernel_config: sometimes\n",
       "ok config: f.yml: agent_id and agent_secret present\n"
       "warn config.send_kernel_config: send_kernel_config (line 3) is not true or false; the "
       "agent sends the kernel configuration\n"},
      {"agent_id: a\nagent_secret: s\nsend_kernel_config: false\nhttp_port: 8080\n",
       "ok config: f.yml: agent_id and agent_secret present\n"},
  };
  for (const auto& c : cases) {
    auto results = check_config_text("f.yml", c.yaml);
    // Only the file, line and "not valid YAML" are compared, so the rest of the message may vary.
    // The continue below is required: a null expected must not reach the string comparison that
    // follows.
    if (c.expected == nullptr) {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].level, CheckLevel::Fail);
      EXPECT_NE(results[0].detail.find("f.yml line 2: not valid YAML"), std::string::npos)
          << results[0].detail;
      continue;
    }
    EXPECT_EQ(summary(results), c.expected) << c.yaml;
    for (const auto& r : results) {
      // Ties the hint to the level in both directions: an ok result must carry none, and any other
      // level must carry one. The port 70000 row exercises both, with an ok result followed by a
      // warn.
      EXPECT_EQ(r.hint.empty(), r.level == CheckLevel::Ok)
          << r.name << ": every warn or fail says what to do";
    }
  }
}

// The device time is passed in as an argument, built from the same instant as the date text plus
// an offset, so the verdicts do not depend on the clock of the machine running the test.
TEST(CheckClock, AMinuteEitherWayIsTheLimit) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto server = std::chrono::system_clock::from_time_t(784111777);
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const struct {
    // Added to the server's time to get the device's, so a positive offset is a device running
    // ahead and a negative one a device running behind.
    std::chrono::seconds device_offset;
    CheckLevel level;
  } cases[] = {{0s, CheckLevel::Ok},    {60s, CheckLevel::Ok},      {-60s, CheckLevel::Ok},
               {61s, CheckLevel::Fail}, {-3600s, CheckLevel::Fail}, {3600s, CheckLevel::Fail}};
  // The limit is inclusive: an offset of 60 s is still Ok and 61 s is Fail. The negative rows show
  // that the size of the difference counts and not its sign.
  for (const auto& c : cases) {
    auto r = judge_clock(date, server + c.device_offset, 60s);
    EXPECT_EQ(r.level, c.level) << c.device_offset.count() << ": " << r.detail;
  }
  // An hour subtracted from the device's time must read as "behind", with the difference as a
  // positive number of seconds and the cloud's date quoted as received.
  EXPECT_EQ(judge_clock(date, server - 3600s, 60s).detail,
            "the device's clock is 3600 s behind the cloud's (" + date + ")");
  // With no date, or one that cannot be read, there is nothing to compare, so the result is Warn
  // and not Fail: the device's clock has not been shown to be wrong.
  EXPECT_EQ(judge_clock(std::nullopt, server, 60s).level, CheckLevel::Warn);
  EXPECT_EQ(judge_clock("yesterday", server, 60s).level, CheckLevel::Warn);
  // Past January 2038, where a 32-bit time_t (armhf) ends.
  const std::chrono::system_clock::time_point later =
      std::chrono::sys_days(std::chrono::year(2040) / 1 / 3) + std::chrono::hours(12);
  // Noon on 3 January 2040 is 2209204800 seconds after the epoch, above the signed 32-bit maximum
  // of 2147483647. A date squeezed through 32 bits would land decades away and not 5 s.
  EXPECT_EQ(judge_clock("Tue, 03 Jan 2040 12:00:00 GMT", later + 5s, 60s).detail,
            "within 5 s of the cloud's");
}

// Covers the two steps of this check: default_route_device picks the outgoing device from the JSON
// routing table, then judge_kernel_config_link weighs that device against the two flags.
TEST(CheckKernelConfig, WarnsOnlyWhenItGoesOutOverACellularDefaultRoute) {
  const std::string routes =
      R"([{"dst":"10.0.0.0/8","dev":"eth0"},{"dst":"default","gateway":"10.64.0.1","dev":"wwan0"}])";
  // The eth0 route comes first in the table, so the expected wwan0 shows that the entry is chosen
  // by its "default" destination and not by its position.
  EXPECT_EQ(default_route_device(routes), "wwan0");
  EXPECT_EQ(default_route_device(R"([{"dst":"10.0.0.0/8","dev":"eth0"}])"), std::nullopt);
  // Unreadable output gives the same empty result as a table without a default route. The
  // judgement below treats an empty device as Ok, so neither case raises a warning.
  EXPECT_EQ(default_route_device("not json"), std::nullopt);

  // A warning needs all three conditions at once. Starting from wwan0 with both flags set, the
  // next wwan0 rows clear one flag each and drop to Ok; eth0, wlan0 and no device stay Ok even
  // with both flags set.
  const struct {
    std::optional<std::string> device;
    bool file;
    bool send;
    CheckLevel level;
  } cases[] = {
      {"wwan0", true, true, CheckLevel::Warn}, {"ppp0", true, true, CheckLevel::Warn},
      {"wwan0", true, false, CheckLevel::Ok},  {"wwan0", false, true, CheckLevel::Ok},
      {"eth0", true, true, CheckLevel::Ok},    {std::nullopt, true, true, CheckLevel::Ok},
      {"wlan0", true, true, CheckLevel::Ok},
  };
  for (const auto& c : cases) {
    auto r = judge_kernel_config_link(c.device, c.file, c.send);
    EXPECT_EQ(r.level, c.level) << c.device.value_or("-") << c.file << c.send << ": " << r.detail;
  }
  // The hint has to spell out the exact setting, so that it can be copied into the configuration
  // file.
  EXPECT_NE(judge_kernel_config_link("ppp0", true, true).hint.find("send_kernel_config: false"),
            std::string::npos);
}

TEST(CheckRegistry, ACredentialsRefusalMeansTheRegistryWasReached) {
  struct Case {
    std::string message;
    bool reached;
  };
  // Each element names Case explicitly because the type of a braced list in a range-for is deduced
  // from its elements, and bare nested braces would give nothing to deduce from.
  for (const Case& c : {
           Case{"Head \"http://127.0.0.1:5055/v2/a/b/manifests/latest\": no basic auth credentials",
                true},
           Case{"unauthorized: authentication required", true},
           Case{"denied: requested access to the resource is denied", true},
           Case{"Get \"https://r.example/v2/\": dial tcp: lookup r.example: no such host", false},
           Case{"Get \"http://10.0.0.9:5000/v2/\": net/http: request canceled while waiting for "
                "connection",
                false},
       }) {
    // The decision rests on the message text alone. A refusal over credentials proves that
    // something answered, while a failed lookup or a timed-out connection proves no contact. The
    // first row shows that a URL in front of the refusal does not hide it.
    EXPECT_EQ(app::registry_refused_credentials(c.message), c.reached) << c.message;
  }
}

// First checks how parse_log_config reads an engine's inspect JSON, then how judge_program_logs
// weighs a list of such results.
TEST(CheckProgramLogs, ReadsLogConfigAndWarnsOnlyOnUnboundedJsonFile) {
  auto parsed = parse_log_config(
      R"({"Name":"/cam","HostConfig":{"LogConfig":{"Type":"json-file","Config":{"max-size":"10m"}}}})");
  ASSERT_TRUE(parsed);
  // The engine reports the name as "/cam"; the leading slash is dropped, so warnings can list
  // plain program names.
  EXPECT_EQ(parsed->name, "cam");
  EXPECT_EQ(parsed->driver, "json-file");
  // max_size is a yes or no, telling whether a bound is set and not how large it is. An empty
  // Config, as in the next case, gives false.
  EXPECT_TRUE(parsed->max_size);
  auto bare = parse_log_config(
      R"({"Name":"/x","HostConfig":{"LogConfig":{"Type":"json-file","Config":{}}}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->max_size);
  // A document without LogConfig gives no result at all, which keeps "driver unknown" apart from
  // "driver known but unbounded".
  EXPECT_FALSE(parse_log_config(R"({"Name":"/x","HostConfig":{}})"));
  EXPECT_FALSE(parse_log_config("not json"));
  // Podman's own inspect: a size, "0B" for none.
  for (const auto& [size, bounded] : {std::pair{"10MB", true}, std::pair{"0B", false}}) {
    // Doubled braces are fmt's escape for literal ones; the single {} takes the size. Here the
    // bound sits in LogConfig.Size and Config is null, so the parser has to accept a null there
    // and read the other field.
    auto podman = parse_log_config(fmt::format(
        R"({{"Name":"p","HostConfig":{{"LogConfig":{{"Type":"k8s-file","Config":null,"Size":"{}"}}}}}})",
        size));
    ASSERT_TRUE(podman) << size;
    EXPECT_EQ(podman->driver, "k8s-file");
    EXPECT_EQ(podman->max_size, bounded) << size;
  }

  struct Case {
    // Each entry is the program's name, its log driver and whether a size bound was found.
    std::vector<ContainerLogConfig> programs;
    CheckLevel level;
    const char* named;  // in the detail, when warned
  } cases[] = {
      {{}, CheckLevel::Ok, nullptr},
      {{{"a", "json-file", true}, {"b", "local", false}, {"c", "journald", false}},
       CheckLevel::Ok,
       nullptr},
      {{{"a", "json-file", true}, {"b", "json-file", false}}, CheckLevel::Warn, "b log(s)"},
      {{{"a", "json-file", false}, {"b", "json-file", false}}, CheckLevel::Warn, "a, b log(s)"},
  };
  // Drivers "local" and "journald" pass without a bound, and so does an empty list. One unbounded
  // json-file program is enough to turn the single combined result into a warning.
  for (const auto& c : cases) {
    auto r = judge_program_logs(c.programs);
    EXPECT_EQ(r.name, "engine.logs");
    EXPECT_EQ(r.level, c.level) << r.detail;
    if (c.named) {
      // rfind with position 0 is a starts-with test. Requiring the detail to begin with "b log(s)"
      // also shows that the bounded program "a" is not listed.
      EXPECT_EQ(r.detail.rfind(c.named, 0), 0u) << r.detail;
      EXPECT_NE(r.hint.find("\"log-opts\""), std::string::npos) << r.hint;
      EXPECT_NE(r.hint.find("/etc/docker/daemon.json"), std::string::npos) << r.hint;
      EXPECT_NE(r.hint.find("\"local\""), std::string::npos) << r.hint;
    }
  }

  // Podman's file driver: the same judgement, with containers.conf in the hint.
  EXPECT_EQ(judge_program_logs({{"a", "k8s-file", true}}).level, CheckLevel::Ok);
  auto podman = judge_program_logs({{"a", "k8s-file", true}, {"b", "k8s-file", false}});
  EXPECT_EQ(podman.level, CheckLevel::Warn);
  // The bounded program "a" is again left out of the list, and the detail names the driver that
  // was found instead of a fixed json-file.
  EXPECT_EQ(podman.detail.rfind("b log(s) with k8s-file", 0), 0u) << podman.detail;
  EXPECT_NE(podman.hint.find("log_size_max"), std::string::npos) << podman.hint;
  EXPECT_NE(podman.hint.find("/etc/containers/containers.conf"), std::string::npos) << podman.hint;
}

// Judges the socket by its write permission, which is what using the engine takes. The rows go
// from owner only, through group, to everyone, and the hints for an absent or refusing socket are
// checked afterwards.
TEST(CheckEngineSocket, EveryoneMayWriteIsAWarningWithTheEnginesOwnUnit) {
  const struct {
    // Holds the path, the mode as stat gives it, the group id and the group name. In 0140660 the
    // leading 0140000 marks a socket and 0660 is the permissions; messages show the permissions
    // alone, as "mode 0600" does.
    EngineSocket socket;
    bool podman;
    CheckLevel level;
    const char* detail;  // a part of it
  } cases[] = {
      {{"/var/run/docker.sock", 0140660, 998, "docker"},
       false,
       CheckLevel::Ok,
       "only root and group docker can use the engine"},
      {{"/run/podman/podman.sock", 0140660, 0, "root"},
       true,
       CheckLevel::Ok,
       "only root can use the engine"},
      {{"/run/podman/podman.sock", 0140600, 0, "root"}, true, CheckLevel::Ok, "mode 0600"},
      // A group that may only read cannot use the engine.
      {{"/var/run/docker.sock", 0140640, 998, "docker"},
       false,
       CheckLevel::Ok,
       "only root can use the engine"},
      {{"/var/run/docker.sock", 0140666, 998, "docker"}, false, CheckLevel::Warn, "mode 0666"},
      {{"/run/podman/podman.sock", 0140662, 0, "root"}, true, CheckLevel::Warn, "every local user"},
  };
  for (const auto& c : cases) {
    // Group write counts as wider access only when the group is not root: 0660 with group docker
    // names that group, but with group root it reads as root alone. Mode 0662 still warns, because
    // others can write even though they cannot read.
    auto r = judge_engine_socket(c.socket, c.podman);
    EXPECT_EQ(r.level, c.level) << r.detail;
    EXPECT_NE(r.detail.find(c.detail), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find(c.socket.path), std::string::npos) << r.detail;
    if (r.level == CheckLevel::Warn) {
      // The podman flag, not the path, picks the unit that the hint names.
      EXPECT_NE(r.hint.find(c.podman ? "podman.socket" : "docker.socket"), std::string::npos)
          << r.hint;
    }
  }

  // No answer: start the engine the path names, or point the agent at Podman's socket.
  EXPECT_NE(engine_missing_hint("/var/run/docker.sock", false).find("systemctl start docker)"),
            std::string::npos);
  // Same Docker path as above, but with the flag set: the advice changes from starting Docker to
  // setting DOCKER_HOST to Podman's socket.
  EXPECT_NE(engine_missing_hint("/var/run/docker.sock", true)
                .find("DOCKER_HOST=unix:///run/podman/podman.sock"),
            std::string::npos);
  EXPECT_NE(
      engine_missing_hint("/run/podman/podman.sock", true).find("systemctl start podman.socket"),
      std::string::npos);

  // A user refused at the socket: its group when it has one, else root alone.
  EXPECT_NE(engine_permission_hint({"/var/run/docker.sock", 0140660, 998, "docker"}, false)
                .find("add its user to group docker"),
            std::string::npos);
  const auto root_only =
      engine_permission_hint({"/run/podman/podman.sock", 0140660, 0, "root"}, true);
  // Joining group root must not be suggested as a way in. The hint has to offer the socket unit's
  // SocketGroup= setting instead.
  EXPECT_EQ(root_only.find("group root"), std::string::npos) << root_only;
  EXPECT_NE(root_only.find("SocketGroup="), std::string::npos) << root_only;
}

// Status and body are both needed. A 404 with a plain or empty body means no such route, whereas a
// 404 with a JSON message is the engine's real answer about an image, and a 500 does not count
// whatever its text.
TEST(CheckRegistry, OnlyAPlainNotFoundMeansTheEngineLacksTheRoute) {
  const struct {
    unsigned status;
    const char* body;
    bool lacks;
  } cases[] = {
      {404, "Not Found\n", true},  // Podman 4.3's service for /distribution
      {404, "", true},
      {404, R"({"message":"manifest unknown"})", false},
      {500, "Not Found", false},
      {200, "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_lacks_route(c.status, c.body), c.lacks) << c.status << " " << c.body;
  }
}

// Formats the same two results as text and as JSON, one passing without a hint and one failing
// with a hint.
TEST(CheckOutput, TextAlignsAndJsonCarriesTheSameAndTheVerdict) {
  const std::vector<CheckResult> results{
      {"config", CheckLevel::Ok, "fine", ""},
      {"cloud.authorize", CheckLevel::Fail, "refused (401): no", "fix the secret"},
  };
  // The name column is as wide as the longest name, here 15 characters. Hints start under the
  // detail, at 4 + 2 + 15 + 2 = 23 spaces, and a result with an empty hint gets no hint line.
  EXPECT_EQ(format_checks_text(results),
            "ok    config           fine\n"
            "fail  cloud.authorize  refused (401): no\n"
            "                       hint: fix the secret\n");
  auto doc = boost::json::parse(format_checks_json(results)).as_object();
  EXPECT_EQ(doc.at("ok"), false);
  EXPECT_EQ(doc.at("checks").as_array().size(), 2u);
  EXPECT_EQ(doc.at("checks").as_array()[1].as_object().at("status"), "fail");
  EXPECT_EQ(doc.at("checks").as_array()[1].as_object().at("hint"), "fix the secret");
  // Passing only the first result removes the failure, so the overall verdict turns true; with
  // both results it was false.
  EXPECT_EQ(boost::json::parse(format_checks_json({results[0]})).as_object().at("ok"), true);
}

TEST(StatusText, ShowsEachPartAndSaysWhatIsUnknown) {
  const std::string doc = R"({"mode":"online","modeSince":"2026-12-16T05:00:00Z",
    "lastAuthorization":{"at":"2026-12-16T05:01:00Z","ok":true,"lastOkAt":"2026-12-16T05:01:00Z"},
    "programs":[{"id":"web-1","state":"running","logsShipped":true},
                {"id":"db","state":"exited","logsShipped":false}],
    "wireguard":{"interface":"zorvane0","state":"absent"},"tunnel":{"connected":true}})";
  // Ids are padded to the longest one, so "db" gets three extra spaces to match "web-1", which
  // keeps the state and log columns aligned.
  EXPECT_EQ(format_status_text(doc),
            "mode:               online since 2026-12-16T05:00:00Z\n"
            "last authorization: 2026-12-16T05:01:00Z succeeded\n"
            "programs:           2\n"
            "  web-1  running    logs shipped\n"
            "  db     exited     logs not shipped\n"
            "wireguard zorvane0: absent\n"
            "tunnel:             connected\n");
  const std::string failing = R"({"mode":"autonomous","modeSince":null,
    "lastAuthorization":{"at":"2026-12-16T05:02:00Z","ok":false,"lastOkAt":null},
    "programs":[],"engineError":"socket missing",
    "wireguard":{"interface":"zorvane0","state":"UNKNOWN"},"tunnel":{"connected":false}})";
  // Null times shorten or change the text: no "since" part without modeSince, and "(none has
  // succeeded)" when lastOkAt is null. The container engine line appears because engineError is
  // present.
  EXPECT_EQ(format_status_text(failing),
            "mode:               autonomous\n"
            "last authorization: 2026-12-16T05:02:00Z failed (none has succeeded)\n"
            "programs:           0\n"
            "container engine:   not answering: socket missing\n"
            "wireguard zorvane0: UNKNOWN\n"
            "tunnel:             not connected\n");
  // Valid JSON is not enough: a document with only "state" has none of the status fields and is
  // refused, just like text that is not JSON.
  EXPECT_EQ(format_status_text(R"({"state":"online"})"), std::nullopt);
  EXPECT_EQ(format_status_text("Not Found"), std::nullopt);
}

// What answers on the port, and what the cloud sent, is shown with its control bytes
// escaped: it can neither clear the operator's terminal nor add a line of its own.
TEST(OperatorOutput, ControlBytesFromPeersAreEscaped) {
  const std::string status =
      R"({"mode":"online\u001b[2J","programs":[{"id":"a\nmode:   forged","state":"run\r"}],
    "engineError":"\u0007bell","wireguard":{"interface":"zorvane0","state":"up"}})";
  // Padding counts the escaped text: the state shown as run\r is five characters and gets six
  // spaces, the same eleven-column field as "running" with four. Fields left out of the document
  // fall back to "none yet", "logs not shipped" and "not connected".
  EXPECT_EQ(format_status_text(status),
            "mode:               online\\x1b[2J\n"
            "last authorization: none yet\n"
            "programs:           1\n"
            "  a\\nmode:   forged  run\\r      logs not shipped\n"
            "container engine:   not answering: \\x07bell\n"
            "wireguard zorvane0: up\n"
            "tunnel:             not connected\n");
  // Hints are escaped as well as details, so a line break inside a hint cannot produce a second
  // line that looks like a passing check.
  EXPECT_EQ(format_checks_text({{"cloud.authorize", CheckLevel::Fail, "refused: \x1b]0;owned\x07",
                                 "ask\nok    forged"}}),
            "fail  cloud.authorize  refused: \\x1b]0;owned\\x07\n"
            "                       hint: ask\\nok    forged\n");
}

// The configuration file holds the agent secret: readable by its owner (root, or the
// user running the agent) alone.
TEST(CheckConfigMode, OnlyItsOwnerMayReadIt) {
  const struct {
    // The mode includes the file type bits, 0100000 for a regular file; owner is the file's uid
    // and user is the uid it is judged against.
    unsigned mode, owner, user;
    CheckLevel level;
    const char* detail;
  } cases[] = {
      {0100600, 0, 0, CheckLevel::Ok, "f.yml is readable by its owner alone"},
      {0100400, 1000, 1000, CheckLevel::Ok, "f.yml is readable by its owner alone"},
      {0100644, 0, 0, CheckLevel::Warn,
       "f.yml is mode 0644: other users can read the agent secret"},
      {0100640, 1000, 0, CheckLevel::Warn,
       "f.yml is mode 0640 and is owned by uid 1000: other users can read the agent secret"},
      {0100600, 1000, 0, CheckLevel::Warn,
       "f.yml is owned by uid 1000: other users can read the agent secret"},
  };
  // Two separate faults can be reported: permissions for group or others, and an owner who is
  // neither root nor the user. Mode 0640 owned by uid 1000 and judged for uid 0 has both, joined
  // by "and"; with mode 0600 only the ownership is named.
  for (const auto& c : cases) {
    auto r = judge_config_mode("f.yml", c.mode, c.owner, c.user);
    EXPECT_EQ(r.name, "config.mode");
    EXPECT_EQ(r.level, c.level) << c.detail;
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.hint.empty(), c.level == CheckLevel::Ok) << c.detail;
  }
}

// Which configuration check and status read: --config first; the packaged binary reads the
// packaged folder even where the current folder has a configuration of its own.
TEST(AgentFolder, ConfigOptionThenThePackageThenTheCurrentFolder) {
  // Three configurations with different contents are laid out. Starting in "here" makes the
  // relative path and the "." results refer to a folder that does have a config/default.yml.
  test::TempDir dir;
  dir.write("agent/config/default.yml", "agent_id: a\n");
  dir.write("here/config/default.yml", "agent_id: b\n");
  dir.write("other.yml", "agent_id: c\n");
  test::ScopedChdir cd(dir.path() / "here");
  const std::string agent = (dir.path() / "agent").string();
  const std::string built = "/home/dev/build/zorvane-agent";
  const struct {
    // The value of --config, or nothing when the option is not given.
    std::optional<std::string> config;
    std::string exe;
    std::optional<std::string> folder;
    bool error;
  } cases[] = {
      {agent, "/usr/bin/zorvane-agent", agent, false},
      {agent + "/config/default.yml", built, agent, false},
      {"config/default.yml", "/usr/bin/zorvane-agent", ".", false},
      {(dir.path() / "other.yml").string(), built, std::nullopt, true},
      {(dir.path() / "missing").string(), built, std::nullopt, true},
      {std::nullopt, "/usr/bin/zorvane-agent", "/etc/zorvane-agent", false},
      {std::nullopt, built, ".", false},
  };
  // A path ending in config/default.yml is cut back to the folder above config, which for the
  // relative form is ".". An existing file of another name is refused just as a missing path is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.value_or("(none)") + " " + c.exe);
    auto found = find_agent_folder(c.config, c.exe);
    // Folder and error are checked together: a refused --config must give an error and no folder,
    // so a wrong path cannot quietly fall through to the package's or the current folder.
    EXPECT_EQ(found.folder, c.folder);
    EXPECT_EQ(!found.error.empty(), c.error) << found.error;
  }
}

}  // namespace
}  // namespace zorvane::app
