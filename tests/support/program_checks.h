#pragma once

// What the whole-agent tests check of a program's log and of the agent's state: a container
// that prints numbered lines, the lines its channel received, the agent's mode.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/engine_request.h"
#include "support/eventually.h"
#include "support/fake_channels.h"
#include "support/fake_cloud.h"
#include "support/raw_http.h"

namespace zorvane::test {

namespace http = boost::beast::http;
namespace json = boost::json;

// The cloud grants `program` a channel of its own on `channels` and lists it as the device's
// one program.
inline void serve_one_program(FakeCloud& cloud, FakeChannels& channels, const std::string& program,
                              const std::string& name = "P") {
  const std::string channel = "program-log-channel-" + program;
  cloud.set_reply("GET", FakeCloud::kChannels,
                  TestReply::json(grants_body({{channels.url(channel), channel, program}})));
  cloud.set_reply(
      "GET", FakeCloud::kPrograms,
      TestReply::json(fmt::format(
          R"({{"programs":[{{"id":"{}","name":"{}","hardRealtime":false}}]}})", program, name)));
}

// The agent's configuration file, with a free port for its web interface (returned).
inline std::uint16_t write_agent_config(TempDir& dir) {
  const std::uint16_t port = free_tcp_port();
  dir.write("config/default.yml",
            fmt::format("agent_id: agent-1\nagent_secret: system-secret-value\n"
                        "http_port: {}\n",
                        port));
  return port;
}

inline bool engine_answers() {
  auto ping = engine_request(http::verb::get, "/_ping");
  return ping && ping->status == 200;
}

// A busybox container that prints "line R.N" every `period_us`, R counting its runs (kept
// in its own file system, so a restart by the engine starts R+1); removed with the object.
// With `restart_always` the engine starts it again whenever it ends, its own restart
// included, as it does for deployed programs.
class LoggingContainer {
 public:
  LoggingContainer(std::string name, int period_us, bool restart_always = false)
      : name_(std::move(name)) {
    engine_request(http::verb::delete_, "/containers/" + name_ + "?force=true");
    json::object body;
    body["Image"] = "zorvane-test/busybox:latest";
    body["Cmd"] = json::array{
        "sh", "-c",
        fmt::format("r=$(( $(cat /tmp/run 2>/dev/null || echo 0) + 1 )); echo $r > /tmp/run; "
                    "trap 'exit 0' TERM; i=0; "
                    "while true; do i=$((i+1)); echo \"line $r.$i\"; usleep {}; done",
                    period_us)};
    body["StopTimeout"] = 2;
    json::object host{{"NetworkMode", "none"}};
    if (restart_always) host["RestartPolicy"] = json::object{{"Name", "always"}};
    body["HostConfig"] = std::move(host);
    auto created =
        engine_request(http::verb::post, "/containers/create?name=" + name_, json::serialize(body));
    auto started = engine_request(http::verb::post, "/containers/" + name_ + "/start");
    ok_ = created && created->status == 201 && started && started->status == 204;
  }
  ~LoggingContainer() {
    engine_request(http::verb::delete_, "/containers/" + name_ + "?force=true");
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Every "R.N" of the lines "line R.N" that a container printed, in order, as the engine keeps
// its log (all its runs); empty when the engine does not answer.
inline std::vector<std::string> printed_lines(const std::string& container) {
  auto r =
      engine_request(http::verb::get, "/containers/" + container + "/logs?stdout=true&stderr=true");
  if (!r || r->status != 200) return {};
  // Without a terminal the log is multiplexed: an 8-byte header (stream, 0, 0, 0, size as a
  // 32-bit big-endian number) before each piece.
  std::string text;
  const std::string& b = r->body;
  for (std::size_t pos = 0; pos + 8 <= b.size();) {
    std::size_t size = 0;
    for (int i = 4; i < 8; ++i) size = size << 8 | static_cast<unsigned char>(b[pos + i]);
    text.append(b, pos + 8, size);
    pos += 8 + size;
  }
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("line ")) out.push_back(line.substr(5));
  }
  return out;
}

// The lines "line R.N" a program's channel received, each with every copy's arrival and the
// instant the program printed it; read from the fake as frames come in.
class ChannelLines {
 public:
  struct Copy {
    std::chrono::system_clock::time_point arrived;
    std::int64_t printed_ns = 0;
    // The newest printing instant among the lines received before this copy.
    std::int64_t newest_before_ns = 0;
  };

  ChannelLines(const FakeChannels& channels, std::string channel)
      : channels_(channels), channel_(std::move(channel)) {}

  // Takes the frames that arrived since the last call.
  void refresh() {
    auto frames = channels_.frames(channel_);
    for (; seen_ < frames.size(); ++seen_) {
      auto payload = FakeChannels::decode(frames[seen_].text);
      if (!payload || !payload->body.starts_with("line ")) continue;
      // The body keeps the line's end as printed.
      std::string line = payload->body.substr(5);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      const std::int64_t printed_ns = payload->created_at.value_or(0);
      lines_[line].push_back({frames[seen_].arrived, printed_ns, newest_ns_});
      newest_ns_ = std::max(newest_ns_, printed_ns);
    }
  }

  // Distinct lines received whose "R.N" starts with `prefix`.
  std::size_t count(const std::string& prefix = "") const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const auto& l) { return l.first.starts_with(prefix); }));
  }

  // The lines of `printed` never received: how many, and the first few.
  std::string missing(const std::vector<std::string>& printed) const {
    std::size_t n = 0;
    std::string first;
    for (const auto& line : printed) {
      if (lines_.contains(line)) continue;
      if (++n <= 5) first += " " + line;
    }
    return n == 0
               ? ""
               : fmt::format("{} of {} printed lines missing, first:{}", n, printed.size(), first);
  }

  // Copies after a line's first that reach back further than `window` before the newest
  // line received ahead of them. A reopened log starts at the stored position, which lies
  // `window` before the newest line the agent took (and so before the newest received, or
  // later): a replay may be late when the follower was held up, but never reaches further
  // back than that.
  std::string late_copies(std::chrono::seconds window) const {
    const std::int64_t window_ns = std::chrono::nanoseconds(window).count();
    std::size_t n = 0;
    std::string first;
    for (const auto& [line, copies] : lines_) {
      for (std::size_t i = 1; i < copies.size(); ++i) {
        const std::int64_t reach_ns = copies[i].newest_before_ns - copies[i].printed_ns;
        if (reach_ns <= window_ns) continue;
        if (++n <= 5) first += fmt::format(" {} ({} s back)", line, reach_ns / 1'000'000'000);
      }
    }
    return n == 0 ? "" : fmt::format("{} copies outside the replay window, first:{}", n, first);
  }

  std::size_t duplicates() const {
    std::size_t n = 0;
    for (const auto& [line, copies] : lines_) n += copies.size() - 1;
    return n;
  }

 private:
  const FakeChannels& channels_;
  std::string channel_;
  std::size_t seen_ = 0;
  std::int64_t newest_ns_ = 0;
  std::map<std::string, std::vector<Copy>> lines_;
};

// How far the stored position lies behind the newest line taken: a line may come twice only
// if it was printed within this of the newest line received before the copy.
constexpr auto kReplayWindow = std::chrono::seconds(60);

// Every line the program printed (read from the engine's own log) reaches the channel
// within `within`, and none comes twice outside the replay window. Returns what was printed.
inline std::vector<std::string> expect_printed_lines_arrive(ChannelLines& received,
                                                            const std::string& program,
                                                            std::chrono::seconds within) {
  const auto printed = printed_lines(program);
  EXPECT_FALSE(printed.empty());
  EXPECT_TRUE(eventually(
      [&] {
        received.refresh();
        return received.missing(printed).empty();
      },
      within, std::chrono::milliseconds(500)))
      << received.missing(printed);
  EXPECT_EQ(received.late_copies(kReplayWindow), "");
  return printed;
}

// The agent's mode as its local status route tells it; "" when it does not answer.
inline std::string agent_mode(std::uint16_t http_port) {
  auto r = http_exchange(http_port, "GET", "/status", {}, std::chrono::seconds(5));
  if (!r || r->status != 200) return "";
  boost::system::error_code ec;
  auto v = json::parse(r->body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("mode")) return "";
  const auto& mode = v.as_object().at("mode");
  return mode.is_string() ? std::string(mode.as_string()) : "";
}

inline std::optional<bool> container_running(const std::string& name) {
  auto r = engine_request(http::verb::get, "/containers/" + name + "/json");
  if (!r || r->status != 200) return std::nullopt;
  return json::parse(r->body).at("State").at("Running").as_bool();
}

inline std::string program_command(const char* type, const std::string& program) {
  return fmt::format(R"({{"type":"{}","data":{{"programId":"{}"}}}})", type, program);
}

}  // namespace zorvane::test
