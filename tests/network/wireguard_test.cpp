#include "network/wireguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/base64.h"
#include "core/error_code.h"
#include "core/file_util.h"
#include "core/logging.h"
#include "core/process.h"
#include "network/local_state.h"
#include "stubs.h"
#include "support/fake_cloud.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/test_ca.h"
#include "support/test_context.h"

namespace zorvane::network {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::TestReply;
using ::testing::ElementsAre;

TEST(LocalStateTest, ConvertsRoutesInOrder) {
  // Members the report does not need (protocol, metric, scope, flags) are dropped, dst and dev are
  // renamed, and a route without a gateway gets an explicit null instead of losing the member.
  auto state = parse_ip_routes(
      R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","metric":100},
          {"dst":"192.168.1.0/24","dev":"eth0","scope":"link","flags":[]}])");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(
      state->to_json(),
      R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1","device":"eth0"},)"
      R"({"destination":"192.168.1.0/24","gateway":null,"device":"eth0"}]})");
  // A host without routes is a valid state and must not be mistaken for a parse failure.
  auto empty = parse_ip_routes("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json(), R"({"localRouteTable":[]})");
}

TEST(LocalStateTest, RejectsOutputOfAnotherShape) {
  // Each input breaks one rule: dst missing, dev missing, dev not a string, an object instead of
  // an array, gateway not a string, an element that is not an object, text that is not JSON, and a
  // byte that is not valid UTF-8. A gateway may be absent, as the first route test shows for the
  // link route, but not of the wrong type.
  for (const char* bad :
       {R"([{"dev":"eth0"}])", R"([{"dst":"default"}])", R"([{"dst":"default","dev":3}])",
        R"({"dst":"default","dev":"eth0"})", R"([{"dst":"a","dev":"b","gateway":7}])", "[1]",
        "not json", "[{\"dst\":\"\xff\",\"dev\":\"eth0\"}]"}) {
    EXPECT_FALSE(parse_ip_routes(bad)) << bad;
  }
}

TEST(LocalStateTest, ReadsTheRealRoutingTable) {
  // No stubs here: this needs a working ip command on the host, and the table must stay the same
  // between the two reads.
  auto state = test::run(get_local_state());
  ASSERT_TRUE(state) << state.error();
  auto direct = run_process({"ip", "--json", "route", "list"});
  ASSERT_TRUE(direct);
  auto expected = parse_ip_routes(direct->out);
  ASSERT_TRUE(expected);
  EXPECT_EQ(state->local_route_table, expected->local_route_table);
}

TEST(WireguardTest, QuietWindowIsFiveToThreeMinutesPastFive) {
  // The window includes its start and excludes its end: 5:00:00 and 5:02:59 are quiet, 5:03:00 is
  // not. 17:01 makes sure the hour is taken on the 24-hour clock.
  struct Case {
    int hour, min, sec;
    bool quiet;
  } cases[] = {{4, 59, 59, false}, {5, 0, 0, true},  {5, 1, 30, true},
               {5, 2, 59, true},   {5, 3, 0, false}, {17, 1, 0, false}};
  for (auto c : cases) {
    std::tm t{};
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(in_quiet_window(t), c.quiet) << c.hour << ":" << c.min << ":" << c.sec;
  }
}

// What the real `sudo wg-quick up` printed here for a file with a bad private key
// (no kernel module: it falls back to wireguard-go).
const std::vector<std::string> kRealUpFailure = {
    "[#] ip link add zorvane0 type wireguard",
    "Error: Unknown device type.",
    "[!] Missing WireGuard kernel module. Falling back to slow userspace implementation.",
    "[#] wireguard-go zorvane0",
    "┌──────────────────────────────────────────────────────┐",
    "│                                                      │",
    "│   Running wireguard-go is not required because this  │",
    "│   kernel has first class support for WireGuard. For  │",
    "│   information on installing the kernel module,       │",
    "│   please visit:                                      │",
    "│         https://www.wireguard.com/install/           │",
    "│                                                      │",
    "└──────────────────────────────────────────────────────┘",
    "[#] wg setconf zorvane0 /dev/fd/63",
    "Key is not the correct length or format: `short'",
    "Configuration parsing error",
    "[#] ip link delete dev zorvane0",
};

// Ends every line with a newline, the last one too, as a command's captured error output would.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(WireguardTest, FailureCauseIsTheLastOutputThatIsNotWgQuicksOwnTrace) {
  // Lines starting with [#] or [!] are trace. The cause is the last unbroken group of other lines,
  // joined with "; ". In the real failure the final trace line has nothing after it, so the two
  // lines before it are the cause, while the box is cut off by the later "[#] wg setconf". In the
  // third case "first" is dropped for the same reason, the carriage return is stripped and the
  // blank line is skipped. Trace alone gives an empty cause.
  struct Case {
    std::string err, cause;
  } cases[] = {
      {joined(kRealUpFailure),
       "Key is not the correct length or format: `short'; Configuration parsing error"},
      {"RTNETLINK answers: Operation not permitted", "RTNETLINK answers: Operation not permitted"},
      {"first\n[#] ip link add x\nsecond\r\n\nthird\n", "second; third"},
      {"[#] ip link add x\n[!] note\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wg_quick_failure_cause(c.err), c.cause) << c.err;
}

TEST(WireguardTest, WgQuickGetsTheFilesPathOutsideItsDefaultFolder) {
  struct Case {
    const char* dir;  // nullptr: the built-in folder
    std::string argument;
  } cases[] = {{nullptr, "zorvane0"},
               {"/etc/wireguard", "zorvane0"},
               {"/etc/wireguard/", "zorvane0"},
               {"/var/lib/zvn/wg", "/var/lib/zvn/wg/zorvane0.conf"}};
  for (const auto& c : cases) {
    Settings moved;
    if (c.dir) moved.wireguard_dir = c.dir;
    EXPECT_EQ(wg_quick_interface_argument(moved.normalized().wireguard_dir), c.argument)
        << (c.dir ? c.dir : "(unset)");
  }
}

// These 29 bytes leave a remainder of 2 when divided by 3, so their base64 form ends in one "=".
// The invalid base64 test depends on that padding; keep it in mind when changing the text.
const std::string kNewConfig = "[Interface]\nPrivateKey = new\n";
const std::string kOldConfig = "[Interface]\nPrivateKey = old\n";

// One run against the fake cloud with the privileged tools stubbed.
class WireguardRunTest : public ::testing::Test {
 protected:
  WireguardRunTest() {
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: wg-secret\n");
    dir_.write("wireguard/zorvane0.conf", kOldConfig);
    ::chmod((dir_.path() / "wireguard/zorvane0.conf").c_str(), 0600);
    ::setenv("SSL_CERT_FILE", test::TestCa::get().ca_file().c_str(), 1);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", stubs_.path_env().c_str(), 1);
    serve_config(base64::encode(kNewConfig));
  }
  ~WireguardRunTest() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The value is pasted into the JSON without escaping, which works because base64 has no quotes
  // or backslashes. The extra member "x" shows that unknown members are tolerated.
  void serve_config(const std::string& b64) {
    cloud_.set_reply("GET", FakeCloud::kCloudLinkConfig,
                     TestReply::json(R"({"wireguardConfigFile":")" + b64 + R"(","x":1})"));
  }

  // Shortens the settle time and pins the clock to noon. With the real clock, a test started
  // between 5:00 and 5:03 would fall into the quiet window and do nothing.
  static WireguardOptions fast() {
    WireguardOptions o;
    o.settle = 50ms;
    o.local_time = [] {
      std::tm t{};
      t.tm_hour = 12;
      return t;
    };
    return o;
  }

  // wg-quick is given the file itself: the test's folder is not where it looks by default.
  std::string conf() const { return (dir_.path() / "wireguard/zorvane0.conf").string(); }
  std::string down() const { return "wg-quick down " + conf(); }
  std::string up() const { return "wg-quick up " + conf(); }

  void run_once(WireguardOptions options = fast()) {
    test::run(get_latest_wireguard_config(context_, std::move(options)));
  }

  // An absent file becomes an ordinary mismatch in the comparison.
  std::string config_file() const {
    return read_file(dir_.path() / "wireguard/zorvane0.conf").value_or("<missing>");
  }

  test::TempDir dir_;
  FakeCloud cloud_;
  AgentContextPtr context_ =
      test::make_context(Settings{.api_base_url = cloud_.base_url(),
                                  .wireguard_dir = (dir_.path() / "wireguard").string(),
                                  .config_path = test::config_in(dir_.path())});
  test::PrivilegedStubs stubs_;
  std::string old_path_;
  log::Capture logs_;
};

TEST_F(WireguardRunTest, RestartsTheInterfaceWithTheNewFileAndNotifies) {
  // Exit code 0 from "ip link show" means the interface exists, which is what makes the run call
  // down. Without this line the stub reports it as missing.
  stubs_.set("ip-link.exit", "0");
  run_once();
  EXPECT_THAT(stubs_.commands(), ElementsAre("ip --json route list", "ip link show zorvane0",
                                             down(), up(), "sysctl net.ipv4.ip_forward=1"));
  EXPECT_EQ(config_file(), kNewConfig);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "wireguard/zorvane0.conf").c_str(), &st), 0);
  // The file holds a private key, so replacing it must not open it to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto requests = cloud_.requests();
  // The state report goes first and the notification last, once the new configuration is in place.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path(), FakeCloud::kLocalState);
  EXPECT_TRUE(requests[0].body.starts_with(R"({"localRouteTable":[)")) << requests[0].body;
  EXPECT_EQ(requests[0].header("Agent-Id"), "agent-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path(), FakeCloud::kCloudLinkConfig);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path(), FakeCloud::kRelaysNotify);
  EXPECT_EQ(requests[2].body, "");

  // The full list also fixes when the file is written: after the interface goes down and before it
  // comes up.
  EXPECT_THAT(
      logs_.messages(),
      ElementsAre("Initiating request to get latest Wireguard config.",
                  "Informed cloud of local system state.", "Bringing down interface zorvane0",
                  "Wireguard interface configuration file updated successfully",
                  "Bringing up interface zorvane0", "Ensuring packet forwarding is enabled",
                  "Kernel packet forwarding enabled", "Wireguard interface restarted successfully",
                  "Informed cloud that the latest relay configuration requests have been "
                  "met."));
  // The opening line, the WireGuard steps and the notification are logged under three different
  // targets, so filters on these names depend on them.
  auto records = logs_.records();
  EXPECT_EQ(records[0].target, "quodrin::parts::cc");
  EXPECT_EQ(records[1].target, "quodrin::parts::cc::wireguard");
  EXPECT_EQ(records[6].target, "quodrin::parts::cc::wireguard");
  EXPECT_EQ(records[8].target, "quodrin::parts::api");
}

TEST_F(WireguardRunTest, MissingInterfaceIsNotBroughtDown) {
  // The ip-link stub is left at its default, a failure. A missing interface is no error: only the
  // down step is skipped, and the run still counts as a success and notifies.
  run_once();
  EXPECT_THAT(stubs_.commands(), ElementsAre("ip --json route list", "ip link show zorvane0", up(),
                                             "sysctl net.ipv4.ip_forward=1"));
  EXPECT_TRUE(logs_.contains("Could not find interface zorvane0 to bring down."));
  EXPECT_EQ(cloud_.count(FakeCloud::kRelaysNotify), 1u);
}

TEST_F(WireguardRunTest, InvalidBase64KeepsTheOldFileButStillBringsTheInterfaceUp) {
  auto b64 = base64::encode(kNewConfig);
  // Guards the next step: without padding at the end, pop_back would remove data instead.
  ASSERT_EQ(b64.back(), '=');
  b64.pop_back();
  serve_config(b64);
  run_once();
  EXPECT_EQ(config_file(), kOldConfig);
  // The interface is brought up with the old file. The run still counts as failed, so the cloud is
  // not told that its request was met.
  EXPECT_THAT(stubs_.commands(), ::testing::Contains(up()));
  EXPECT_TRUE(logs_.contains("Could not update local Wireguard interface configuration file"));
  EXPECT_TRUE(logs_.contains("Could not restart the local Wireguard interface"));
  EXPECT_EQ(cloud_.count(FakeCloud::kRelaysNotify), 0u);
}

TEST_F(WireguardRunTest, FailingCommandsAreLoggedWithTheirErrorOutput) {
  stubs_.set("ip-link.exit", "0");
  stubs_.set("wg-quick-down.exit", "1");
  // A lone 0xFF byte is not valid UTF-8. The log replaces it with U+FFFD, the bytes EF BF BD
  // expected below, so the record stays valid text.
  stubs_.set("wg-quick-down.stderr", "no such device\xff");
  stubs_.set("wg-quick-up.exit", "1");
  stubs_.set("wg-quick-up.stderr", "RTNETLINK answers: Operation not permitted");
  run_once();
  EXPECT_TRUE(logs_.contains("ZVN-E10012 - " +
                             std::string(message(ErrorCode::WireguardDownFailed)) +
                             ". no such device\xEF\xBF\xBD"));
  EXPECT_TRUE(logs_.contains("ZVN-E10013 - " + std::string(message(ErrorCode::WireguardUpFailed)) +
                             ". RTNETLINK answers: Operation not permitted"));
  // The new file is written all the same; forwarding still runs; nobody is told.
  EXPECT_EQ(config_file(), kNewConfig);
  EXPECT_THAT(stubs_.commands(), ::testing::Contains("sysctl net.ipv4.ip_forward=1"));
  EXPECT_TRUE(logs_.contains("Could not restart the local Wireguard interface"));
  EXPECT_EQ(cloud_.count(FakeCloud::kRelaysNotify), 0u);
}

TEST_F(WireguardRunTest, FailedUpLogsItsCauseFirstThenOneRecordPerOutputLine) {
  stubs_.set("wg-quick-up.exit", "1");
  stubs_.set("wg-quick-up.stderr", joined(kRealUpFailure));
  run_once();
  auto records = logs_.records();
  // Holds for the entire run: output of several lines must be split up before it is logged.
  for (const auto& r : records) EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
  auto it = std::find_if(records.begin(), records.end(),
                         [](const auto& r) { return r.message.starts_with("ZVN-E10013"); });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, log::Level::Error);
  EXPECT_EQ(it->message, "ZVN-E10013 - " + std::string(message(ErrorCode::WireguardUpFailed)) +
                             ". Key is not the correct length or format: `short'; "
                             "Configuration parsing error");
  std::vector<std::string> output;
  // Starts after the summary record and stops at the first record without the prefix, so the
  // output records must follow it directly. 17 is the length of "wg-quick output: ".
  for (++it; it != records.end() && it->message.starts_with("wg-quick output: "); ++it) {
    output.push_back(it->message.substr(17));
  }
  // The complete output is kept, including the trace lines that the summary leaves out.
  EXPECT_EQ(output, kRealUpFailure);
  EXPECT_TRUE(logs_.contains("Could not restart the local Wireguard interface"));
}

TEST_F(WireguardRunTest, ForwardingFailureDoesNotChangeTheResult) {
  // Forwarding is set after the interface is up, and its failure is only logged: the restart still
  // succeeds and the cloud is still notified.
  stubs_.set("sysctl.exit", "255");
  run_once();
  EXPECT_TRUE(logs_.contains("Could not enable kernel packet forwarding (second layer)"));
  EXPECT_TRUE(logs_.contains("Wireguard interface restarted successfully"));
  EXPECT_EQ(cloud_.count(FakeCloud::kRelaysNotify), 1u);
}

TEST_F(WireguardRunTest, RefusedNotificationIsLogged) {
  cloud_.set_reply("POST", FakeCloud::kRelaysNotify, TestReply::status_only(500));
  run_once();
  EXPECT_TRUE(logs_.contains("ZVN-E10002 - " + std::string(message(ErrorCode::UnknownAuthError))));
}

TEST_F(WireguardRunTest, ConfigRequestFailuresEndTheRun) {
  // An error status, a body that is not JSON and a member of the wrong type. Where line is empty,
  // only the error code prefix is checked and the detail after it is left open.
  struct Case {
    TestReply reply;
    std::string line;
  } cases[] = {
      {TestReply::json(R"({"message":"Not Found"})", 404),
       "ZVN-E10015 - " + std::string(message(ErrorCode::WireguardConfigRequestFailed)) +
           ". Status code of 404."},
      {TestReply::text("<html>maintenance</html>"), ""},
      {TestReply::json(R"({"wireguardConfigFile":42})"), ""},
  };
  for (auto& c : cases) {
    // One fixture serves all cases, so requests are cleared and a fresh capture is opened to make
    // the counts below hold for one case.
    cloud_.server().clear_requests();
    log::Capture logs;
    cloud_.set_reply("GET", FakeCloud::kCloudLinkConfig, c.reply);
    run_once();
    auto messages = logs.messages();
    // Exactly three: the opening line, the state report and the error. A fourth would mean the run
    // went on after the failed request.
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[1], "Informed cloud of local system state.");
    if (!c.line.empty()) {
      EXPECT_EQ(messages[2], c.line);
    }
    EXPECT_TRUE(messages[2].starts_with("ZVN-E10015 - ")) << messages[2];
    EXPECT_EQ(logs.records()[2].level, log::Level::Error);
    EXPECT_EQ(cloud_.count(FakeCloud::kRelaysNotify), 0u);
  }
  // The stub record is not cleared between cases, so this covers all three runs together.
  EXPECT_THAT(stubs_.commands(), ::testing::Not(::testing::Contains(up())));
  EXPECT_EQ(config_file(), kOldConfig);
}

TEST_F(WireguardRunTest, RefusedOrUndeliveredStateReportStillAsksForTheConfig) {
  cloud_.set_reply("POST", FakeCloud::kLocalState, TestReply::text("state rejected", 500));
  run_once();
  EXPECT_TRUE(logs_.contains("ZVN-E10011 - " +
                             std::string(message(ErrorCode::LocalStateNotifyFailed)) +
                             " Status code of state rejected."));
  EXPECT_EQ(cloud_.count(FakeCloud::kCloudLinkConfig), 1u);

  // The second half covers a report that gets no answer. The text after "Error: " depends on the
  // transport, so only the prefix is compared.
  TestReply dropped;
  dropped.drop = true;
  cloud_.set_reply("POST", FakeCloud::kLocalState, dropped);
  run_once();
  auto prefix =
      "ZVN-E10011 - " + std::string(message(ErrorCode::LocalStateNotifyFailed)) + ". Error: ";
  auto messages = logs_.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.starts_with(prefix); }));
  // The count includes the first run, so 2 means one config request for each.
  EXPECT_EQ(cloud_.count(FakeCloud::kCloudLinkConfig), 2u);
}

TEST_F(WireguardRunTest, UnreadableRoutingTableEndsTheRun) {
  stubs_.set("ip-route.exit", "255");
  run_once();
  // The table is read before the cloud is contacted, so a failed read sends nothing, unlike a
  // refused report, which does not stop the run.
  EXPECT_EQ(cloud_.requests().size(), 0u);
  auto records = logs_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_TRUE(records[1].message.starts_with("Could not read the local routing table: "));
}

TEST_F(WireguardRunTest, NothingHappensInTheQuietWindow) {
  auto options = fast();
  // 5:01:00 lies inside the window. The check comes before everything else, so not even the
  // opening log line appears.
  options.local_time = [] {
    std::tm t{};
    t.tm_hour = 5;
    t.tm_min = 1;
    return t;
  };
  run_once(options);
  EXPECT_TRUE(logs_.records().empty());
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(stubs_.calls().empty());
}

TEST_F(WireguardRunTest, OverlappingRunsDoNotInterleave) {
  stubs_.set("ip-link.exit", "0");
  stubs_.set("wg-quick.pause", "0.2");
  test::Runtime rt;
  auto a = asio::co_spawn(rt.ioc, get_latest_wireguard_config(context_, fast()), asio::use_future);
  auto b = asio::co_spawn(rt.ioc, get_latest_wireguard_config(context_, fast()), asio::use_future);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  std::vector<std::string> wg;
  for (auto& c : stubs_.calls())
    if (c.starts_with("wg-quick")) wg.push_back(c);
  EXPECT_THAT(wg, ElementsAre(down(), down() + " done", up(), up() + " done", down(),
                              down() + " done", up(), up() + " done"));
  EXPECT_EQ(cloud_.count(FakeCloud::kRelaysNotify), 2u);
}

}  // namespace
}  // namespace zorvane::network
