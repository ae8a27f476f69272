#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/error_code.h"
#include "core/log_hold.h"
#include "core/logging.h"
#include "core/settings.h"

namespace zorvane {
namespace {

TEST(ErrorCodeTest, DisplaysMessageAloneAndKeepsCodes) {
  EXPECT_EQ(fmt::format("{}", ErrorCode::ConfigFileInvalid),
            "The configuration YAML file is malformed or missing.");
  EXPECT_EQ(code(ErrorCode::InvalidCredentials), "ZVN-E10000");
  EXPECT_EQ(code(ErrorCode::UnknownAuthError), "ZVN-E10002");  // 10001 does not exist
  EXPECT_EQ(code(ErrorCode::InvalidJsonResponse), "ZVN-E10016");
  EXPECT_TRUE(message(ErrorCode::RelayChangesNotifyFailed).ends_with("configurations"));
  EXPECT_EQ(code_and_message(ErrorCode::LocalStateNotifyFailed),
            "ZVN-E10011 - Cannot notify the server of the local system state.");
}

TEST(LoggingTest, FilterLevelIsExactAndCaseSensitive) {
  struct Case {
    const char* value;
    log::Level expected;
  };
  const Case cases[] = {
      {"error", log::Level::Error}, {"warn", log::Level::Warn},   {"info", log::Level::Info},
      {"debug", log::Level::Debug}, {"trace", log::Level::Trace}, {"WARN", log::Level::Info},
      {"Debug", log::Level::Info},  {"off", log::Level::Info},    {"", log::Level::Info},
      {nullptr, log::Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::parse_filter_level(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(LoggingTest, LineFormatIsUtcWholeSecondsAndCapitalLevel) {
  using namespace std::chrono;
  sys_time<milliseconds> t = sys_days{2024y / May / 1} + 12h + 34min + 56s + 789ms;
  EXPECT_EQ(log::format_line(t, log::Level::Info, "message"),
            "2024-05-01T12:34:56Z [Zorvane Agent] INFO: message\n");
  EXPECT_EQ(log::format_line(t, log::Level::Warn, "x"),
            "2024-05-01T12:34:56Z [Zorvane Agent] WARN: x\n");
}

TEST(LoggingTest, LineTimeFollowsEachRecordsSecondInAnyOrder) {
  // In this order on one thread: the text of one second must never be reused for another.
  using namespace std::chrono;
  const sys_seconds base = sys_days{2024y / December / 31} + 23h + 59min + 59s;
  struct Case {
    system_clock::time_point when;
    std::string stamp;
  };
  const Case cases[] = {
      {base, "2024-12-31T23:59:59Z"},
      {base + 999ms, "2024-12-31T23:59:59Z"},
      {base + 1s, "2025-01-01T00:00:00Z"},
      {base + 1s + 1ms, "2025-01-01T00:00:00Z"},
      {base - 1ms, "2024-12-31T23:59:58Z"},
      {base, "2024-12-31T23:59:59Z"},
      {base + hours(24 * 60), "2025-03-01T23:59:59Z"},
      {sys_seconds{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format_line(c.when, log::Level::Error, "m"),
              c.stamp + " [Zorvane Agent] ERROR: m\n");
  }
}

TEST(LoggingTest, SilencedFamiliesNeverPass) {
  EXPECT_FALSE(log::enabled(log::Level::Error, "zorvane::net"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "zorvane::net::http"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "zorvane::docker::client"));
  EXPECT_TRUE(log::enabled(log::Level::Error, "zorvane::network"));
  EXPECT_TRUE(log::enabled(log::Level::Error, "quodrin::parts::errors"));
  EXPECT_FALSE(log::enabled(log::Level::Trace, "quodrin"));  // default Info
}

TEST(LoggingTest, CaptureSeesRecordsWithTargets) {
  log::Capture capture;
  log::debug("quodrin::parts::api", "hidden from stderr {}", 1);
  log::info("quodrin", "Agent version {}", "1.0.20");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[1].target, "quodrin");
  EXPECT_TRUE(capture.contains("Agent version 1.0.20"));
}

// Text from outside (a program id, a cloud's error body, a program's own line end) must not
// forge records or break one: control bytes in arguments are escaped, so only the format
// string's own line breaks survive, even where it starts with one. A block (the channel
// table) keeps its own line breaks.
TEST(LoggingTest, ControlBytesFromArgumentsCannotBreakARecord) {
  log::init();
  log::Capture capture;
  const std::string hostile =
      "id\n2024-01-01T00:00:00Z [Zorvane Agent] ERROR: forged\r\t\x1b[2J\x7f\x01";
  const std::string escaped =
      "id\\n2024-01-01T00:00:00Z [Zorvane Agent] ERROR: forged\\r\\t\\x1b[2J\\x7f\\x01";
  testing::internal::CaptureStderr();
  log::info("quodrin", "Program {} started", hostile);
  log::info("quodrin", "\n{}", hostile);
  log::info("quodrin", "\n{}", log::Block{"+---+\n| a\x1b |\n+---+"});
  log::write_record(log::Level::Info, "quodrin", "whole\ntext");
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_TRUE(lines[0].ends_with(" INFO: Program " + escaped + " started")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO: ")) << lines[1];
  EXPECT_EQ(lines[2], escaped);
  EXPECT_TRUE(lines[3].ends_with(" INFO: ")) << lines[3];
  EXPECT_EQ((std::vector<std::string>(lines.begin() + 4, lines.begin() + 7)),
            (std::vector<std::string>{"+---+", "| a\\x1b |", "+---+"}));
  EXPECT_TRUE(lines[7].ends_with(" INFO: whole\\ntext")) << lines[7];
  // What tests capture is what was written.
  EXPECT_TRUE(capture.contains("\n" + escaped));
  EXPECT_TRUE(capture.contains("whole\\ntext"));
  // Printable text, backslashes and UTF-8 stay as they are.
  testing::internal::CaptureStderr();
  log::info("quodrin", "{}", "C:\\x caf\xc3\xa9");
  EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with(" INFO: C:\\x caf\xc3\xa9\n"));
}

// The event loop's records wait for the flush it scheduled, one per pass, and whatever is
// written first from elsewhere writes them ahead of itself, so lines keep their order.
TEST(LoggingTest, HeldRecordsLeaveInOrderWhenFlushedOvertakenOrReleased) {
  log::init();
  int scheduled = 0;
  testing::internal::CaptureStderr();
  {
    log::HoldOnLoopThread hold([&] { ++scheduled; });
    log::error("quodrin", "one");
    log::error("quodrin", "two");
    EXPECT_EQ(scheduled, 1);
    std::thread([] { log::error("quodrin", "three"); }).join();
    log::error("quodrin", "four");
    EXPECT_EQ(scheduled, 2);  // the pass after the write needs a flush of its own
    log::flush();
    log::error("quodrin", "five");  // written when the hold ends
  }
  log::error("quodrin", "six");  // no hold: at once
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t at = 0; (at = out.find("ERROR: ", at)) != std::string::npos; at += 7)
    lines.push_back(out.substr(at + 7, out.find('\n', at) - at - 7));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
}

// A signal that ends the agent (systemd's SIGTERM, an abort, a fault) must not take held lines
// with it. (The sanitizers keep SEGV, BUS and FPE for themselves, so ILL stands for the faults.)
TEST(LoggingDeathTest, HeldRecordsAreWrittenBeforeAnEndingSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGTERM, SIGABRT, SIGILL}) {
    EXPECT_EXIT(
        {
          log::HoldOnLoopThread hold([] {});
          log::error("quodrin", "held before the signal");
          std::raise(signal);
        },
        testing::KilledBySignal(signal), "held before the signal")
        << signal;
  }
}

TEST(Base64Test, RoundTripsAndRejectsMissingPadding) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00\x01"}) {
    auto decoded = base64::decode(base64::encode(s));
    ASSERT_TRUE(decoded.has_value()) << s;
    EXPECT_EQ(*decoded, s);
  }
  EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  // Only the canonical text of some bytes decodes: padding required, and the bits that the
  // padding cuts off must be zero ("QR==" would be a second spelling of "QQ==").
  for (std::string bad :
       {"Zm8", "Zm9v!mFy", "Zm=8", "Z===", "Zg==Zg==", "Zm-_", "QR==", "Zh==", "Zm9=", "Zm/="}) {
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  }
  for (auto [text, bytes] : {std::pair{"QQ==", "A"}, std::pair{"Zm8=", "fo"}}) {
    auto decoded = base64::decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, LongInputsRoundTripAndFaultsNameTheirPosition) {
  // Every byte value at every position in a group, over many groups, with each ending.
  std::string bytes;
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xff);
  for (std::size_t size : {bytes.size() - 2, bytes.size() - 1, bytes.size()}) {
    auto part = bytes.substr(0, size);
    auto decoded = base64::decode(base64::encode(part));
    ASSERT_TRUE(decoded.has_value()) << size;
    EXPECT_EQ(*decoded, part) << size;
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"QUJD!UJDQUJD", "Invalid symbol 33, offset 4"},
      {"QUJDQU-DQUJD", "Invalid symbol 45, offset 6"},
      {"QUJDQUJ=QUJD", "Invalid symbol 61, offset 7"},
      {"QUJDQUJDQ\nJD", "Invalid symbol 10, offset 9"},
      {"QUJDQUJDQU=D", "Invalid padding at offset 10"},
      {"QUJDQUJDQ===", "Invalid symbol 61, offset 9"},
      {"QUJDZm9=", "Invalid trailing bits at offset 4"},
      {"QUJDQR==", "Invalid trailing bits at offset 4"},
      {"QUJDQUJ", "Invalid input length 7: padding is required"},
  };
  for (const auto& c : cases) {
    auto decoded = base64::decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

// Pieces of any size give what the whole text gives: the bytes, or the same first fault.
TEST(Base64Test, DecodingPieceByPieceEqualsDecodingTheWhole) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 37);
  const std::string texts[] = {"",
                               base64::encode(bytes),
                               base64::encode(bytes.substr(1)),
                               base64::encode(bytes.substr(2)),
                               "QUJD!UJDQUJD",
                               "QUJDQUJ=QUJD",
                               "QUJDQUJDQU=D",
                               "QUJDQUJDQ===",
                               "QUJDQR==",
                               "Zg==Zg==",
                               "QU!DQUJ",
                               "QUJDQUJ"};
  for (const auto& text : texts) {
    const auto whole = base64::decode(text);
    for (std::size_t step : {1, 2, 3, 4, 5, 7, 64}) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(step));
      base64::Decoder decoder;
      std::string out;
      for (std::size_t at = 0; at < text.size(); at += step)
        decoder.feed(std::string_view(text).substr(at, step), out);
      const bool ok = decoder.finish(out);
      ASSERT_EQ(ok, whole.has_value());
      if (ok) {
        EXPECT_EQ(out, *whole);
      } else {
        EXPECT_EQ(decoder.error(), whole.error());
      }
    }
  }
}

TEST(SettingsTest, EnvironmentIsReadIntoOneValueWithoutTrailingSlashes) {
  ::unsetenv("ZORVANE_API_URL");
  EXPECT_EQ(Settings::from_environment().api_base_url, kDefaultApiBaseUrl);
  EXPECT_FALSE(Settings::from_environment().queue_consumer_base_url.ends_with("/"));
  ::setenv("ZORVANE_API_URL", "https://127.0.0.1:8443/", 1);
  const Settings read = Settings::from_environment();
  EXPECT_EQ(read.api_base_url, "https://127.0.0.1:8443");
  ::unsetenv("ZORVANE_API_URL");
  // What a test hands to a context is normalized the same way.
  Settings mine;
  mine.programs_dir = "/srv/programs//";
  EXPECT_EQ(mine.normalized().programs_dir, "/srv/programs");
  EXPECT_EQ(mine.normalized().api_base_url, kDefaultApiBaseUrl);
}

// The engine's variables are read with the others, as the engine's own clients read them.
TEST(SettingsTest, EngineVariablesAreReadWithTheOthers) {
  ::setenv("DOCKER_HOST", "unix:///run/e.sock/", 1);
  ::setenv("DOCKER_API_VERSION", "1.41", 1);
  const Settings read = Settings::from_environment();
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("DOCKER_API_VERSION");
  EXPECT_EQ(read.docker_host, "unix:///run/e.sock/");
  EXPECT_EQ(read.docker_api_version, "1.41");
}

}  // namespace
}  // namespace zorvane
