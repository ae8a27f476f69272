#include "dev-cloud/dev_cloud.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <stdexcept>

#include "core/base64.h"
#include "core/json_read.h"
#include "dev-cloud/bundle_zip.h"

namespace zorvane::devcloud {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The CA is loaded again on later starts and so gets ten years of 365 days; the server certificate
// is issued anew by each constructor run.
constexpr int kCaDays = 3650;
constexpr int kServerDays = 825;
// An agent that authorized within this long counts as online (it authorizes every 4 s).
constexpr auto kOnlineWindow = 10s;

// Throws when OpenSSL cannot supply randomness, so no token or key is ever built from the
// zero-filled buffer.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

// Sixteen bytes become 32 hex digits; the two-digit width keeps leading zeros, so byte 10 is "0a".
std::string random_token() {
  std::string out;
  for (unsigned char c : random_bytes(16)) out += fmt::format("{:02x}", c);
  return out;
}

// A file that cannot be opened reads as an empty string; for the CA files the error then appears
// when the PEM is parsed.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written whole under a temporary name, then renamed: readers never see half a file.
void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  // The temporary file sits beside the target, "control.json.tmp" for "control.json", because a
  // rename replaces a file in one step only within the same filesystem.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  // Set before the rename, so the file never appears under its final name with other permissions.
  fs::permissions(tmp, perms);
  fs::rename(tmp, path);
}

// The CA survives restarts, so an agent's SSL_CERT_FILE stays valid.
CertAndKey load_or_make_ca(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path cert = dir / "ca.pem";
  const fs::path key = dir / "ca-key.pem";
  // Certificate and key only work as a pair. If either is missing, both are made again, and agents
  // need the new ca.pem.
  if (fs::exists(cert) && fs::exists(key)) return {read_file(cert), read_file(key)};
  CertAndKey ca = make_ca("Zorvane Dev Cloud CA", kCaDays);
  write_file(key, ca.key_pem, fs::perms::owner_read | fs::perms::owner_write);
  write_file(cert, ca.cert_pem,
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::others_read);
  return ca;
}

// Rounded down to whole seconds, since the format would otherwise print the clock's fraction too.
std::string iso_time(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// Replaces each byte outside ASCII letters, digits, "-", "_" and "." with one underscore: "rack
// 1/a" becomes "rack_1_a". The length stays the same, and a UTF-8 character of two bytes becomes
// two underscores.
std::string safe_topic_part(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  return out;
}

Reply error_reply(unsigned status, const std::string& message) {
  json::object o;
  o["error"] = message;
  return Reply::json(json::serialize(o), status);
}

Reply ok(const json::value& v) {
  return Reply::json(json::serialize(v));
}

// A missing, non-numeric or too large value counts as 0, so the caller gets the list from its
// start instead of an error.
std::size_t index_param(const Request& r, std::string_view name) {
  auto v = r.query_param(name);
  if (!v) return 0;
  try {
    return static_cast<std::size_t>(std::stoull(*v));
  } catch (const std::exception&) {
    return 0;
  }
}

// The two keys are independent random values of 32 bytes. The text has the shape of a real config,
// but nobody holds the private half of the peer key, so no handshake will complete.
std::string wireguard_sample_config() {
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.99.0.2/32\nListenPort = 51820\n\n"
      "[Peer]\nPublicKey = {}\nAllowedIPs = 10.99.0.0/24\nEndpoint = 127.0.0.1:51820\n"
      "PersistentKeepalive = 25\n",
      base64::encode(random_bytes(32)), base64::encode(random_bytes(32)));
}

}  // namespace

// Members are initialized in the order of their declaration, whatever the order here. ca_ must
// precede server_certificate_, which must precede cloud_, queue_ and channels_; queue_token_ must
// precede queue_. Keep that order when moving declarations.
DevCloud::DevCloud(DevCloudOptions options)
    : options_(std::move(options)),
      ca_(load_or_make_ca(options_.state_dir)),
      server_certificate_(issue_certificate(ca_, {"localhost"}, {"127.0.0.1"}, kServerDays)),
      control_token_(random_token()),
      queue_token_(random_token()),
      tunnel_consumer_token_(random_token()),
      tunnel_producer_token_(random_token()),
      wireguard_config_(wireguard_sample_config()),
      cloud_(server_certificate_),
      queue_(Queue::Options{kTenant, kNamespace, queue_token_}, server_certificate_),
      channels_(server_certificate_),
      control_(ServerOptions{}) {
  // The agent publishes tunnel replies to this one topic, and tunnel_reply reads them there. Its
  // name does not depend on the agent, so the token can be set before anyone authorizes.
  queue_.set_token(kUpstreamTopic, tunnel_producer_token_);
  install_cloud_routes();
  control_.on_http([this](const Request& r) { return control(r); });
  json::object file;
  file["url"] = control_.base_url();
  file["token"] = control_token_;
  // control.json last: whoever waits for it (the operator commands, scripts) finds agent.env
  // already whole.
  write_file(options_.state_dir / "agent.env", agent_env(),
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                 fs::perms::others_read);
  // Readable by the owner only, because it holds the token that opens the control routes.
  write_file(options_.state_dir / "control.json", json::serialize(file),
             fs::perms::owner_read | fs::perms::owner_write);
}

// Only control.json goes, as its URL and token end with this process; the CA stays for the next
// start. The error code keeps a failed removal from throwing out of the destructor.
DevCloud::~DevCloud() {
  std::error_code ec;
  fs::remove(options_.state_dir / "control.json", ec);
}

// Shell lines to be sourced before starting the agent. The CA path is made absolute so that it
// holds from any working directory.
std::string DevCloud::agent_env() const {
  return fmt::format(
      "export SSL_CERT_FILE={}\nexport ZORVANE_API_URL={}\n"
      "export ZORVANE_QUEUE_CONSUMER_URL={}\nexport ZORVANE_QUEUE_PRODUCER_URL={}\n",
      fs::absolute(ca_file()).string(), api_url(), consumer_url(), producer_url());
}

// Several handlers call this while holding mutex_, so the callback should return quickly and must
// not wait for work that needs that mutex.
void DevCloud::say(const std::string& line) const {
  if (options_.say) options_.say(line);
}

// Reads agent_id_ without locking, so the caller must hold mutex_. Agent "rack 1" gives
// "cc-rack_1"; with no agent the result is just "cc-", which is why deploy and command check
// agent_id_ first.
std::string DevCloud::command_topic() const {
  return "cc-" + safe_topic_part(agent_id_.value_or(""));
}

// Replaces the default replies for the agent's endpoints with handlers that record what the agent
// sends. They capture this and take mutex_ themselves.
void DevCloud::install_cloud_routes() {
  cloud_.set_handler("POST", CloudApi::kAuthenticate, [this](const Request& r) {
    auto body = parse_json(r.body);
    std::optional<std::string> id;
    if (body && body->is_object()) id = string_member(body->get_object(), "agentId");
    if (!id || id->empty()) return Reply::json(R"({"message":"agentId is missing"})", 401);
    std::string channel;
    {
      std::lock_guard l(mutex_);
      auto now = std::chrono::system_clock::now();
      // Worked out before the id and time below are overwritten. The same agent returning after 4
      // s stays quiet; after 12 s, or under another id, it is announced again.
      bool was_online =
          last_authorization_ && now - *last_authorization_ < kOnlineWindow && agent_id_ == id;
      // There is one current agent: the latest to authorize takes over, and later deploys and
      // commands go to its topics.
      agent_id_ = *id;
      last_authorization_ = now;
      ++authorizations_;
      channel = command_topic();
      if (!was_online) say(fmt::format("agent {} authorized", *id));
    }
    // Both topics get their tokens before the reply leaves, so the agent can connect as soon as it
    // reads it.
    queue_.set_token(channel, queue_token_);
    // Uses the id as sent, without safe_topic_part; tunnel builds its topic the same way, and the
    // two must match.
    queue_.set_token("vistrel-requests-" + *id, tunnel_consumer_token_);
    return Reply::json(CloudApi::authorize_body(channel, queue_token_, tunnel_consumer_token_,
                                                tunnel_producer_token_));
  });
  cloud_.set_handler("GET", CloudApi::kPrograms, [this](const Request&) {
    json::array list;
    std::lock_guard l(mutex_);
    for (const auto& p : programs_) {
      json::object o;
      o["id"] = p.id;
      o["name"] = p.name;
      o["hardRealtime"] = p.hard_realtime;
      list.push_back(std::move(o));
    }
    json::object body;
    body["programs"] = std::move(list);
    return ok(body);
  });
  // Keeps just the latest report, of whatever JSON type, along with a count of the reports
  // received.
  cloud_.set_handler("POST", CloudApi::kReportStatus, [this](const Request& r) {
    auto body = parse_json(r.body);
    if (!body) return error_reply(400, "not JSON");
    std::lock_guard l(mutex_);
    ++reports_;
    last_report_ = *body;
    last_report_at_ = std::chrono::system_clock::now();
    return Reply::json("{}");
  });
  cloud_.set_handler("POST", CloudApi::kAddLog, [this](const Request& r) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object()) return error_reply(400, "not a build log");
    const auto& o = body->get_object();
    auto id = string_member(o, "buildId");
    auto type = string_member(o, "buildLogType");
    auto message = string_member(o, "message");
    if (!id || !type || !message) return error_reply(400, "not a build log");
    std::lock_guard l(mutex_);
    // Builds are created by deploy alone, so a log line for an unknown id is refused, not stored.
    auto it = builds_.find(*id);
    if (it == builds_.end()) return error_reply(404, "no build " + *id);
    it->second.lines.push_back({*type, *message, std::chrono::system_clock::now()});
    say(fmt::format("build {} [{}] {}", *id, *type, *message));
    return Reply::json("{}");
  });
  // Makes one handler per final status. The inner lambda copies status, because it outlives this
  // call and the reference would dangle.
  auto set_status = [this](const std::string& status) {
    return [this, status](const Request& r) {
      auto body = parse_json(r.body);
      std::optional<std::string> id;
      if (body && body->is_object()) id = string_member(body->get_object(), "buildId");
      if (!id) return error_reply(400, "buildId is missing");
      std::lock_guard l(mutex_);
      auto it = builds_.find(*id);
      if (it == builds_.end()) return error_reply(404, "no build " + *id);
      it->second.status = status;
      say(fmt::format("build {} {}", *id, status));
      return Reply::json("{}");
    };
  };
  cloud_.set_handler("POST", CloudApi::kSetFailed, set_status("failed"));
  cloud_.set_handler("POST", CloudApi::kSetCompleted, set_status("completed"));
  cloud_.set_handler("POST", CloudApi::kLocalState, [this](const Request& r) {
    auto body = parse_json(r.body);
    if (!body) return error_reply(400, "not JSON");
    std::lock_guard l(mutex_);
    local_state_ = *body;
    return Reply::json("{}");
  });
  // The config travels base64-encoded inside JSON. Counting the fetches lets state show whether
  // the agent reacted to a "wireguard:let-latest-config" command.
  cloud_.set_handler("GET", CloudApi::kCloudLinkConfig, [this](const Request&) {
    json::object body;
    body["wireguardConfigFile"] = base64::encode(wireguard_config_);
    std::lock_guard l(mutex_);
    ++wireguard_fetches_;
    return ok(body);
  });
  cloud_.set_handler("POST", CloudApi::kRelaysNotify, [this](const Request&) {
    std::lock_guard l(mutex_);
    ++relay_notifications_;
    say("agent reports its relay changes completed");
    return Reply::json("{}");
  });
  cloud_.set_handler("GET", CloudApi::kChannels, [this](const Request&) { return ok(grants()); });
}

// Offers one log channel per deployed program. The name prefix must match the one used in logs and
// state, or their lookups find nothing.
json::array DevCloud::grants() const {
  std::vector<Grant> list;
  {
    std::lock_guard l(mutex_);
    for (const auto& p : programs_) {
      std::string name = "program-log-channel-" + p.id;
      list.push_back({channels_.url(name), name, p.id});
    }
  }
  // grants_body returns text while the route replies with a JSON value, so the text is parsed
  // back.
  return json::parse(grants_body(list)).as_array();
}

// The token is checked before any route is looked at, so a caller without it gets 401 even for an
// unknown path. Routes match on exact method and path.
Reply DevCloud::control(const Request& r) {
  if (r.header(kControlTokenHeader) != control_token_) {
    return error_reply(401, "wrong or missing " + std::string(kControlTokenHeader));
  }
  const std::string path = r.path();
  if (r.method == "GET" && path == "/state") return state();
  if (r.method == "POST" && path == "/deploy") return deploy(r);
  if (r.method == "POST" && path == "/command") return command(r);
  if (r.method == "GET" && path == "/command") {
    // A missing id becomes an empty string and is looked up like any other id; the builds route
    // instead passes the optional on, since there absence means the whole list.
    return command_status(r.query_param("id").value_or(""));
  }
  if (r.method == "POST" && path == "/tunnel") return tunnel(r);
  if (r.method == "GET" && path == "/tunnel") {
    return tunnel_reply(r.query_param("id").value_or(""));
  }
  if (r.method == "GET" && path == "/logs") {
    return logs(r.query_param("program").value_or(""), index_param(r, "from"));
  }
  if (r.method == "GET" && path == "/builds") {
    return builds(r.query_param("id"), index_param(r, "from"));
  }
  return error_reply(404, "no route " + r.method + " " + path);
}

// Turns the operator's manifest into a "deploy:advise" message. The steps are validate, take a
// build number, host the bundle, assemble the message, record the build, publish, and then note
// the command. Errors return before anything is published.
Reply DevCloud::deploy(const Request& r) {
  auto body = parse_json(r.body);
  if (!body || !body->is_object()) return error_reply(400, "the manifest is not a JSON object");
  const auto& in = body->get_object();
  const json::object* program = object_member(in, "program");
  if (program == nullptr) return error_reply(400, "the manifest has no \"program\" object");
  auto id = string_member(*program, "id");
  auto image = string_member(*program, "imageName");
  if (!id || id->empty() || !image) {
    return error_reply(400, "\"program\" needs \"id\" and \"imageName\"");
  }
  std::string name = string_member(*program, "name").value_or(*id);
  // Not put in the message below; the agent learns it from the programs list.
  bool hard_realtime = bool_member(*program, "hardRealtime").value_or(false);

  std::string build_id;
  {
    std::lock_guard l(mutex_);
    // The number is needed early for the bundle's name. A deploy that fails afterwards leaves a
    // gap: if build-3 has a bad bundle, the next attempt is build-4.
    build_id = "build-" + std::to_string(next_build_++);
  }
  std::string bundle_url;
  std::size_t bundle_bytes = 0;
  // A local folder wins when both "bundle" and "bundleUrl" are given; a URL is passed on as it is,
  // without being fetched.
  if (auto folder = string_member(*program, "bundle")) {
    auto zip = zip_folder(*folder);
    if (!zip) return error_reply(400, "bundle: " + zip.error());
    bundle_bytes = zip->size();
    // The build id in the name gives each deploy its own URL: program "cam" in build-3 is served
    // as "cam-build-3.zip", and earlier bundles stay available.
    bundle_url = cloud_.host_bundle(*id + "-" + build_id + ".zip", std::move(*zip));
  } else if (auto url = string_member(*program, "bundleUrl")) {
    bundle_url = *url;
  } else {
    return error_reply(400, "\"program\" needs \"bundle\" (a folder) or \"bundleUrl\"");
  }

  // The message carries all three keys even if the manifest gives none. Given strings replace them
  // one by one, and other keys are dropped.
  json::object registry;
  registry["host"] = "";
  registry["username"] = "";
  registry["password"] = "";
  if (const json::object* given = object_member(in, "registry")) {
    for (const char* key : {"host", "username", "password"}) {
      if (auto v = string_member(*given, key)) registry[key] = *v;
    }
  }
  json::object accessibility;
  accessibility["isVisibleOnDeviceAppScreen"] = false;
  // Replaces the default object whole, unlike the registry: a given object without
  // isVisibleOnDeviceAppScreen is sent without it.
  if (const json::object* given = object_member(in, "accessibility")) accessibility = *given;

  json::object manifest_program;
  manifest_program["id"] = *id;
  manifest_program["name"] = name;
  manifest_program["bundleUrl"] = bundle_url;
  manifest_program["imageName"] = *image;
  json::object manifest;
  manifest["deviceName"] = string_member(in, "deviceName").value_or("dev-device");
  manifest["buildId"] = build_id;
  manifest["registry"] = std::move(registry);
  manifest["program"] = std::move(manifest_program);
  manifest["accessibility"] = std::move(accessibility);
  json::object message;
  message["type"] = "deploy:advise";
  // Copied, not moved, because the manifest is also returned to the operator at the end.
  message["data"] = manifest;

  std::string topic;
  {
    std::lock_guard l(mutex_);
    // Checked under the same lock that records the build, so a refused deploy leaves no program or
    // build behind.
    if (!agent_id_) return error_reply(409, "no agent has authorized yet");
    topic = command_topic();
    bool known = false;
    // Deploying a known id updates its entry in place, so the programs list keeps its order and
    // holds no duplicate.
    for (auto& p : programs_) {
      if (p.id == *id) {
        p.name = name;
        p.hard_realtime = hard_realtime;
        known = true;
      }
    }
    if (!known) programs_.push_back({*id, name, hard_realtime});
    // Recorded before publishing: the agent may send log lines at once, and add-log answers 404
    // for a build it cannot find. The id goes into build_order_ as well, which keeps deploy order
    // for the listings.
    builds_[build_id] = Build{build_id, *id, "running", {}};
    build_order_.push_back(build_id);
  }
  std::string message_id = queue_.publish(topic, json::serialize(message));
  {
    // The message id exists only after publishing, so the command is noted under a second lock.
    std::lock_guard l(mutex_);
    commands_.push_back({message_id, "deploy:advise", *id, std::chrono::system_clock::now()});
  }
  say(fmt::format("deploy {} as {} (bundle {})", *id, build_id, bundle_url));
  json::object out;
  out["buildId"] = build_id;
  out["messageId"] = message_id;
  out["bundleUrl"] = bundle_url;
  out["bundleBytes"] = bundle_bytes;
  out["manifest"] = std::move(manifest);
  return ok(out);
}

// Sends one of a fixed set of commands to the agent. The type decides whether a programId is
// required, and only those types carry a "data" object. The reply's messageId is what
// command_status takes to follow the message.
Reply DevCloud::command(const Request& r) {
  auto body = parse_json(r.body);
  if (!body || !body->is_object()) return error_reply(400, "not a JSON object");
  auto type = string_member(body->get_object(), "type");
  auto program_id = string_member(body->get_object(), "programId");
  static const std::vector<std::string> kWithProgram = {
      "request:start-program", "request:stop-program", "request:remove-program"};
  static const std::vector<std::string> kWithout = {"request:program-overview",
                                                    "wireguard:let-latest-config"};
  bool needs_program = type && std::count(kWithProgram.begin(), kWithProgram.end(), *type) > 0;
  // An absent type and an unlisted one get the same error, and this test comes before the
  // programId check.
  if (!type || (!needs_program && std::count(kWithout.begin(), kWithout.end(), *type) == 0)) {
    return error_reply(400, "unknown command type");
  }
  if (needs_program && !program_id) return error_reply(400, "programId is missing");
  json::object message;
  message["type"] = *type;
  if (needs_program) {
    json::object data;
    data["programId"] = *program_id;
    message["data"] = std::move(data);
  }
  std::string topic;
  {
    std::lock_guard l(mutex_);
    if (!agent_id_) return error_reply(409, "no agent has authorized yet");
    topic = command_topic();
  }
  std::string message_id = queue_.publish(topic, json::serialize(message));
  {
    std::lock_guard l(mutex_);
    // A programId given with a type that needs none is still listed here, though it was not sent.
    commands_.push_back(
        {message_id, *type, program_id.value_or(""), std::chrono::system_clock::now()});
  }
  say(fmt::format("sent {}{}", *type, program_id ? " for " + *program_id : ""));
  json::object out;
  out["messageId"] = message_id;
  return ok(out);
}

// Looks the id up in the queue's delivery and acknowledgement lists. An unknown id gives false for
// both, not an error, so a caller can simply keep polling.
Reply DevCloud::command_status(const std::string& message_id) const {
  json::object out;
  auto delivered = queue_.delivered();
  out["delivered"] = std::count(delivered.begin(), delivered.end(), message_id) > 0;
  bool acked = false;
  for (const auto& a : queue_.acks()) acked = acked || a.message_id == message_id;
  out["acked"] = acked;
  return ok(out);
}

// Queues an HTTP request for the agent to carry out and returns at once with its id. The answer
// comes back later as a frame on kUpstreamTopic, which the caller polls for through tunnel_reply.
Reply DevCloud::tunnel(const Request& r) {
  auto body = parse_json(r.body);
  if (!body || !body->is_object()) return error_reply(400, "not a JSON object");
  const auto& in = body->get_object();
  auto method = string_member(in, "method");
  auto path = string_member(in, "path");
  if (!method || !path) return error_reply(400, "method and path are required");
  std::string forward_url = string_member(in, "forwardUrl").value_or(options_.forward_url);
  json::object headers;
  if (const json::object* given = object_member(in, "headers")) headers = *given;
  std::string agent;
  std::string request_id;
  {
    std::lock_guard l(mutex_);
    if (!agent_id_) return error_reply(409, "no agent has authorized yet");
    agent = *agent_id_;
    request_id = "req-" + std::to_string(next_request_++);
    // The id is drawn and the call listed under one lock, so the list runs in the order of the
    // numbers.
    tunnel_calls_.push_back({request_id, *method, forward_url + *path});
  }
  json::object message;
  message["type"] = "request";
  message["request_id"] = request_id;
  message["guid"] = request_id;
  message["forward_url"] = forward_url;
  message["method"] = *method;
  message["path"] = *path;
  message["headers"] = std::move(headers);
  if (auto b = string_member(in, "body")) {
    // Encoded in base64 so that arbitrary bytes fit in a JSON string; a request without a body
    // carries null.
    message["body"] = base64::encode(*b);
  } else {
    message["body"] = nullptr;
  }
  queue_.publish("vistrel-requests-" + agent, json::serialize(message));
  say(fmt::format("tunnel {} {} {}{}", request_id, *method, forward_url, *path));
  json::object out;
  out["requestId"] = request_id;
  return ok(out);
}

// Scans the published frames for the first whose "context" equals the request id. Until one
// arrives the reply is just "done": false, which is also the answer for an id that was never
// issued.
Reply DevCloud::tunnel_reply(const std::string& request_id) const {
  json::object out;
  out["done"] = false;
  for (const auto& p : queue_.published()) {
    if (p.topic != kUpstreamTopic) continue;
    auto frame = parse_json(p.frame);
    // Frames that cannot be read are skipped, as nothing ties them to this request. Once the
    // context matches, an unreadable payload is reported as 502.
    if (!frame || !frame->is_object()) continue;
    if (string_member(frame->get_object(), "context") != request_id) continue;
    auto payload = string_member(frame->get_object(), "payload");
    // Without a payload this is an empty value of whatever type decode returns; the decltype only
    // names that type. The payload is base64 around a JSON object, whose "body" is base64 again
    // and is unpacked below.
    auto text = payload ? base64::decode(*payload) : decltype(base64::decode("")){};
    auto reply = text ? parse_json(*text) : std::nullopt;
    if (!reply || !reply->is_object()) return error_reply(502, "unreadable tunnel reply");
    const auto& o = reply->get_object();
    out["done"] = true;
    // A missing or non-integer status is reported as 0, and missing headers as an empty object.
    out["status"] = to_int64(o.contains("status") ? o.at("status") : json::value()).value_or(0);
    out["headers"] = o.contains("headers") ? o.at("headers") : json::object();
    auto b64 = string_member(o, "body");
    auto bytes = b64 ? base64::decode(*b64) : decltype(base64::decode("")){};
    out["body"] = bytes ? json::value(*bytes) : json::value(nullptr);
    break;
  }
  return ok(out);
}

// Pages by index: with 5 payloads and from = 3 the caller gets 2 lines and next = 5. Passing next
// back returns only newer lines; a from past the end gives an empty list.
Reply DevCloud::logs(const std::string& program_id, std::size_t from) const {
  auto payloads = channels_.payloads("program-log-channel-" + program_id);
  json::array lines;
  for (std::size_t i = from; i < payloads.size(); ++i) {
    json::object line;
    line["body"] = payloads[i].body;
    if (payloads[i].created_at) {
      line["createdAt"] = *payloads[i].created_at;
    } else {
      line["createdAt"] = nullptr;
    }
    lines.push_back(std::move(line));
  }
  json::object out;
  out["lines"] = std::move(lines);
  out["next"] = payloads.size();
  return ok(out);
}

// With an id, returns that build and its lines from the given index on; without one, returns the
// builds in deploy order with their lines in full, ignoring from.
Reply DevCloud::builds(const std::optional<std::string>& build_id, std::size_t from) const {
  auto describe = [&](const Build& b, std::size_t first) {
    json::object o;
    o["id"] = b.id;
    o["programId"] = b.program_id;
    o["status"] = b.status;
    json::array lines;
    for (std::size_t i = first; i < b.lines.size(); ++i) {
      json::object line;
      line["type"] = b.lines[i].type;
      line["message"] = b.lines[i].message;
      line["at"] = iso_time(b.lines[i].at);
      lines.push_back(std::move(line));
    }
    o["lines"] = std::move(lines);
    o["next"] = b.lines.size();
    return o;
  };
  // Held while the result is assembled, because describe reads the stored build by reference and
  // the agent's log calls may append to it meanwhile.
  std::lock_guard l(mutex_);
  if (build_id) {
    auto it = builds_.find(*build_id);
    if (it == builds_.end()) return error_reply(404, "no build " + *build_id);
    return ok(describe(it->second, from));
  }
  json::array list;
  for (const auto& id : build_order_) list.push_back(describe(builds_.at(id), 0));
  return ok(list);
}

// Collects what the handlers have recorded into one JSON object. Values the agent has not sent yet
// appear as null, so the keys are the same from the start.
Reply DevCloud::state() const {
  std::vector<std::string> program_ids;
  json::object out;
  {
    // One lock over the whole block makes it a consistent snapshot: a build listed here has its
    // program listed too.
    std::lock_guard l(mutex_);
    auto now = std::chrono::system_clock::now();
    json::object agent;
    agent["id"] = agent_id_ ? json::value(*agent_id_) : json::value(nullptr);
    agent["online"] = last_authorization_ && now - *last_authorization_ < kOnlineWindow;
    agent["lastAuthorization"] =
        last_authorization_ ? json::value(iso_time(*last_authorization_)) : json::value(nullptr);
    agent["authorizations"] = authorizations_;
    out["agent"] = std::move(agent);
    json::array programs;
    for (const auto& p : programs_) {
      json::object o;
      o["id"] = p.id;
      o["name"] = p.name;
      o["hardRealtime"] = p.hard_realtime;
      programs.push_back(std::move(o));
      // Kept aside so that the log channels can be asked after mutex_ is released.
      program_ids.push_back(p.id);
    }
    out["programs"] = std::move(programs);
    json::object report;
    report["reports"] = reports_;
    report["at"] = last_report_at_ ? json::value(iso_time(*last_report_at_)) : json::value(nullptr);
    report["latest"] = last_report_ ? *last_report_ : json::value(nullptr);
    out["programState"] = std::move(report);
    out["localState"] = local_state_ ? *local_state_ : json::value(nullptr);
    json::object wg;
    wg["configFetches"] = wireguard_fetches_;
    wg["relayNotifications"] = relay_notifications_;
    wg["config"] = wireguard_config_;
    out["wireguard"] = std::move(wg);
    json::array builds;
    for (const auto& id : build_order_) {
      // at() relies on deploy adding to builds_ and build_order_ under the same lock; an id in
      // only one of them would throw here.
      const Build& b = builds_.at(id);
      json::object o;
      o["id"] = b.id;
      o["programId"] = b.program_id;
      o["status"] = b.status;
      // Only the number of lines; the text is available from the builds route.
      o["lines"] = b.lines.size();
      builds.push_back(std::move(o));
    }
    out["builds"] = std::move(builds);
    json::array commands;
    for (const auto& c : commands_) {
      json::object o;
      o["messageId"] = c.message_id;
      o["type"] = c.type;
      o["programId"] = c.program_id;
      o["at"] = iso_time(c.at);
      commands.push_back(std::move(o));
    }
    out["commands"] = std::move(commands);
    json::array calls;
    for (const auto& t : tunnel_calls_) {
      json::object o;
      o["requestId"] = t.request_id;
      o["method"] = t.method;
      o["url"] = t.url;
      calls.push_back(std::move(o));
    }
    out["tunnelRequests"] = std::move(calls);
  }
  json::object log_lines;
  for (const auto& id : program_ids) {
    log_lines[id] = channels_.payloads("program-log-channel-" + id).size();
  }
  out["logLines"] = std::move(log_lines);
  json::object urls;
  urls["api"] = api_url();
  urls["queueConsumer"] = consumer_url();
  urls["queueProducer"] = producer_url();
  urls["control"] = control_url();
  urls["tunnelForward"] = options_.forward_url;
  out["urls"] = std::move(urls);
  return ok(out);
}

}  // namespace zorvane::devcloud
