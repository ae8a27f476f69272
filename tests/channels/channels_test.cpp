// Log payloads, channel grants and the channel manager against the fake cloud and fake
// program channels (ws:// and wss://).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "channels/channel_api.h"
#include "channels/channel_manager.h"
#include "channels/log_payload.h"
#include "core/base64.h"
#include "core/logging.h"
#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/runtime.h"
#include "support/scoped_settings.h"
#include "support/silent_listener.h"

namespace zorvane::channels {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test::FakeChannels;
using test::TestGrant;

// Undoes the outer wrapping: the "payload" member is base64 text, and decoding it gives the inner
// JSON exactly as it was serialized, so tests can compare key order and spacing too.
std::string inner_of(const json::object& payload) {
  return *base64::decode(std::string(payload.at("payload").as_string()));
}

TEST(LogPayload, InnerObjectSortedCompactAndBase64) {
  struct Case {
    std::string message, timestamp, inner;
  };
  // createdAt counts nanoseconds since 1970: 12:00:00Z is 1714564800 s, followed by nine digits
  // for the fraction, so ".5" becomes 500000000. A signed 64-bit count ends in the year 2262, so a
  // date in 2300 gives null, as unreadable text does, and the message itself is still kept.
  const Case cases[] = {
      {"hi", "2024-05-01T12:00:00Z", R"({"body":"hi","createdAt":1714564800000000000})"},
      // Another offset, the same instant.
      {"hi", "2024-05-01T14:00:00.000000001+02:00",
       R"({"body":"hi","createdAt":1714564800000000001})"},
      {"say \"x\"\n", "2024-05-01T12:00:00.5Z",
       R"({"body":"say \"x\"\n","createdAt":1714564800500000000})"},
      // Beyond 64-bit nanoseconds, and not a timestamp at all.
      {"late", "2300-01-01T00:00:00Z", R"({"body":"late","createdAt":null})"},
      {"odd", "yesterday", R"({"body":"odd","createdAt":null})"},
  };
  for (const auto& c : cases) {
    auto payload = create_payload(c.message, c.timestamp);
    ASSERT_EQ(payload.size(), 1u);
    EXPECT_EQ(inner_of(payload), c.inner) << c.timestamp;
    // The text form must match the serialized object byte for byte, so a change to one of the two
    // functions has to be made in the other as well.
    EXPECT_EQ(create_payload_text(c.message, c.timestamp), json::serialize(payload));
  }
  EXPECT_EQ(log_channel_name("abc"), "program-log-channel-abc");
}

TEST(ChannelGrants, StrictReading) {
  // The unknown key "extra" is accepted and ignored, so strictness covers only the fields that are
  // needed.
  auto ok =
      parse_channel_grants(R"([{"url":"ws://h/x","channelName":"program-log-channel-a","extra":1,)"
                           R"("channelType":{"type":"program-log-channel","programId":"a"}}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0], (ChannelGrant{"ws://h/x", "program-log-channel-a",
                                    ChannelType{"program-log-channel", "a"}}));
  // An empty list is a valid answer, distinct from the empty optional that a bad body gives.
  ASSERT_TRUE(parse_channel_grants("[]"));
  EXPECT_TRUE(parse_channel_grants("[]")->empty());
  // In order: no text, an object in place of the array, a missing programId, a repeated url key,
  // and a url that is a number. The repeated key is refused outright; neither of its values is
  // picked.
  const char* bad[] = {
      "",
      "{}",
      R"([{"url":"ws://h/x","channelName":"n","channelType":{"type":"program-log-channel"}}])",
      R"([{"url":"ws://h/x","url":"ws://h/y","channelName":"n",)"
      R"("channelType":{"type":"t","programId":"a"}}])",
      R"([{"url":1,"channelName":"n","channelType":{"type":"t","programId":"a"}}])",
  };
  for (const char* body : bad) EXPECT_FALSE(parse_channel_grants(body)) << body;
}

TEST(ChannelProviderErr, DisplayAndDebugForms) {
  using K = ChannelProviderErr::Kind;
  ChannelProviderErr none{K::NoChannelFound, "abc"};
  EXPECT_EQ(none.display(), "No channel found for the given parameter: abc");
  EXPECT_EQ(none.debug(), "NoChannelFound(\"abc\")");
  // display() inserts the text as it is, with a real quote and line break, while debug() puts it
  // in quotes and escapes both. The message is chosen to make that difference visible.
  ChannelProviderErr conn{K::WebSocketConnErr, "say \"no\"\n"};
  EXPECT_EQ(conn.display(), "WebSocket connection failed: say \"no\"\n");
  EXPECT_EQ(conn.debug(), "WebSocketConnErr(\"say \\\"no\\\"\\n\")");
  EXPECT_EQ((ChannelProviderErr{K::NoGrants, "x"}).display(), "No channel grants: x");
  EXPECT_EQ((ChannelProviderErr{K::UnknownWebSocketTypeReturned, "k"}).display(),
            "Unknown type of web socket returned: k");
  EXPECT_EQ((ChannelProviderErr{K::CannotSendMsgErr, "e"}).debug(), "CannotSendMsgErr(\"e\")");
}

// The cloud's grants call, with a configuration file of its own.
class GrantsCall : public ::testing::Test {
 protected:
  GrantsCall() { dir_.write("config/default.yml", "agent_id: agent-9\nagent_secret: hush-hush\n"); }

  std::optional<std::vector<ChannelGrant>> grants() {
    ConfigSource config(test::config_in(dir_.path()));
    ChannelApiClient client(config.read(), base_url_);
    return test::run(client.get_channel_grants());
  }

  test::TempDir dir_;
  test::FakeCloud cloud_;
  std::string base_url_ = cloud_.base_url();
  log::Capture capture_;
};

TEST_F(GrantsCall, HeadersAndAnEmptyList) {
  // No reply has been set here, so this is the fake cloud's default answer: a successful call with
  // an empty list.
  auto list = grants();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto sent = cloud_.requests(test::FakeCloud::kChannels);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Agent-ID"), "agent-9");
  EXPECT_EQ(sent[0].header("Agent-Secret"), "hush-hush");
  EXPECT_FALSE(sent[0].header("Content-Type"));
  bool exact_spelling = false;
  // Scans the raw header list, because the test also demands the exact upper and lower case of
  // "Agent-ID".
  for (auto& [name, value] : sent[0].headers) exact_spelling |= name == "Agent-ID";
  EXPECT_TRUE(exact_spelling);
}

TEST_F(GrantsCall, FailuresAreLoggedOnceAndGiveNothing) {
  struct Case {
    test::TestReply reply;
    std::string line;
  };
  // Three ways to fail: a refusal status, a success status with no body to parse, and a grant
  // without programId. Each line is only the start of the expected message, since the parser's own
  // wording may follow it.
  Case cases[] = {
      {test::TestReply::json(R"({"message":"who are you"})", 401),
       R"(Get channel grants API call failed with status 401 Unauthorized: Response body: {"message":"who are you"})"},
      {test::TestReply::status_only(204), "Failed to deserialize response: "},
      {test::TestReply::json(
           R"([{"url":"ws://h/x","channelName":"n","channelType":{"type":"program-log-channel"}}])"),
       "Failed to deserialize response: "},
  };
  for (auto& c : cases) {
    // A fresh capture per case keeps the count of one message from including the cases before it.
    log::Capture capture;
    cloud_.set_reply("GET", test::FakeCloud::kChannels, c.reply);
    EXPECT_FALSE(grants());
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, c.line.size()), c.line);
    EXPECT_EQ(capture.records()[0].level, log::Level::Error);
    EXPECT_EQ(capture.records()[0].target, "quodrin::channel_manager::api");
  }
}

// A refusal whose body is cut short is still a refusal, logged with what could be read.
TEST_F(GrantsCall, RefusalWithAnUnreadableBody) {
  std::uint16_t port = 0;
  int listener = test::bind_loopback(/*listen=*/true, port);
  ASSERT_GE(listener, 0);
  std::thread peer([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, std::size_t(n));
    }
    const std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nshort";
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  });
  base_url_ = fmt::format("http://127.0.0.1:{}", port);
  log::Capture capture;
  EXPECT_FALSE(grants());
  peer.join();
  ::close(listener);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(
      capture.messages()[0],
      "Get channel grants API call failed with status 503 Service Unavailable: Response body: ");
}

// A grant list past the call's limit, announced or not, fails the call as an unreadable
// reply, and the list up to the limit is still read.
TEST_F(GrantsCall, ARepliedListOverItsLimitFailsTheCall) {
  const std::string grant =
      R"({"url":"ws://h/x","channelName":"n","channelType":{"type":"t","programId":"p"}})";
  auto list_of = [&](std::size_t bytes) {
    std::string list = "[" + grant;
    while (list.size() + grant.size() + 2 <= bytes) list += "," + grant;
    list += "]";
    return list + std::string(bytes - list.size(), ' ');
  };
  const std::size_t limit = 256 * 1024;
  test::TestReply chunked;
  chunked.chunks = {list_of(limit / 2), list_of(limit / 2 + 1)};
  for (auto& reply : {test::TestReply::json(list_of(limit + 1)), chunked}) {
    log::Capture capture;
    cloud_.set_reply("GET", test::FakeCloud::kChannels, reply);
    EXPECT_FALSE(grants());
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"Failed to deserialize response: body limit exceeded"});
  }
  cloud_.set_reply("GET", test::FakeCloud::kChannels, test::TestReply::json(list_of(limit)));
  auto fits = grants();
  ASSERT_TRUE(fits);
  EXPECT_GT(fits->size(), 1000u);
}

TEST_F(GrantsCall, UnreachableCloud) {
  base_url_ = "https://127.0.0.1:1";
  log::Capture capture;
  EXPECT_FALSE(grants());
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("Failed to send request: "));
}

// A provider whose grants the test sets.
class ScriptedProvider final : public ChannelApiProvider {
 public:
  // The lock is needed because the test sets grants while the manager's tasks may be asking for
  // them. The value stays until the next call, so each refresh gets the same answer.
  void set(std::optional<std::vector<ChannelGrant>> grants) {
    std::lock_guard l(mutex_);
    grants_ = std::move(grants);
  }
  awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override {
    // Nothing is awaited while the lock is held, so the coroutine cannot suspend with the mutex
    // taken.
    std::lock_guard l(mutex_);
    co_return grants_;
  }

 private:
  std::mutex mutex_;
  // Starts as a successful answer with no channels; an empty optional stands for a call that
  // failed.
  std::optional<std::vector<ChannelGrant>> grants_ = std::vector<ChannelGrant>{};
};

// Builds a grant whose URL points at the given fake server. Passing another kind gives an
// otherwise valid grant of a type the manager does not know.
ChannelGrant grant(const FakeChannels& channels, const std::string& program_id,
                   std::string kind = "program-log-channel") {
  std::string name = log_channel_name(program_id);
  return ChannelGrant{channels.url(name), name, ChannelType{std::move(kind), program_id}};
}

// What the manager told log shipping: channels added, the programs held by a silent
// channel until a text frame came on it, and each program's pings, pongs and removals.
class EventLog {
 public:
  ChannelEvents bind() {
    ChannelEvents events;
    events.channel_added = [this] { ++added_; };
    events.channel_silent = [this](const std::string& id) {
      std::lock_guard l(mutex_);
      held_.insert(id);
    };
    events.channel_answered = [this](const std::string& id) {
      std::lock_guard l(mutex_);
      held_.erase(id);
    };
    events.channel_pinged = [this](const std::string& id) { note(id, "ping"); };
    events.channel_ponged = [this](const std::string& id) { note(id, "pong"); };
    events.channel_removed = [this](const std::string& id) { note(id, "removed"); };
    return events;
  }
  std::vector<std::string> trace(const std::string& id) const {
    std::lock_guard l(mutex_);
    auto it = trace_.find(id);
    return it == trace_.end() ? std::vector<std::string>{} : it->second;
  }
  int added() const { return added_; }
  bool held(const std::string& id) const {
    std::lock_guard l(mutex_);
    return held_.contains(id);
  }
  void hold(const std::string& id) {
    std::lock_guard l(mutex_);
    held_.insert(id);
  }

 private:
  void note(const std::string& id, const char* what) {
    std::lock_guard l(mutex_);
    trace_[id].push_back(what);
  }
  std::atomic<int> added_{0};
  mutable std::mutex mutex_;
  std::set<std::string> held_;
  std::map<std::string, std::vector<std::string>> trace_;
};

class Manager : public ::testing::Test {
 protected:
  ~Manager() override { rt_.run(manager_.stop()); }

  ChannelResult<void> initialize() { return rt_.run(manager_.initialize()); }
  // Whether no channel was added since the start.
  bool current() const { return events_.added() == 0; }
  std::size_t table_size() { return rt_.run(manager_.channel_count()); }

  test::TempDir dir_;
  test::Runtime rt_;
  FakeChannels ws_{false};
  FakeChannels wss_{true};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  ChannelTimings timings_{.refresh_period = 200ms,
                          .keep_alive_period = 300ms,
                          .reposition_pause = 100ms,
                          .chunk_pause = 10ms};
  EventLog events_;
  ChannelManager manager_{provider_, timings_, events_.bind()};
  log::Capture capture_;
};

TEST_F(Manager, OpensGrantedChannelsOverWsAndWss) {
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a"), grant(wss_, "b")});
  ASSERT_TRUE(initialize());
  EXPECT_FALSE(current());
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return ws_.connections("program-log-channel-a") == 1; }, 5s));
  EXPECT_TRUE(zorvane::test::eventually(
      [&] { return wss_.connections("program-log-channel-b") == 1; }, 5s));
  EXPECT_EQ(table_size(), 2u);

  ASSERT_TRUE(rt_.run(manager_.send_program_log("b", "hello\n", "2024-05-01T12:00:00Z")));
  ASSERT_TRUE(zorvane::test::eventually(
      [&] { return wss_.payloads("program-log-channel-b").size() == 1; }, 5s));
  auto p = wss_.payloads("program-log-channel-b")[0];
  EXPECT_EQ(p.body, "hello\n");
  EXPECT_EQ(p.created_at, 1714564800000000000);
  EXPECT_TRUE(
      capture_.contains("sent PROGRAM_LOG: hello\\n with the timestamp: 2024-05-01T12:00:00Z"));
}

TEST_F(Manager, BatchesGoOutInChunksAndFailuresMoveThePositionBack) {
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a")});
  ASSERT_TRUE(initialize());
  std::vector<std::string> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(fmt::format("m{}", i));
  ASSERT_TRUE(rt_.run(manager_.send_program_batch_logs("a", batch)));
  ASSERT_TRUE(zorvane::test::eventually(
      [&] { return ws_.frames("program-log-channel-a").size() == 250; }, 5s));
  auto frames = ws_.frames("program-log-channel-a");
  for (int i = 0; i < 250; ++i) EXPECT_EQ(frames[i].text, fmt::format("m{}", i));
  EXPECT_EQ(capture_.count("Sent 250 logs for batching."), 1u);

  // No channel: the failure is reported; the read positions belong to the senders, and
  // the manager writes none.
  auto none = rt_.run(manager_.send_program_batch_logs("z", {"x"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug(), "NoChannelFound(\"z\")");
  auto single = rt_.run(manager_.send_program_log("y", "x", "2024-05-01T12:01:00Z"));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().kind, ChannelProviderErr::Kind::NoChannelFound);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log_positions"));
}

// Each grant on its own: a kind the agent does not know, or a channel that does not
// answer, keeps no program after it from its channel, at start-up or at a refresh.
TEST_F(Manager, FailingGrantsKeepNoLaterGrantFromItsChannel) {
  ChannelGrant refused = grant(ws_, "r");
  refused.url = "ws://127.0.0.1:1/refused";
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "b", "metrics"), grant(ws_, "a")});
  auto result = initialize();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), "UnknownWebSocketTypeReturned(\"metrics\")");
  EXPECT_EQ(table_size(), 1u);
  ASSERT_TRUE(rt_.run(manager_.send_program_log("a", "after\n", "2024-05-01T12:00:00Z")));
  EXPECT_TRUE(zorvane::test::eventually(
      [&] { return ws_.payloads("program-log-channel-a").size() == 1; }, 5s));

  provider_->set(std::vector<ChannelGrant>{grant(ws_, "b", "metrics"), refused, grant(ws_, "a"),
                                           grant(ws_, "c")});
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return ws_.connections("program-log-channel-c") == 1; }, 5s));
  EXPECT_TRUE(zorvane::test::eventually([&] { return table_size() == 2u; }, 5s));
  // The refresh reports the first failure and logs the next one.
  EXPECT_TRUE(capture_.wait_for(
      "Failed to update managed channels: Unknown type of web socket returned: metrics", 5s));
  EXPECT_TRUE(zorvane::test::eventually(
      [&] {
        for (auto& m : capture_.messages())
          if (m.starts_with("Failed to update managed channels: WebSocket connection failed: "))
            return true;
        return false;
      },
      5s));
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return ws_.pings("program-log-channel-a") >= 1; }, 5s));
}

// A cloud that cannot be reached at start-up: the manager keeps asking at its refresh
// period and, once the grants come, opens, pings and reads the channels as usual.
TEST_F(Manager, FailedStartIsRetriedUntilTheGrantsCome) {
  provider_->set(std::nullopt);
  auto result = initialize();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ChannelProviderErr::Kind::NoGrants);
  ASSERT_TRUE(capture_.wait_for(
      "Failed to update managed channels: No channel grants: No channel grants found.", 5s));
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a")});
  ASSERT_TRUE(
      zorvane::test::eventually([&] { return ws_.connections("program-log-channel-a") == 1; }, 5s));
  // The new channel asks the program-logs task to start over (once the table holds it,
  // a moment after the server sees the connection).
  EXPECT_TRUE(zorvane::test::eventually([&] { return !current(); }, 5s));
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return ws_.pings("program-log-channel-a") >= 1; }, 5s));
  events_.hold("a");
  ws_.send_text("program-log-channel-a", "ok");
  EXPECT_TRUE(zorvane::test::eventually([&] { return !events_.held("a"); }, 5s));
}

// A channel in its re-position pause holds up no other program's sender.
TEST_F(Manager, SilentChannelsPauseDoesNotHoldOtherSenders) {
  timings_.reposition_pause = 5s;
  ChannelManager manager{provider_, timings_};
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a"), grant(ws_, "b")});
  ws_.set_silent("program-log-channel-a", true);
  ASSERT_TRUE(rt_.run(manager.initialize()));
  ASSERT_TRUE(capture_.wait_for("Instructed to re-position the logs for program_id a", 10s));
  const auto passes = capture_.count("Pinging program channels.");
  ASSERT_TRUE(rt_.run(manager.send_program_batch_logs("b", {"x"})));
  ASSERT_TRUE(rt_.run(manager.send_program_log("b", "y", "2024-05-01T12:00:00Z")));
  // Both went out while the keep-alive pass was still in its pause.
  EXPECT_EQ(capture_.count("Pinging program channels."), passes);
  EXPECT_TRUE(zorvane::test::eventually(
      [&] { return ws_.frames("program-log-channel-b").size() == 2; }, 5s));
  rt_.run(manager.stop());
}

TEST_F(Manager, RefusedChannelFailsInitializeButTheNextOpens) {
  std::string refused_url;
  {
    test::TestServer gone;
    refused_url = gone.ws_base_url() + "/channels/x";
  }
  provider_->set(std::vector<ChannelGrant>{
      ChannelGrant{refused_url, "program-log-channel-x", ChannelType{"program-log-channel", "x"}},
      grant(ws_, "a")});
  auto result = initialize();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ChannelProviderErr::Kind::WebSocketConnErr);
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return ws_.connections("program-log-channel-a") == 1; }, 5s));

  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a"), grant(ws_, "b")});
  ASSERT_TRUE(rt_.run(manager_.update_managed_channels()));
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return ws_.connections("program-log-channel-b") == 1; }, 5s));
  EXPECT_EQ(ws_.connections("program-log-channel-a"), 1u);
  EXPECT_TRUE(capture_.contains(
      "New channel with name program-log-channel-b discovered. Adding to managed list."));
  provider_->set(std::nullopt);
  auto failed = rt_.run(manager_.update_managed_channels());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "No channel grants: No channel grants found.");
}

TEST_F(Manager, SameNameTwiceTheSecondReplacesTheFirst) {
  auto second = grant(ws_, "a");
  second.channel_type.program_id = "other";
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a"), second});
  ASSERT_TRUE(initialize());
  EXPECT_TRUE(
      zorvane::test::eventually([&] { return ws_.connections("program-log-channel-a") == 2; }, 5s));
  EXPECT_TRUE(zorvane::test::eventually(
      [&] { return ws_.open_connections("program-log-channel-a") == 1; }, 5s));
  EXPECT_EQ(table_size(), 1u);
  EXPECT_TRUE(rt_.run(manager_.send_program_log("other", "x", "2024-05-01T12:00:00Z")));
  // The replaced channel's pings will never be answered.
  EXPECT_EQ(events_.trace("a"), std::vector<std::string>{"removed"});
}

TEST_F(Manager, SilentChannelIsRemovedAfterThreePingsAndReopened) {
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a"), grant(wss_, "b")});
  ws_.set_silent("program-log-channel-a", true);
  ASSERT_TRUE(initialize());
  const std::string removal =
      "Channel 'program-log-channel-a' failed to respond after 3 pings. Removing it.";
  ASSERT_TRUE(capture_.wait_for(removal, 20s));
  EXPECT_EQ(capture_.count("Instructed to re-position the logs for program_id a"), 2u);
  EXPECT_EQ(ws_.pings("program-log-channel-a"), 3u);
  EXPECT_TRUE(events_.held("a"));
  auto a = events_.trace("a");
  a.resize(std::min<std::size_t>(a.size(), 4));
  EXPECT_EQ(a, (std::vector<std::string>{"ping", "ping", "ping", "removed"}));
  // The answering channel keeps its place and its flag stays down; each pong follows its ping.
  EXPECT_EQ(capture_.count("Instructed to re-position the logs for program_id b"), 0u);
  EXPECT_FALSE(events_.held("b"));
  int unanswered = 0;
  for (const auto& e : events_.trace("b")) {
    unanswered += e == "ping" ? 1 : -1;
    EXPECT_GE(unanswered, 0) << e;
  }
  EXPECT_NE(events_.trace("b"), std::vector<std::string>{});
  // Still granted: the refresh opens it again.
  ASSERT_TRUE(zorvane::test::eventually(
      [&] { return ws_.connections("program-log-channel-a") == 2; }, 10s));
  EXPECT_TRUE(capture_.contains("Pinging program channels."));
  bool table_logged = false;
  for (auto& m : capture_.messages())
    table_logged |= m.find("| Pings in flight |") != std::string::npos;
  EXPECT_TRUE(table_logged);
}

TEST_F(Manager, TrafficFromTheCloudResetsAndClearsTheFlag) {
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a")});
  ws_.set_silent("program-log-channel-a", true);
  ASSERT_TRUE(initialize());
  ASSERT_TRUE(capture_.wait_for("Instructed to re-position the logs for program_id a", 10s));
  EXPECT_TRUE(events_.held("a"));
  ws_.send_binary("program-log-channel-a", "\x01\x02");
  ASSERT_TRUE(
      capture_.wait_for("Unsupported message type received on channel program-log-channel-a.", 5s));
  ws_.send_text("program-log-channel-a", "ok");
  ASSERT_TRUE(zorvane::test::eventually([&] { return !events_.held("a"); }, 5s));
  // Frames keep resetting the counter: the channel is never removed while they come. One
  // frame after each ping, so every keep-alive pass finds the one before answered. They
  // write nothing to the disk: the manager tells log shipping, which keeps the flag.
  for (int i = 0; i < 10; ++i) {
    const auto pings = ws_.pings("program-log-channel-a");
    ws_.send_text("program-log-channel-a", "ok");
    ASSERT_TRUE(
        zorvane::test::eventually([&] { return ws_.pings("program-log-channel-a") > pings; }, 5s));
  }
  EXPECT_EQ(capture_.count(
                "Channel 'program-log-channel-a' failed to respond after 3 pings. Removing it."),
            0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log_positions"));
}

// Pongs that were late, not lost: the flag raised while they were out comes down once they
// come back, with no text from the cloud, and the channel stays.
TEST_F(Manager, LatePongsLowerTheFlagTheyRaised) {
  // A pause long enough that the answers are back before the next ping.
  timings_.reposition_pause = 2s;
  ChannelManager manager{provider_, timings_, events_.bind()};
  provider_->set(std::vector<ChannelGrant>{grant(ws_, "a")});
  ws_.set_silent("program-log-channel-a", true);
  ASSERT_TRUE(rt_.run(manager.initialize()));
  ASSERT_TRUE(capture_.wait_for("Instructed to re-position the logs for program_id a", 10s));
  EXPECT_TRUE(events_.held("a"));
  // Only pongs come back, no text frame: they alone must lower it.
  ws_.set_silent("program-log-channel-a", false);
  EXPECT_TRUE(zorvane::test::eventually([&] { return !events_.held("a"); }, 5s));
  EXPECT_EQ(ws_.connections("program-log-channel-a"), 1u);
  EXPECT_EQ(capture_.count(
                "Channel 'program-log-channel-a' failed to respond after 3 pings. Removing it."),
            0u);
  rt_.run(manager.stop());
}

TEST(ChannelTable, TextTable) {
  EXPECT_EQ(channel_table_text({{"program-log-channel-a", 0}, {"b", 12}}),
            "+-----------------------+-----------------+\n"
            "| Channel               | Pings in flight |\n"
            "+=======================+=================+\n"
            "| program-log-channel-a | 0               |\n"
            "+-----------------------+-----------------+\n"
            "| b                     | 12              |\n"
            "+-----------------------+-----------------+");
  // A name from the cloud cannot add a line (a forged record) to the table.
  const std::string table =
      channel_table_text({{"x\n2027-01-01T00:00:00Z [Zorvane Agent] ERROR: forged", 0}});
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4) << table;
  EXPECT_NE(table.find("\n| x\\n2027-01-01T00:00:00Z [Zorvane Agent] ERROR: forged | 0 "),
            std::string::npos)
      << table;
}

}  // namespace
}  // namespace zorvane::channels
