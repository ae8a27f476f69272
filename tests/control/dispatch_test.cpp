#include "control/dispatch.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "control/command_control.h"
#include "core/base64.h"
#include "core/logging.h"
#include "support/runtime.h"

namespace zorvane::control {
namespace {

using zorvane::test::run;

// Handlers that record what reached them.
struct Recorder {
  std::vector<std::string> calls;

  MessageHandlers handlers() {
    MessageHandlers h;
    h.deploy_advise = [this](std::string text, HandlerContext) -> awaitable<void> {
      calls.push_back("deploy " + text);
      co_return;
    };
    h.start_program = [this](StartProgramMessage m, HandlerContext) -> awaitable<void> {
      calls.push_back("start " + m.program_id);
      co_return;
    };
    h.stop_program = [this](StopOrRemoveProgramMessage m, HandlerContext) -> awaitable<void> {
      calls.push_back("stop " + m.program_id);
      co_return;
    };
    h.remove_program = [this](StopOrRemoveProgramMessage m, HandlerContext) -> awaitable<void> {
      calls.push_back("remove " + m.program_id);
      co_return;
    };
    h.program_overview = [this]() -> awaitable<void> {
      calls.push_back("overview");
      co_return;
    };
    h.latest_wireguard_config = [this] { calls.push_back("wireguard"); };
    return h;
  }
};

// One log record reduced to the parts that are compared; equality covers all three fields.
struct Line {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Lets GoogleTest print the lines when a comparison fails, with the level shown as its number.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << static_cast<int>(l.level) << " " << l.target << " " << l.message;
}

// Takes the records of every target, so a stray line from elsewhere fails the comparison too.
std::vector<Line> lines_of(const log::Capture& c) {
  std::vector<Line> out;
  for (auto& r : c.records()) out.push_back({r.level, r.target, r.message});
  return out;
}

const Line kMalformed{log::Level::Error, "quodrin::parts::cc", "A malformed message arrived."};
const Line kUnsupported{log::Level::Error, "quodrin::parts::cc",
                        "A message with an unsupported type arrived."};
Line program_control(const char* m) {
  return {log::Level::Error, "quodrin::parts::cc::program_control", m};
}

TEST(DispatchTest, TypeTableSilentCasesAndConversionLines) {
  struct Case {
    std::string text;
    std::vector<std::string> calls;
    std::vector<Line> lines;
  };
  // Three kinds of failure are told apart. Text that isn't JSON is malformed; valid JSON without a
  // string type is dropped in silence; a string type that isn't in the table, even an empty one or
  // one with other capitals, is unsupported. deploy:advise needs no data because its text is
  // passed on whole, whereas a programId of 5 or an array as data fails the conversion for the
  // program commands.
  const Case cases[] = {
      {R"({"type":"deploy:advise","data":{"programId":"p"}})",
       {R"(deploy {"type":"deploy:advise","data":{"programId":"p"}})"},
       {}},
      {R"({"type":"deploy:advise"})", {R"(deploy {"type":"deploy:advise"})"}, {}},
      {R"({"type":"request:start-program","data":{"programId":"p1","extra":[1]}})",
       {"start p1"},
       {}},
      {R"({"type":"request:stop-program","data":{"programId":"p2"}})", {"stop p2"}, {}},
      {R"({"type":"request:remove-program","data":{"programId":"p3"}})", {"remove p3"}, {}},
      {R"({"type":"request:program-overview","data":"whatever"})", {"overview"}, {}},
      {R"({"type":"wireguard:let-latest-config"})", {"wireguard"}, {}},
      {R"({"type":"request:start-program"})",
       {},
       {program_control(
           "Got an advisory to start a program but could not deserialize the request.")}},
      {R"({"type":"request:stop-program","data":{"programId":5}})",
       {},
       {program_control(
           "Got an advisory to stop a program but could not deserialize the request.")}},
      {R"({"type":"request:remove-program","data":[]})",
       {},
       {program_control(
           "Got an advisory to remove a docker program but could not deserialize the request.")}},
      {"not json {", {}, {kMalformed}},
      {R"("deploy:advise")", {}, {}},
      {R"({"data":{}})", {}, {}},
      {R"({"type":7})", {}, {}},
      {R"({"type":"Deploy:Advise"})", {}, {kUnsupported}},
      {R"({"type":"wireguard:get-latest-config"})", {}, {kUnsupported}},
      {R"({"type":""})", {}, {kUnsupported}},
  };
  for (const auto& c : cases) {
    // Recorder and capture are new for each case, so neither list carries over.
    Recorder recorder;
    log::Capture capture;
    run(parse_and_switch_message(c.text, recorder.handlers(), {}));
    EXPECT_EQ(recorder.calls, c.calls) << c.text;
    EXPECT_EQ(lines_of(capture), c.lines) << c.text;
  }
}

TEST(DispatchTest, AMissingHandlerIsReportedNeverPassedOffAsDone) {
  const char* types[] = {
      "deploy:advise",          "request:start-program",    "request:stop-program",
      "request:remove-program", "request:program-overview", "wireguard:let-latest-config"};
  for (const char* type : types) {
    log::Capture capture;
    // The message has a valid programId, so the conversion can't fail and the absent handler is
    // the only reason for a line.
    auto text =
        boost::json::serialize(boost::json::object{{"type", type}, {"data", {{"programId", "p"}}}});
    run(parse_and_switch_message(text, MessageHandlers{}, {}));
    EXPECT_EQ(
        lines_of(capture),
        (std::vector<Line>{{log::Level::Error, "quodrin::parts::cc",
                            fmt::format("Handler for {} is not available in this build.", type)}}))
        << type;
  }
}

// A consumer socket that records what the link sends.
class RecordingSocket : public net::WebSocket {
 public:
  std::vector<std::string> sent;
  // Holds no error by default; a test sets it to make the acknowledgement fail.
  error_code send_error;

  // The frame under test is passed in as an argument, so the reading methods merely complete the
  // interface.
  awaitable<std::optional<net::WsFrame>> next_frame(std::chrono::milliseconds) override {
    co_return std::nullopt;
  }
  awaitable<net::WsFrame> next_frame() override { co_return net::WsFrame{}; }
  awaitable<error_code> send_text(std::string text) override {
    // A failed send isn't recorded, so sent lists only texts that were reported as delivered.
    if (!send_error) sent.push_back(std::move(text));
    co_return send_error;
  }
  awaitable<error_code> send_binary(std::string) override { co_return error_code{}; }
  awaitable<error_code> send_ping(std::string) override { co_return error_code{}; }
  std::uint64_t take_pongs() override { return 0; }
  void close() override {}
};

// Encoding the payload lets a case carry text that isn't JSON while the envelope around it stays
// valid.
std::string envelope(const std::string& id, const std::string& payload_text) {
  return boost::json::serialize(boost::json::object{
      {"messageId", id}, {"payload", base64::encode(payload_text)}, {"properties", {}}});
}

TEST(MessageProcTest, EveryFrameWithAReadableIdIsAcknowledgedAfterHandling) {
  const Line kAcked{log::Level::Info, "quodrin::parts::cc::cc_handler", "Sent ACK for message"};
  auto info = [](std::string m) {
    return Line{log::Level::Info, "quodrin::parts::cc::cc_handler", std::move(m)};
  };
  struct Case {
    std::string name;
    std::string frame;
    std::vector<std::string> calls;
    std::vector<Line> lines;
    // Without a value, the case expects that nothing is sent.
    std::optional<std::string> acked_id;
  };
  // The acknowledgement depends on a readable messageId and not on how the handling went: a bad
  // type, a payload that won't decode and even a numeric payload are all acknowledged. "e30" has
  // three characters where base64 with padding needs a multiple of four. Only "garbage" gives no
  // id, so there is nothing to name in a reply.
  const Case cases[] = {
      {"overview",
       envelope("CA+/=", R"({"type":"request:program-overview"})"),
       {"overview"},
       {kAcked},
       "CA+/="},
      {"remove-program",
       envelope("m2", R"({"type":"request:remove-program","data":{"programId":"p"}})"),
       {"remove p"},
       {kAcked},
       "m2"},
      {"unsupported type", envelope("m3", R"({"type":"nope"})"), {}, {kUnsupported, kAcked}, "m3"},
      {"not JSON", envelope("m4", "hello there"), {}, {kMalformed, kAcked}, "m4"},
      {"no type", envelope("m5", R"({"data":1})"), {}, {kAcked}, "m5"},
      {"string payload", envelope("m6", R"("deploy:advise")"), {}, {kAcked}, "m6"},
      {"no padding",
       R"({"messageId":"m7","payload":"e30"})",
       {},
       {info("Error: Message envelope base64 decode error: Invalid input length 3: padding is "
             "required"),
        kAcked},
       "m7"},
      {"not UTF-8",
       R"({"messageId":"m8","payload":"/w=="})",
       {},
       {info("Error: Could not convert decoded bytes to utf8: invalid utf-8 sequence of 1 bytes "
             "from index 0"),
        kAcked},
       "m8"},
      {"not an envelope, id readable",
       R"({"messageId":"m9","payload":17})",
       {},
       {info("Unable to decode JSON"), kAcked},
       "m9"},
      {"not an envelope at all", "garbage", {}, {info("Unable to decode JSON")}, std::nullopt},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    RecordingSocket socket;
    log::Capture capture;
    auto handlers = recorder.handlers();
    run(pre_prepare_message_proc(socket, c.frame, handlers, {}));
    EXPECT_EQ(recorder.calls, c.calls) << c.name;
    // The order counts: the line about the handling comes before the ACK line, which shows that
    // the frame is acknowledged afterwards.
    EXPECT_EQ(lines_of(capture), c.lines) << c.name;
    if (c.acked_id) {
      // The id must come back unchanged, including characters such as the plus, slash and equals
      // sign of the first case.
      EXPECT_EQ(socket.sent,
                std::vector<std::string>{R"({"ack":true,"messageId":")" + *c.acked_id + R"("})"})
          << c.name;
    } else {
      EXPECT_TRUE(socket.sent.empty()) << c.name;
    }
  }
}

TEST(MessageProcTest, AThrowingHandlerIsLoggedAndTheFrameStillAcknowledged) {
  RecordingSocket socket;
  MessageHandlers handlers;
  handlers.program_overview = []() -> awaitable<void> {
    throw std::runtime_error("engine gone");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown when the
    // result is awaited and not by the call itself.
    co_return;
  };
  log::Capture capture;
  run(pre_prepare_message_proc(socket, envelope("m1", R"({"type":"request:program-overview"})"),
                               handlers, {}));
  EXPECT_TRUE(capture.contains("Handling a message failed: engine gone"));
  EXPECT_EQ(socket.sent, std::vector<std::string>{R"({"ack":true,"messageId":"m1"})"});
}

TEST(MessageProcTest, AFailedAckIsLoggedAtError) {
  RecordingSocket socket;
  socket.send_error = asio::error::broken_pipe;
  log::Capture capture;
  // The unknown type makes the handling log its own line first. The failure line then takes the
  // place of the usual ACK line, so the two never appear together.
  run(pre_prepare_message_proc(socket, envelope("m", R"({"type":"x"})"), MessageHandlers{}, {}));
  EXPECT_EQ(lines_of(capture),
            (std::vector<Line>{
                kUnsupported,
                {log::Level::Error, "quodrin::parts::cc::cc_handler",
                 "Failed to send ACK: " + error_code(asio::error::broken_pipe).message()}}));
}

}  // namespace
}  // namespace zorvane::control
