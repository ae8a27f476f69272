/*
 * Parses the command line, then either runs the dev cloud in this process or drives a running one
 * through its control API. dev_cloud_main picks the subcommand; each one except serve gets a
 * Control, which takes the address and token from control.json in the state folder. Commands that
 * wait for the agent post a request and then poll the control API until the effect shows or the
 * time is up. Replies are read through member, text_of and count_of, which turn missing values
 * into printable defaults. A failed call throws Failure, which dev_cloud_main prints before it
 * returns 1.
 */
#include "dev-cloud/operator.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "core/asio.h"
#include "core/json_read.h"
#include "dev-cloud/dev_cloud.h"
#include "net/http_client.h"

namespace zorvane::devcloud {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// Thrown to end a subcommand with a message for the operator. It does not derive from
// std::exception, so a handler for that type would not catch it; dev_cloud_main catches it by its
// own type.
struct Failure {
  std::string text;
};

// The running dev cloud's control API, found through control.json in its state folder.
class Control {
 public:
  // A missing file needs no check of its own: the stream yields an empty text, which does not
  // parse as a JSON object, so it ends in the same message as a damaged file.
  explicit Control(const fs::path& state_dir) {
    const fs::path file = state_dir / "control.json";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto v = parse_json(text);
    if (!v || !v->is_object()) {
      throw Failure{
          fmt::format("no dev cloud runs with the state folder {} (no {}); start one "
                      "with `zorvane-dev-cloud serve --state {}`",
                      state_dir.string(), file.string(), state_dir.string())};
    }
    url_ = string_member(v->get_object(), "url").value_or("");
    token_ = string_member(v->get_object(), "token").value_or("");
  }

  json::value get(const std::string& target) const { return call(http::verb::get, target, ""); }
  json::value post(const std::string& target, const json::value& body) const {
    return call(http::verb::post, target, json::serialize(body));
  }

 private:
  // Runs one request to its end on the calling thread. Anything but status 200 becomes a Failure,
  // so callers only ever see a parsed reply. The target must start with a slash, as it is appended
  // to url_ unchanged, and values in its query must already have gone through encoded().
  json::value call(http::verb method, const std::string& target, std::string body) const {
    net::HttpRequest request;
    request.method = method;
    request.url = url_ + target;
    request.headers = {{"Content-Type", "application/json"},
                       {DevCloud::kControlTokenHeader, token_}};
    request.body = std::move(body);
    request.timeout = 30s;
    asio::io_context ioc;
    auto done = asio::co_spawn(ioc, net::http_request(std::move(request)), asio::use_future);
    // run() returns once the coroutine has finished, so the future is ready below and get() does
    // not block. Without run() nothing would drive the request and get() would wait forever.
    ioc.run();
    auto result = done.get();
    if (!result) {
      throw Failure{
          fmt::format("the dev cloud at {} does not answer: {}", url_, result.error().message)};
    }
    auto v = parse_json(result->body);
    // The body is parsed before this check because an error reply may carry its reason as JSON:
    // {"error":"no such build"} is reported as "no such build", and a body without that member is
    // reported as it stands.
    if (result->status != 200) {
      std::string why = result->body;
      if (v && v->is_object()) why = string_member(v->get_object(), "error").value_or(why);
      throw Failure{why};
    }
    if (!v) throw Failure{"the dev cloud answered with something that is not JSON"};
    return *v;
  }

  std::string url_;
  std::string token_;
};

// Escapes everything but unreserved characters so that an id stays a single query value: "a b&c"
// becomes "a%20b%26c", where a bare & would start another parameter.
std::string encoded(const std::string& text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Strings come out without their JSON quotes, null as "-", anything else as JSON, so 42 gives
// "42". Since member() returns null for an absent key, a missing field also prints as "-", not as
// an empty text.
std::string text_of(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "-";
  return json::serialize(v);
}

// Never throws for an absent key or a value that is not an object; both give a shared null, so
// calls can be nested without checks between them. The result refers into v, so a caller that
// passes a temporary must copy it within the same expression, as wireguard() does.
const json::value& member(const json::value& v, std::string_view key) {
  static const json::value null_value;
  if (!v.is_object()) return null_value;
  const auto* m = v.get_object().if_contains(key);
  return m != nullptr ? *m : null_value;
}

// Polls `step` until it returns true or the time is up.
bool poll(std::chrono::seconds limit, const std::function<bool()>& step,
          std::chrono::milliseconds period = 200ms) {
  // The step runs before the deadline is checked, so it runs at least once even with a limit of 0,
  // and variables it fills are set when poll returns. A slow step can overrun the limit, as it is
  // not cut short. The steady clock keeps the wait independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (step()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
}

// Reads the value as seconds since the Unix epoch: 0 prints as "1970-01-01 00:00:00 UTC". A value
// that to_int64 cannot read prints as "-".
std::string created_text(const json::value& v) {
  auto seconds = to_int64(v);
  if (!seconds) return "-";
  return fmt::format("{:%F %T} UTC", std::chrono::sys_seconds(std::chrono::seconds(*seconds)));
}

// Accepts null as well, which is what member() gives when there is no report yet, and prints the
// same line as for an empty list. The widths are minimums: a longer id pushes its row to the right
// and is not cut.
void print_overview(const json::value& report) {
  const json::value& programs = member(report, "programs");
  if (!programs.is_array() || programs.get_array().empty()) {
    fmt::print("(no programs)\n");
    return;
  }
  fmt::print("{:<20} {:<24} {:<14} {}\n", "ID", "NAME", "STATE", "CREATED");
  for (const auto& p : programs.get_array()) {
    fmt::print("{:<20} {:<24} {:<14} {}\n", text_of(member(p, "id")), text_of(member(p, "name")),
               text_of(member(p, "state")), created_text(member(p, "createdAt")));
  }
}

// A missing counter reads as 0, so a comparison with a later count works before the first event.
std::uint64_t count_of(const json::value& v) {
  return to_int64(v).value_or(0);
}

// --- subcommands -------------------------------------------------------------------------

int serve(const fs::path& state_dir, const std::string& forward_url) {
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared before the cloud because the say callback holds a reference to it: locals are
  // destroyed in reverse order, so the mutex outlives the cloud and any line it prints while
  // shutting down.
  std::mutex out;
  DevCloudOptions options{
      state_dir, forward_url, [&out](const std::string& line) {
        std::lock_guard l(out);
        // Rounded down to whole seconds so that the stamp carries no fraction.
        fmt::print("{:%FT%TZ} dev-cloud: {}\n",
                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                   line);
        std::fflush(stdout);
      }};
  DevCloud cloud(std::move(options));
  {
    // The cloud already exists and may call say from another thread; holding the lock keeps such a
    // line out of the middle of this text.
    std::lock_guard l(out);
    fmt::print("zorvane-dev-cloud: state folder {}\n", fs::absolute(state_dir).string());
    fmt::print("Point an agent at this cloud with (also in {}):\n{}",
               (state_dir / "agent.env").string(), cloud.agent_env());
    fmt::print("Control API: {} (the operator commands find it through {})\n", cloud.control_url(),
               (state_dir / "control.json").string());
    fmt::print("Tunnel requests go to {} unless `tunnel --to` says otherwise.\n", forward_url);
    fmt::print("Ready. Ctrl-C stops the dev cloud.\n");
    std::fflush(stdout);
  }
  int signal = 0;
  // Holds this thread here while the cloud works. Returning from serve then destroys the cloud,
  // which is how it is shut down.
  sigwait(&signals, &signal);
  fmt::print("zorvane-dev-cloud: stopping ({})\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  return 0;
}

// Reads the manifest, makes its bundle path absolute, posts it and, when following, prints the
// build log until the build ends. Returns 0 for a completed build, or right after sending when not
// following, and 1 for a failed build or a timeout.
int deploy(const Control& control, const fs::path& manifest_path, bool follow, int timeout_s) {
  std::ifstream in(manifest_path);
  if (!in) throw Failure{"cannot read " + manifest_path.string()};
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto manifest = parse_json(text);
  if (!manifest || !manifest->is_object()) {
    throw Failure{manifest_path.string() + " is not a JSON object"};
  }
  // A relative bundle folder is relative to the manifest, wherever the command runs.
  if (auto* program = manifest->get_object().if_contains("program");
      program != nullptr && program->is_object()) {
    if (auto folder = string_member(program->get_object(), "bundle")) {
      fs::path p(*folder);
      if (p.is_relative()) p = fs::absolute(manifest_path).parent_path() / p;
      // Resolves ".." and links without requiring the folder to exist. With the manifest at
      // /work/app/m.json and no links, "../dist" becomes /work/dist.
      program->get_object()["bundle"] = fs::weakly_canonical(p).string();
    }
  }
  json::value answer = control.post("/deploy", *manifest);
  const std::string build_id = text_of(member(answer, "buildId"));
  // The summary is printed from the manifest in the answer, not from the file, so it shows what
  // the cloud made of it.
  const json::value& sent = member(answer, "manifest");
  const json::value& program = member(sent, "program");
  std::string host = text_of(member(member(sent, "registry"), "host"));
  // Joins host and image with exactly one slash: "reg:5000" and "reg:5000/" both give
  // "reg:5000/app" for the image "app". An empty host adds none.
  fmt::print("Deploying {} as {}: image {}{}{}, bundle {} bytes at {}\n",
             text_of(member(program, "id")), build_id, host,
             host.empty() || host.back() == '/' ? "" : "/", text_of(member(program, "imageName")),
             count_of(member(answer, "bundleBytes")), text_of(member(answer, "bundleUrl")));
  if (!follow) return 0;
  fmt::print("Build log of {}:\n", build_id);
  std::fflush(stdout);
  // Position in the build log. Each answer returns a new "next" that goes into the following
  // request as "from", so lines already printed are not fetched again.
  std::size_t next = 0;
  std::string status = "running";
  bool finished = poll(std::chrono::seconds(timeout_s), [&] {
    json::value build =
        control.get("/builds?id=" + encoded(build_id) + "&from=" + std::to_string(next));
    for (const auto& line : member(build, "lines").get_array()) {
      fmt::print("  {} {:<5} {}\n", text_of(member(line, "at")), text_of(member(line, "type")),
                 text_of(member(line, "message")));
    }
    std::fflush(stdout);
    next = count_of(member(build, "next"));
    status = text_of(member(build, "status"));
    // Checked after the lines are printed, so those that arrive together with the final status are
    // still shown. Any status other than "running" ends the wait.
    return status != "running";
  });
  if (!finished) {
    fmt::print("No end of build {} within {} s (is the agent online?).\n", build_id, timeout_s);
    return 1;
  }
  fmt::print("Build {} {}.\n", build_id, status);
  return status == "completed" ? 0 : 1;
}

std::string send_command(const Control& control, const std::string& type,
                         const std::string& program_id) {
  json::object body;
  body["type"] = type;
  // Left out for commands that concern no single program; overview() and wireguard() pass an empty
  // id. The returned message id is what command_status() asks about.
  if (!program_id.empty()) body["programId"] = program_id;
  json::value answer = control.post("/command", body);
  return text_of(member(answer, "messageId"));
}

json::value command_status(const Control& control, const std::string& message_id) {
  return control.get("/command?id=" + encoded(message_id));
}

// Builds the message type from the verb, so "stop" gives "request:stop-program", and takes the
// agent's acknowledgement as success. The verb must be "start" or "stop": the closing text treats
// anything but "stop" as a start.
int start_or_stop(const Control& control, const std::string& verb, const std::string& id,
                  int timeout_s) {
  const std::string type = "request:" + verb + "-program";
  std::string message_id = send_command(control, type, id);
  fmt::print("Sent {} for {} (message {}).\n", type, id, message_id);
  std::fflush(stdout);
  bool acked = poll(std::chrono::seconds(timeout_s),
                    [&] { return member(command_status(control, message_id), "acked").as_bool(); });
  if (!acked) {
    fmt::print("The agent did not acknowledge it within {} s.\n", timeout_s);
    return 1;
  }
  fmt::print("The agent has {} {}.\n", verb == "stop" ? "stopped" : "started", id);
  return 0;
}

// None when there is no program list or the id is not in it. remove() turns that into an empty
// state, so a program missing from a report does not count as removed; only an explicit
// "not-deployed" does.
std::optional<std::string> reported_state(const json::value& report, const std::string& id) {
  const json::value& programs = member(report, "programs");
  if (!programs.is_array()) return std::nullopt;
  for (const auto& p : programs.get_array()) {
    if (text_of(member(p, "id")) == id) return text_of(member(p, "state"));
  }
  return std::nullopt;
}

int remove(const Control& control, const std::string& id, int timeout_s) {
  std::string message_id = send_command(control, "request:remove-program", id);
  fmt::print(
      "Sent request:remove-program for {} (message {}); the agent waits 8 s before it "
      "removes the container, and acknowledges the message once it is handled.\n",
      id, message_id);
  std::fflush(stdout);
  // Waits for delivery, not acknowledgement, because the acknowledgement only comes after the
  // agent has handled the removal. Each of the two waits has the full timeout, so with 60 s the
  // command can take about 120 s.
  if (!poll(std::chrono::seconds(timeout_s),
            [&] { return member(command_status(control, message_id), "delivered").as_bool(); })) {
    fmt::print("The agent did not take it within {} s.\n", timeout_s);
    return 1;
  }
  // The removal shows in the agent's program state reports (every 5 s).
  std::string state;
  bool gone = poll(
      std::chrono::seconds(timeout_s),
      [&] {
        json::value s = control.get("/state");
        state = reported_state(member(member(s, "programState"), "latest"), id).value_or("");
        return state == "not-deployed";
      },
      500ms);
  if (!gone) {
    fmt::print("The agent still reports {} as {} after {} s.\n", id, state, timeout_s);
    return 1;
  }
  fmt::print("The agent reports {} as not-deployed.\n", id);
  return 0;
}

int overview(const Control& control, int timeout_s) {
  auto reports = [&] {
    return count_of(member(member(control.get("/state"), "programState"), "reports"));
  };
  // Taken before the command is sent; afterwards, a quick report could already be part of the
  // baseline and would not count as new.
  std::uint64_t before = reports();
  std::string message_id = send_command(control, "request:program-overview", "");
  json::value latest;
  bool answered = poll(std::chrono::seconds(timeout_s), [&] {
    json::value s = control.get("/state");
    latest = member(member(s, "programState"), "latest");
    // Both conditions are needed, as the agent also reports on its own schedule. If the count was
    // 7, an 8th report without the acknowledgement may be one of those, so the wait goes on.
    return count_of(member(member(s, "programState"), "reports")) > before &&
           member(command_status(control, message_id), "acked").as_bool();
  });
  if (!answered) {
    fmt::print("No program state report within {} s.\n", timeout_s);
    return 1;
  }
  print_overview(latest);
  return 0;
}

int wireguard(const Control& control, int timeout_s) {
  // A copy, since the reply it is read from is gone after this statement. It must come before the
  // command for the same reason as the baseline in overview(): the wait below ends when
  // relayNotifications rises above this value.
  json::value before = member(control.get("/state"), "wireguard");
  std::string message_id = send_command(control, "wireguard:let-latest-config", "");
  fmt::print("Sent wireguard:let-latest-config (message {}).\n", message_id);
  std::fflush(stdout);
  json::value now;
  bool done = poll(std::chrono::seconds(timeout_s), [&] {
    now = control.get("/state");
    return count_of(member(member(now, "wireguard"), "relayNotifications")) >
           count_of(member(before, "relayNotifications"));
  });
  // The last polled state serves both outcomes. The configuration is printed even after a timeout,
  // so the operator can see whether the agent fetched it at all.
  const json::value& wg = member(now, "wireguard");
  fmt::print("Configuration served ({} fetches so far):\n{}", count_of(member(wg, "configFetches")),
             text_of(member(wg, "config")));
  if (!done) {
    fmt::print("The agent did not report the interface up within {} s.\n", timeout_s);
    return 1;
  }
  fmt::print("The agent brought the interface up and reported its routing table:\n");
  const json::value& routes = member(member(now, "localState"), "localRouteTable");
  if (routes.is_array()) {
    for (const auto& r : routes.get_array()) {
      fmt::print("  {:<20} via {:<16} dev {}\n", text_of(member(r, "destination")),
                 text_of(member(r, "gateway")), text_of(member(r, "device")));
    }
  }
  return 0;
}

// Posts the request, then polls for the reply under the id it was given. Returns 0 once a reply
// arrives, whatever its HTTP status, so a 404 from the service also counts as success; 1 means no
// reply in time.
int tunnel(const Control& control, const std::string& method, const std::string& path,
           const std::string& to, const std::vector<std::string>& headers,
           const std::optional<std::string>& body, int timeout_s) {
  json::object request;
  request["method"] = method;
  request["path"] = path;
  if (!to.empty()) request["forwardUrl"] = to;
  json::object hs;
  for (const auto& h : headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos) throw Failure{"a header is NAME: VALUE, not " + h};
    std::string value = h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    hs[h.substr(0, colon)] = value;
  }
  request["headers"] = std::move(hs);
  // The member is left out when no body was given, which keeps that apart from an empty body.
  if (body) request["body"] = *body;
  json::value answer = control.post("/tunnel", request);
  const std::string id = text_of(member(answer, "requestId"));
  json::value reply;
  bool done = poll(
      std::chrono::seconds(timeout_s),
      [&] {
        reply = control.get("/tunnel?id=" + encoded(id));
        return member(reply, "done").as_bool();
      },
      100ms);
  if (!done) {
    // Goes to stderr so that stdout carries nothing but the reply.
    fmt::print(stderr, "No reply to {} within {} s (is the agent online?).\n", id, timeout_s);
    return 1;
  }
  fmt::print("HTTP {}\n", count_of(member(reply, "status")));
  if (const auto& hs_out = member(reply, "headers"); hs_out.is_object()) {
    for (const auto& [k, v] : hs_out.get_object()) fmt::print("{}: {}\n", k, text_of(v));
  }
  fmt::print("\n");
  if (const auto& b = member(reply, "body"); b.is_string()) {
    std::string text(b.get_string());
    // Adds a newline only where the body lacks one: "ok" gets one, "ok\n" stays as it is, and an
    // empty body prints nothing.
    fmt::print("{}{}", text, text.empty() || text.back() == '\n' ? "" : "\n");
  }
  return 0;
}

// At namespace scope because a signal handler is a plain function and cannot capture a local;
// atomic because the handler writes it while the loop in logs() reads it.
std::atomic<bool> interrupted{false};

int logs(const Control& control, const std::string& id, bool follow) {
  std::size_t next = 0;
  // Set only when following: Ctrl-C then lets the current pass finish and logs() return 0. Without
  // following, the default action stays in place.
  if (follow) std::signal(SIGINT, [](int) { interrupted = true; });
  // Runs once without following, printing everything from position 0, and repeats otherwise.
  // "next" moves the position on, as in deploy().
  do {
    json::value answer =
        control.get("/logs?program=" + encoded(id) + "&from=" + std::to_string(next));
    for (const auto& line : member(answer, "lines").get_array()) {
      std::string body = text_of(member(line, "body"));
      fmt::print("{}{}", body, body.empty() || body.back() == '\n' ? "" : "\n");
    }
    std::fflush(stdout);
    next = count_of(member(answer, "next"));
    if (follow) std::this_thread::sleep_for(250ms);
  } while (follow && !interrupted);
  return 0;
}

int builds(const Control& control, const std::string& id) {
  // The control API answers in two shapes: a single build object when an id is given, and an array
  // of builds otherwise.
  if (!id.empty()) {
    json::value b = control.get("/builds?id=" + encoded(id));
    fmt::print("{} ({}): {}\n", text_of(member(b, "id")), text_of(member(b, "programId")),
               text_of(member(b, "status")));
    for (const auto& line : member(b, "lines").get_array()) {
      fmt::print("  {} {:<5} {}\n", text_of(member(line, "at")), text_of(member(line, "type")),
                 text_of(member(line, "message")));
    }
    return 0;
  }
  json::value list = control.get("/builds");
  if (list.get_array().empty()) fmt::print("(no builds)\n");
  for (const auto& b : list.get_array()) {
    const auto& lines = member(b, "lines").get_array();
    // The list shows only the newest line of each build. The check for empty comes first because
    // back() needs at least one element.
    fmt::print("{:<10} {:<20} {:<10} {}\n", text_of(member(b, "id")),
               text_of(member(b, "programId")), text_of(member(b, "status")),
               lines.empty() ? std::string("-") : text_of(member(lines.back(), "message")));
  }
  return 0;
}

// Prints one /state reply, so all the sections describe the same moment. With as_json it goes out
// as received, without the formatting below.
int state(const Control& control, bool as_json) {
  json::value s = control.get("/state");
  if (as_json) {
    fmt::print("{}\n", json::serialize(s));
    return 0;
  }
  const json::value& agent = member(s, "agent");
  // A null id means no agent has authorized, so the other agent fields are not read in that case.
  if (member(agent, "id").is_null()) {
    fmt::print("Agent: none has authorized yet\n");
  } else {
    fmt::print("Agent: {}, {} (last authorization {}, {} in all)\n", text_of(member(agent, "id")),
               member(agent, "online").as_bool() ? "online" : "offline",
               text_of(member(agent, "lastAuthorization")),
               count_of(member(agent, "authorizations")));
  }
  fmt::print("Programs assigned:");
  for (const auto& p : member(s, "programs").get_array()) {
    fmt::print(" {} ({}{})", text_of(member(p, "id")), text_of(member(p, "name")),
               member(p, "hardRealtime").as_bool() ? ", hard real time" : "");
  }
  fmt::print("\n");
  const json::value& report = member(s, "programState");
  fmt::print("Latest program state (report {} at {}):\n", count_of(member(report, "reports")),
             text_of(member(report, "at")));
  print_overview(member(report, "latest"));
  fmt::print("Builds:");
  for (const auto& b : member(s, "builds").get_array()) {
    fmt::print(" {} {} {};", text_of(member(b, "id")), text_of(member(b, "programId")),
               text_of(member(b, "status")));
  }
  fmt::print("\nLog lines kept:");
  for (const auto& [k, v] : member(s, "logLines").get_object()) {
    fmt::print(" {} {};", std::string(k), count_of(v));
  }
  const json::value& wg = member(s, "wireguard");
  const json::value& routes = member(member(s, "localState"), "localRouteTable");
  fmt::print(
      "\nWireGuard: configuration fetched {} times, relay notifications {}, routes "
      "reported {}\n",
      count_of(member(wg, "configFetches")), count_of(member(wg, "relayNotifications")),
      routes.is_array() ? routes.get_array().size() : 0);
  fmt::print("Commands sent: {}, tunnel requests: {}\n", member(s, "commands").get_array().size(),
             member(s, "tunnelRequests").get_array().size());
  return 0;
}

}  // namespace

// Declares the options, parses them into local variables, then runs the one subcommand that was
// given. The variables must outlive the parse, since CLI11 writes to them through references.
int dev_cloud_main(int argc, char** argv) {
  CLI::App app{
      "A local development cloud for the Zorvane Agent, and the operator commands "
      "that drive it."};
  app.require_subcommand(1);
  // Lets --state and --timeout follow the subcommand, as in "logs app1 --state dir". Subcommands
  // inherit this when they are added, so it has to be set before the first add_subcommand.
  app.fallthrough();
  std::string state_dir = "dev-cloud-state";
  app.add_option("--state", state_dir, "the dev cloud's state folder")
      ->envname("ZORVANE_DEV_CLOUD_STATE")
      ->capture_default_str();
  int timeout_s = 60;
  app.add_option("--timeout", timeout_s, "seconds to wait for the agent")->capture_default_str();

  std::string forward_url = "http://127.0.0.1:8523";
  auto* serve_cmd = app.add_subcommand("serve", "run the dev cloud until Ctrl-C");
  serve_cmd->add_option("--forward-url", forward_url, "default target of tunnel requests")
      ->capture_default_str();

  std::string manifest;
  bool no_follow = false;
  auto* deploy_cmd = app.add_subcommand(
      "deploy", "deploy a program from a manifest file and follow its build log");
  deploy_cmd
      ->add_option("manifest", manifest,
                   "JSON: program {id, name, imageName, bundle (folder) or bundleUrl, "
                   "hardRealtime}, registry {host, username, password}, deviceName, "
                   "accessibility")
      ->required();
  deploy_cmd->add_flag("--no-follow", no_follow, "return once the command is sent");

  // Shared by start, stop, remove and logs, which works because exactly one subcommand is accepted
  // per run.
  std::string program_id;
  auto* start_cmd = app.add_subcommand("start", "start a deployed program");
  auto* stop_cmd = app.add_subcommand("stop", "stop a program's container");
  auto* remove_cmd = app.add_subcommand("remove", "remove a program's container (its files stay)");
  for (auto* c : {start_cmd, stop_cmd, remove_cmd}) {
    c->add_option("id", program_id, "program id")->required();
  }
  auto* overview_cmd =
      app.add_subcommand("overview", "ask the agent for its program state and print it");
  auto* wireguard_cmd =
      app.add_subcommand("wireguard", "tell the agent to fetch the latest WireGuard configuration");

  std::string method;
  std::string path;
  std::string to;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  auto* tunnel_cmd = app.add_subcommand(
      "tunnel", "send an HTTP request through the agent's tunnel and print the reply");
  tunnel_cmd->add_option("method", method, "GET, POST, ...")->required();
  tunnel_cmd->add_option("path", path, "path and query, e.g. /state")->required();
  tunnel_cmd->add_option("--to", to,
                         "the service's base URL as the device sees it "
                         "(default: the dev cloud's --forward-url)");
  tunnel_cmd->add_option("-H,--header", headers, "a request header, NAME: VALUE");
  tunnel_cmd->add_option("-d,--data", body, "request body");

  bool follow = false;
  auto* logs_cmd = app.add_subcommand("logs", "print a program's output as it arrived");
  logs_cmd->add_option("id", program_id, "program id")->required();
  logs_cmd->add_flag("-f,--follow", follow, "keep printing new lines until Ctrl-C");

  std::string build_id;
  auto* builds_cmd = app.add_subcommand("builds", "list builds, or one build's log");
  builds_cmd->add_option("id", build_id, "build id");

  bool as_json = false;
  auto* state_cmd = app.add_subcommand(
      "state", "everything the dev cloud was told: agent, programs, reports, builds");
  state_cmd->add_flag("--json", as_json, "the raw state as JSON");

  // Returns from this function on a parse error and also for --help, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);

  try {
    // Must come before Control is built: control.json need not exist until a dev cloud has
    // started, and Control throws without it.
    if (serve_cmd->parsed()) return serve(state_dir, forward_url);
    Control control(state_dir);
    if (deploy_cmd->parsed())
      return deploy(control, manifest, !no_follow, std::max(timeout_s, 180));
    if (start_cmd->parsed()) return start_or_stop(control, "start", program_id, timeout_s);
    if (stop_cmd->parsed()) return start_or_stop(control, "stop", program_id, timeout_s);
    if (remove_cmd->parsed()) return remove(control, program_id, timeout_s);
    if (overview_cmd->parsed()) return overview(control, timeout_s);
    if (wireguard_cmd->parsed()) return wireguard(control, timeout_s);
    if (tunnel_cmd->parsed()) {
      return tunnel(control, method, path, to, headers, body, timeout_s);
    }
    if (logs_cmd->parsed()) return logs(control, program_id, follow);
    if (builds_cmd->parsed()) return builds(control, build_id);
    if (state_cmd->parsed()) return state(control, as_json);
  } catch (const Failure& f) {
    fmt::print(stderr, "zorvane-dev-cloud: {}\n", f.text);
    return 1;
  }
  return 0;
}

}  // namespace zorvane::devcloud
