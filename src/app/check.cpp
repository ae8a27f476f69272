/*
 * Examines whether a device is set up to run the agent and prints what it finds as text or JSON,
 * with an exit code for scripts. check_main enters the agent's folder and calls run_checks, which
 * drives all_checks on an event loop of its own until the results are in. all_checks runs the
 * check coroutines one after another, each through limited(), which puts a time limit on it. The
 * checks share one Context, where an earlier one leaves what a later one needs: the port, the
 * resolved endpoints, the Date header, the queue's credentials. The order of the cloud checks
 * therefore matters.
 */
#include "app/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include "cloud/agent_api.h"
#include "cloud/rest.h"
#include "cloud/system_info.h"
#include "core/asio.h"
#include "core/config.h"
#include "core/file_util.h"
#include "core/json_read.h"
#include "core/process.h"
#include "core/settings.h"
#include "docker/docker_manager.h"
#include "docker/engine_client.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "positions/log_positions.h"
#include "queue/consumer_url.h"

namespace zorvane::app {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Used for the systemctl query in check_agent. The hint there spells the unit's name out in its
// text, so a rename has to change both.
constexpr const char* kUnitName = "zorvane-agent";

// Searches PATH the way a shell does and returns the first match, or none. For "/usr/bin:/bin" the
// first round takes characters 0 to 8, the second 9 to 13; 13 is the string's length, which ends
// the search.
std::optional<std::string> on_path(const std::string& program) {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/bin:/bin";
  for (std::size_t begin = 0;;) {
    // find() gives npos after the last colon; min() turns that into the end of the string, so the
    // last folder is handled like the others.
    const std::size_t end = std::min(path.find(':', begin), path.size());
    std::string dir = path.substr(begin, end - begin);
    // An empty element, as in "/bin:" or "a::b", means the current folder.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    // access() alone would accept a folder of that name, since folders carry the execute bit too.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) {
      return candidate;
    }
    if (end == path.size()) return std::nullopt;
    begin = end + 1;
  }
}

}  // namespace

namespace {

// What later checks need of earlier ones.
struct Context {
  AgentContextPtr agent;
  CheckLimits limits;
  // Set by check_config. While false, the port and the kernel setting below keep their defaults
  // and cloud.authorize is not tried.
  bool config_ok = false;
  std::uint16_t http_port = kDefaultHttpPort;
  bool send_kernel_config = true;
  // Host, port and endpoints come from check_dns; check_tcp connects to exactly these endpoints
  // and does not resolve again.
  std::string api_host;
  std::string api_port;
  asio::ip::tcp::resolver::results_type endpoints;
  // The cloud's own time as check_tls received it, for judge_clock; empty if the reply had no Date
  // header.
  std::optional<std::string> date_header;
  // Set once check_authorize has read a 200 answer. check_queue dereferences it without a test.
  std::optional<cloud::AuthorizeResponse> authorization;
  std::vector<CheckResult> results;
};

// A check's work may sit in a call that ignores cancellation (a child process, a
// resolver): it runs on its own and is left behind when its time is up.
struct Slot {
  explicit Slot(asio::any_io_executor ex) : timer(ex) {}
  // Serves as both deadline and wake-up: it expires when the time is up, and run_into cancels it
  // when the check ends sooner.
  asio::steady_timer timer;
  // Empty until the check has ended, which is how limited() tells a finished check from one out of
  // time. An empty list inside it means finished with nothing to report.
  std::optional<std::vector<CheckResult>> results;
};

using CheckFn = std::function<awaitable<std::vector<CheckResult>>(std::shared_ptr<Context>)>;

// Runs one check and leaves its results in the slot. It is spawned detached, so everything it uses
// is held by value or shared pointer: it may still be running after limited() has returned.
awaitable<void> run_into(std::shared_ptr<Slot> slot, CheckFn fn, std::shared_ptr<Context> ctx,
                         std::string name) {
  std::vector<CheckResult> results;
  try {
    auto op = fn(ctx);
    results = co_await std::move(op);
  } catch (const std::exception& e) {
    // An exception must become a result here. Detached completion drops it, the slot would stay
    // empty and the check would be reported as out of time instead.
    results.push_back(fail(name, std::string("the check itself failed: ") + e.what(), ""));
  }
  // Results first, then the cancel: limited() looks at the slot when its wait ends.
  slot->results = std::move(results);
  slot->timer.cancel();
}

// Gives a check up to limits.per_check and returns its results, or a single failure once that time
// is up. The limit covers the whole check, however many requests it makes. A check out of time is
// not cancelled; it finishes into its slot, which its own shared pointer keeps alive, and nobody
// reads it.
awaitable<std::vector<CheckResult>> limited(std::string name, CheckFn fn,
                                            std::shared_ptr<Context> ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Slot>(ex);
  slot->timer.expires_after(ctx->limits.per_check);
  asio::co_spawn(ex, run_into(slot, std::move(fn), ctx, name), asio::detached);
  // If the check has already ended, its cancel found no wait to end, and waiting now would last
  // the full limit.
  if (!slot->results) {
    // as_tuple delivers the cancel as an error code. Without it, a check that ends in time would
    // surface here as an exception.
    auto wait = slot->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  if (slot->results) co_return std::move(*slot->results);
  co_return std::vector<CheckResult>{fail(
      name,
      fmt::format("no answer within {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(ctx->limits.per_check).count()),
      "see the lines above; a network or a program that hangs")};
}

using Results = std::vector<CheckResult>;

awaitable<Results> check_config(std::shared_ptr<Context> ctx) {
  const std::string path = ctx->agent->settings.config_path;
  // Joining with an absolute path gives that path alone, so the message is right for both kinds.
  const std::string where = (fs::current_path() / path).string();
  auto text = read_file(path);
  if (!text) {
    co_return Results{fail("config", where + " not found or unreadable",
                           "run check in the agent's folder (the one holding config/default.yml, "
                           "/etc/zorvane-agent when installed) or create the file")};
  }
  auto results = check_config_text(where, *text);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    results.push_back(judge_config_mode(where, st.st_mode, st.st_uid, ::geteuid()));
  }
  // Only the first result, from check_config_text, decides this. A file mode that
  // judge_config_mode objects to does not keep the cloud login from being tried.
  ctx->config_ok = results.front().level != CheckLevel::Fail;
  if (ctx->config_ok) {
    // The configuration is read only after its text has passed. Otherwise check_web_port and
    // check_agent work with kDefaultHttpPort.
    auto config = ctx->agent->config->read();
    ctx->http_port = config.get_http_port();
    ctx->send_kernel_config = config.get_send_kernel_config();
  }
  co_return results;
}

awaitable<Results> check_dns(std::shared_ptr<Context> ctx) {
  const std::string base = ctx->agent->settings.api_base_url;
  auto url = boost::urls::parse_uri(base);
  if (!url || url->host().empty()) {
    co_return Results{fail("cloud.dns", "the cloud API URL is not a URL: " + base,
                           "unset ZORVANE_API_URL or correct it")};
  }
  ctx->api_host = url->host();
  // A URL without a port gets its scheme's default: "http" gives 80, anything else 443.
  ctx->api_port =
      url->has_port() ? std::string(url->port()) : (url->scheme() == "http" ? "80" : "443");
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto resolve =
      resolver.async_resolve(ctx->api_host, ctx->api_port, asio::as_tuple(asio::use_awaitable));
  auto [ec, endpoints] = co_await std::move(resolve);
  if (ec) {
    co_return Results{fail("cloud.dns",
                           fmt::format("{} does not resolve: {}", ctx->api_host, ec.message()),
                           "check the device's DNS (resolvectl status, /etc/resolv.conf)")};
  }
  ctx->endpoints = endpoints;
  co_return Results{
      ok("cloud.dns", fmt::format("{} resolves to {}", ctx->api_host,
                                  endpoints.begin()->endpoint().address().to_string()))};
}

awaitable<Results> check_tcp(std::shared_ptr<Context> ctx) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the endpoints in turn until one accepts, so a host with an unreachable first address
  // still passes. On failure, ec is the last attempt's error. The socket closes when the coroutine
  // ends.
  auto connect = asio::async_connect(socket, ctx->endpoints, asio::as_tuple(asio::use_awaitable));
  auto [ec, endpoint] = co_await std::move(connect);
  if (ec) {
    co_return Results{fail(
        "cloud.tcp",
        fmt::format("cannot connect to {} port {}: {}", ctx->api_host, ctx->api_port, ec.message()),
        "check the network, a firewall or proxy between the device and the cloud")};
  }
  co_return Results{ok("cloud.tcp", fmt::format("connected to {}:{}",
                                                endpoint.address().to_string(), endpoint.port()))};
}

// Makes one full request to the API's root. The status is not looked at: a 404 passes as well as a
// 200, because an answer at all is what counts here.
awaitable<Results> check_tls(std::shared_ptr<Context> ctx) {
  net::HttpRequest request;
  request.url = ctx->agent->settings.api_base_url + "/";
  request.timeout = ctx->limits.per_check;
  request.max_redirects = 0;
  auto op = net::http_request(std::move(request));
  auto response = co_await std::move(op);
  if (!response) {
    const std::string& text = response.error().message;
    // Certificate errors caused by a wrong clock are told apart by OpenSSL's wording, since the
    // remedy differs: set the clock, not the CA certificates.
    const bool clock = text.find("not yet valid") != std::string::npos ||
                       text.find("has expired") != std::string::npos;
    co_return Results{
        fail("cloud.tls", text,
             clock ? "the certificate's dates disagree with the device's clock: set the clock"
                   : "the certificate is not trusted here: check the CA certificates "
                     "(ca-certificates, SSL_CERT_FILE) and any TLS-intercepting proxy")};
  }
  ctx->date_header = response->header("Date");
  co_return Results{ok("cloud.tls", "certificate verified for " + ctx->api_host)};
}

// Sends the authorize request itself rather than through a higher call of the API object, so that
// it can tell no answer, an unreadable 200, a 401 and any other status apart, each with its own
// hint. Needs a readable configuration, so all_checks runs it only when config_ok is set.
awaitable<Results> check_authorize(std::shared_ptr<Context> ctx) {
  const cloud::AgentApi& api = *ctx->agent->cloud;
  auto config = api.config();
  auto build = api.build_authorize_request();
  auto body = co_await std::move(build);
  cloud::RestRequest request;
  request.method = boost::beast::http::verb::post;
  request.path = "/agent/authenticate";
  request.body = body.to_json();
  request.body_holds_secret = true;
  request.timeout = ctx->limits.per_check;
  auto op = cloud::send_rest_request(api.base_url(), config, std::move(request));
  auto response = co_await std::move(op);
  if (!response) {
    co_return Results{fail("cloud.authorize", "no answer: " + response.error().message,
                           "see the cloud lines above")};
  }
  if (response->status == 200) {
    ctx->authorization = cloud::AuthorizeResponse::from_json(response->body);
    if (!ctx->authorization) {
      co_return Results{fail("cloud.authorize", "the cloud's answer could not be read",
                             "the cloud API URL may point at something else than the cloud")};
    }
    co_return Results{ok("cloud.authorize", "authorized as " + config.get_agent_id())};
  }
  if (response->status == 401) {
    auto message = cloud::parse_authorize_error(response->body);
    // If the refusal's body cannot be parsed, the raw body is shown instead.
    co_return Results{fail("cloud.authorize", "refused (401): " + message.value_or(response->body),
                           "agent_id or agent_secret in config/default.yml is wrong: copy both "
                           "from the cloud's device page")};
  }
  co_return Results{fail("cloud.authorize", fmt::format("the cloud answered {}", response->status),
                         "try again later; if it persists, contact the cloud's support")};
}

// Opens the command channel's WebSocket with the channel and token that check_authorize received,
// then closes it without reading. It may run only after that check has passed, because the
// authorization is dereferenced at once.
awaitable<Results> check_queue(std::shared_ptr<Context> ctx) {
  const auto& cc = ctx->authorization->command_and_control_channel;
  auto url =
      queue::command_control_consumer_url(ctx->agent->settings.queue_consumer_base_url, cc.channel,
                                          cc.token, queue::get_subscription_name());
  if (!url)
    co_return Results{fail("cloud.queue", url.error(), "the cloud named an unusable topic")};
  net::WsConnectOptions options;
  options.setup_timeout = ctx->limits.per_check;
  auto connect = net::ws_connect(std::move(*url), options);
  auto socket = co_await std::move(connect);
  if (!socket) {
    co_return Results{fail("cloud.queue", "the queue refused the WebSocket: " + socket.error(),
                           "check that WebSockets to the queue host are not blocked by a proxy")};
  }
  (*socket)->close();
  co_return Results{ok("cloud.queue", "the command queue accepts a WebSocket")};
}

// Reads the socket's mode and group for the later hints; none if the path does not exist.
std::optional<EngineSocket> stat_engine_socket(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  EngineSocket socket{path, static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_gid),
                      std::to_string(st.st_gid)};
  // A group without a name, as can happen inside a container, keeps its number as text, set just
  // above. getgrgid's result sits in storage that a later call may overwrite, so the name is taken
  // at once.
  if (const struct group* g = ::getgrgid(st.st_gid); g != nullptr) socket.group = g->gr_name;
  return socket;
}

// The socket path is a reference and the coroutine's body starts only when awaited, so the
// caller's string must live until then. check_engine keeps it in its own frame.
awaitable<net::HttpResult> ask_engine(const std::string& socket, std::string path,
                                      std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.url = std::move(path);
  request.timeout = timeout;
  auto op = net::http_request_unix(socket, std::move(request));
  co_return co_await std::move(op);
}

// Pings the engine first and asks for its identity only after a 200. A failed /version does not
// fail the check: the engine answered, it only stays unnamed, and `podman` keeps the guess made
// from the path.
awaitable<Results> check_engine(std::shared_ptr<Context> ctx) {
  const std::string socket = ctx->agent->engine->socket_path();
  const auto socket_file = stat_engine_socket(socket);
  // Until the engine names itself, its socket's path is the best guess.
  bool podman = socket.find("podman") != std::string::npos;
  auto ping = ask_engine(socket, "/_ping", ctx->limits.per_check);
  auto response = co_await std::move(ping);
  if (!response || response->status != 200) {
    // Connecting to a Unix socket needs write permission on its file. If the file is there but not
    // writable, the hint is about permissions, otherwise about a missing engine.
    const bool denied = socket_file && ::access(socket.c_str(), W_OK) != 0;
    co_return Results{fail(
        "engine",
        fmt::format("no answer at {}: {}", socket,
                    response ? fmt::format("HTTP {}", response->status) : response.error().message),
        denied ? engine_permission_hint(*socket_file, podman)
               : engine_missing_hint(socket, fs::exists(kPodmanSocket)))};
  }
  const std::string api = response->header("Api-Version").value_or("unknown");
  auto version = ask_engine(socket, "/version", ctx->limits.per_check);
  auto described = co_await std::move(version);
  auto identity = described && described->status == 200
                      ? docker::parse_engine_identity(described->body)
                      : std::nullopt;
  Results out;
  if (identity) {
    podman = identity->name == "Podman";
    out.push_back(ok("engine", fmt::format("{} {} answers at {}, API version {}", identity->name,
                                           identity->version, socket, api)));
  } else {
    out.push_back(ok("engine", fmt::format("answers at {}, API version {} (it names itself "
                                           "neither Docker nor Podman)",
                                           socket, api)));
  }
  if (socket_file) out.push_back(judge_engine_socket(*socket_file, podman));
  co_return out;
}

// The registry of an image name ("127.0.0.1:5055/team/app:1" -> "127.0.0.1:5055"); none for
// the engine's default registry.
std::optional<std::string> registry_of(std::string_view image) {
  auto slash = image.find('/');
  // Tested first, so that the colon of a tag is not taken for a port: "app:1" has no slash and so
  // no registry.
  if (slash == std::string_view::npos) return std::nullopt;
  auto first = image.substr(0, slash);
  // The first part counts as a host only with a dot or a colon in it, or as "localhost".
  // "team/app:1" gives none, "localhost/app" gives "localhost".
  if (first.find_first_of(".:") == std::string_view::npos && first != "localhost") {
    return std::nullopt;
  }
  return std::string(first);
}

// The cloud names a registry only in a deployment; the images of the deployed programs say
// which ones it named. The engine is asked to reach each (it asks the registry for the
// image's manifest; nothing is pulled).
// The deployed programs' containers in an engine list: those that carry the agent's labels.
std::vector<json::object> program_containers(std::string_view list_body) {
  std::vector<json::object> out;
  // A list that cannot be parsed gives no containers, the same as an empty one.
  auto v = parse_json(list_body);
  if (!v || !v->is_array()) return out;
  for (const auto& c : v->get_array()) {
    if (!c.is_object()) continue;
    const auto* labels = c.get_object().if_contains("Labels");
    // The label's presence is enough; its value is not read.
    if (labels == nullptr || !labels->is_object() ||
        !labels->get_object().contains(docker::kLabelIsVisible)) {
      continue;
    }
    // Copied, because the parsed document ends with this function.
    out.push_back(c.get_object());
  }
  return out;
}

awaitable<Results> check_registries(std::shared_ptr<Context> ctx) {
  docker::EngineClient& client = *ctx->agent->engine;
  auto list = client.request(boost::beast::http::verb::get, "/containers/json?all=true");
  auto listed = co_await std::move(list);
  if (!listed || listed->status != 200) co_return Results{};  // the engine line says why
  std::map<std::string, std::string> image_of_registry;
  for (const auto& c : program_containers(listed->body)) {
    auto image = string_member(c, "Image");
    if (!image) continue;
    if (auto registry = registry_of(*image)) image_of_registry.emplace(*registry, *image);
  }
  if (image_of_registry.empty()) {
    co_return Results{ok("engine.registry",
                         "no deployed program names a registry yet (the cloud names it at "
                         "the first deployment)")};
  }
  Results out;
  for (const auto& [registry, image] : image_of_registry) {
    auto ask = client.request(boost::beast::http::verb::get, "/distribution/" + image + "/json");
    auto answer = co_await std::move(ask);
    // An engine without this route says nothing about the registry, so the result is a warning,
    // and the loop goes on with the next registry.
    if (answer && engine_lacks_route(answer->status, answer->body)) {
      out.push_back(warn("engine.registry",
                         fmt::format("the engine cannot be asked whether it reaches {} (its "
                                     "API has no /distribution route, as Podman's has not)",
                                     registry),
                         fmt::format("try a pull on the device (podman pull {})", image)));
      continue;
    }
    // Empty for a 200, otherwise the transport error or the message from the engine's error body.
    const std::string text =
        !answer ? answer.error().message
                : (answer->status == 200 ? std::string() : docker::engine_message(answer->body));
    // A registry that refuses the credentials has still been reached, and reaching it is all this
    // check asks.
    const bool reached = answer && (answer->status == 200 || registry_refused_credentials(text));
    if (reached) {
      out.push_back(ok("engine.registry", "the engine reaches " + registry));
    } else {
      out.push_back(fail("engine.registry",
                         fmt::format("the engine cannot reach {}: {}", registry, text),
                         "check the device's route and DNS to the registry, and the engine's "
                         "proxy settings"));
    }
  }
  co_return out;
}

// Inspects each program container, since the list does not carry the log settings, and judges all
// the configurations together in one result. Containers that vanish or cannot be read in between
// are left out.
awaitable<Results> check_program_logs(std::shared_ptr<Context> ctx) {
  docker::EngineClient& client = *ctx->agent->engine;
  auto list = client.request(boost::beast::http::verb::get, "/containers/json?all=true");
  auto listed = co_await std::move(list);
  if (!listed || listed->status != 200) co_return Results{};  // the engine line says why
  // Podman's compatible inspect names every file driver json-file and leaves out its size
  // limit; its own inspect has both.
  auto ping = client.request(boost::beast::http::verb::get, "/_ping");
  auto pinged = co_await std::move(ping);
  // The Libpod-Api-Version header is Podman's mark. Without it, or without an answer to the ping,
  // the Docker path is used.
  const std::string prefix =
      pinged && pinged->header("Libpod-Api-Version") ? "/libpod/containers/" : "/containers/";
  std::vector<ContainerLogConfig> configs;
  for (const auto& c : program_containers(listed->body)) {
    auto id = string_member(c, "Id");
    if (!id) continue;
    auto ask = client.request(boost::beast::http::verb::get, prefix + *id + "/json");
    auto answer = co_await std::move(ask);
    if (!answer || answer->status != 200) continue;  // removed meanwhile
    if (auto config = parse_log_config(answer->body)) configs.push_back(std::move(*config));
  }
  co_return Results{judge_program_logs(configs)};
}

awaitable<Results> check_sudo(std::shared_ptr<Context>) {
  // -l asks whether wg-quick may run without starting it; -n never prompts.
  std::vector<std::string> argv{"timeout", "4", "sudo", "-n", "-l", "wg-quick"};
  auto op = async_run_process(std::move(argv));
  auto run = co_await std::move(op);
  if (!run) {
    co_return Results{
        fail("wireguard.sudo", "cannot run sudo: " + run.error().message(), "install sudo")};
  }
  if (run->exit_code != 0) {
    co_return Results{fail("wireguard.sudo",
                           "`sudo -n wg-quick` needs a password or is not allowed",
                           "allow it without a password in /etc/sudoers.d, for the user the agent "
                           "runs as: wg-quick, sysctl")};
  }
  co_return Results{ok("wireguard.sudo", "`sudo -n wg-quick` runs without a password")};
}

// Looks at the PATH of this process, which may differ from the service's. The missing tools are
// collected first, so one line names them all.
awaitable<Results> check_tools(std::shared_ptr<Context>) {
  std::vector<std::string> missing;
  for (const char* tool : {"wg-quick", "ip", "sysctl"}) {
    if (!on_path(tool)) missing.push_back(tool);
  }
  if (!missing.empty()) {
    co_return Results{
        fail("wireguard.tools", fmt::format("not on PATH: {}", fmt::join(missing, ", ")),
             "install wireguard-tools, iproute2 and procps, or add their folder to PATH")};
  }
  co_return Results{ok("wireguard.tools", "wg-quick, ip and sysctl are on PATH")};
}

awaitable<Results> check_wireguard_dir(std::shared_ptr<Context> ctx) {
  const fs::path dir = ctx->agent->settings.wireguard_dir;
  // A real write: access() says yes to root even on a read-only file system.
  const fs::path probe = dir / fmt::format(".zorvane-check-{}", ::getpid());
  // The pid in the name keeps two checks running at once from using the same probe file. It is
  // opened, closed empty and removed again; an error in removing it is ignored.
  std::FILE* f = std::fopen(probe.c_str(), "w");
  if (f == nullptr) {
    co_return Results{fail(
        "wireguard.dir", fmt::format("{} is not writable: {}", dir.string(), std::strerror(errno)),
        "run the agent as root, or make the folder writable for its user")};
  }
  std::fclose(f);
  std::error_code ec;
  fs::remove(probe, ec);
  co_return Results{ok("wireguard.dir", dir.string() + " is writable")};
}

// Ends early only if the folder is missing, as the other results depend on it. Otherwise it
// reports on owner and mode, on free space and on the stored log positions, each with a line of
// its own.
awaitable<Results> check_programs_root(std::shared_ptr<Context> ctx) {
  const fs::path dir = ctx->agent->settings.programs_dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    co_return Results{fail("programs.dir", dir.string() + " does not exist",
                           "create it: install -d -m 0700 -o root " + dir.string())};
  }
  Results out;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 040700
  // becomes 0700 and passes, while 01700 or 0750 gives a warning.
  const unsigned mode = st.st_mode & 07777;
  if (st.st_uid != 0 || mode != 0700) {
    out.push_back(warn(
        "programs.dir",
        fmt::format("{} is owned by uid {} with mode {:04o}", dir.string(), st.st_uid, mode),
        "programs hold secrets: chown root " + dir.string() + " && chmod 0700 " + dir.string()));
  } else {
    out.push_back(ok("programs.dir", dir.string() + " is root's, mode 0700"));
  }
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast comes
    // before the multiplication so that it is done in 64 bits: 262144 blocks of 4096 bytes are
    // 1073741824 bytes, shown as 1024 MiB.
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const auto mib = free >> 20;
    if (free < ctx->limits.min_free_bytes) {
      out.push_back(warn("programs.space", fmt::format("{} MiB free", mib),
                         "free space: remove unused images (docker image prune) and old files"));
    } else {
      out.push_back(ok("programs.space", fmt::format("{} MiB free", mib)));
    }
  }
  const fs::path positions = positions::log_positions_dir(dir);
  std::vector<std::string> bad;
  std::size_t count = 0;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty range instead of an
  // exception; the result is then "0 position file(s) parse".
  for (const auto& entry : fs::directory_iterator(positions, ec)) {
    if (entry.path().extension() != ".json") continue;
    ++count;
    auto text = read_file(entry.path());
    if (!text || !positions::LogPositions::from_json(*text)) {
      bad.push_back(entry.path().filename().string());
    }
  }
  if (!bad.empty()) {
    out.push_back(
        fail("programs.positions",
             fmt::format("unreadable in {}: {}", positions.string(), fmt::join(bad, ", ")),
             "remove those files: the program's logs are then shipped again from its "
             "container's start"));
  } else {
    out.push_back(ok("programs.positions", fmt::format("{} position file(s) parse", count)));
  }
  co_return out;
}

// The local page's /state, from this machine.
awaitable<std::optional<std::string>> local_state(std::uint16_t port,
                                                  std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/state", port);
  request.timeout = limit;
  auto op = net::http_request(std::move(request));
  auto response = co_await std::move(op);
  if (!response || response->status != 200) co_return std::nullopt;
  auto v = parse_json(response->body);
  if (!v || !v->is_object()) co_return std::nullopt;
  co_return string_member(v->get_object(), "state");
}

// Binds the port for a moment on all IPv4 addresses, as the agent's own web server does. If that
// fails, the port's holder is asked for its state: the agent there is fine, another program is
// not.
awaitable<Results> check_web_port(std::shared_ptr<Context> ctx) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), ctx->http_port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Without this, connections left in TIME_WAIT by an agent that has just stopped would make the
  // port look taken. On Linux, a program still listening makes the bind fail all the same.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Closed before anything else, so that the check does not hold the port itself. The steps above
  // stop at the first error, and ec keeps it for the message.
  acceptor.close();
  if (!ec) co_return Results{ok("web.port", fmt::format("port {} is free", ctx->http_port))};
  auto ask = local_state(ctx->http_port, ctx->limits.per_check);
  auto state = co_await std::move(ask);
  if (state) {
    co_return Results{ok("web.port", fmt::format("port {} is held by the agent", ctx->http_port))};
  }
  co_return Results{
      fail("web.port",
           fmt::format("port {} is taken by another program: {}", ctx->http_port, ec.message()),
           "stop that program (ss -ltnp) or set another http_port")};
}

awaitable<Results> check_agent(std::shared_ptr<Context> ctx) {
  std::string unit;
  // This folder exists only where systemd is the running init; elsewhere systemctl could not
  // answer, and the unit is left out of the text.
  if (fs::exists("/run/systemd/system") && on_path("systemctl")) {
    std::vector<std::string> argv{"timeout", "4", "systemctl", "is-active", kUnitName};
    auto op = async_run_process(std::move(argv));
    auto run = co_await std::move(op);
    if (run) {
      // The exit code is not looked at: is-active exits non-zero for a stopped unit but still
      // prints its state, such as "inactive".
      std::string state(cloud::trim(run->out));
      unit = fmt::format("unit {} is {}", kUnitName, state.empty() ? "unknown" : state);
    }
  }
  auto ask = local_state(ctx->http_port, ctx->limits.per_check);
  auto state = co_await std::move(ask);
  if (!state) {
    co_return Results{warn("agent",
                           fmt::format("not answering on port {}{}", ctx->http_port,
                                       unit.empty() ? "" : " (" + unit + ")"),
                           "start it: systemctl start zorvane-agent; its log: journalctl -u "
                           "zorvane-agent")};
  }
  // Any state other than "online" is shown as autonomous.
  const std::string mode = *state == "online" ? "online" : "autonomous";
  co_return Results{
      ok("agent", fmt::format("running, {}{}", mode, unit.empty() ? "" : " (" + unit + ")"))};
}

// Collects three facts for judge_kernel_config_link: the default route's device, whether the
// running kernel's configuration is under /boot, and whether the agent is set to send it. A
// command that fails leaves its fact empty or false and does not fail the check.
awaitable<Results> check_kernel_config(std::shared_ptr<Context> ctx) {
  std::vector<std::string> argv{"timeout", "4", "ip", "--json", "route", "list"};
  auto op = async_run_process(std::move(argv));
  auto routes = co_await std::move(op);
  std::optional<std::string> device;
  if (routes && routes->exit_code == 0) device = default_route_device(routes->out);
  std::vector<std::string> uname{"uname", "-r"};
  auto op2 = async_run_process(std::move(uname));
  auto release = co_await std::move(op2);
  bool exists = false;
  if (release) {
    std::error_code ec;
    // uname ends its output with a newline, which would become part of the path: "6.1.0\n" is
    // trimmed to give /boot/config-6.1.0.
    exists = fs::exists(fmt::format("/boot/config-{}", cloud::trim(release->out)), ec);
  }
  co_return Results{judge_kernel_config_link(device, exists, ctx->send_kernel_config)};
}

// Runs everything in order and gathers the results. Only the cloud steps depend on each other; the
// local ones run whatever failed before, so a device without a network still gets a full report.
awaitable<Results> all_checks(std::shared_ptr<Context> ctx) {
  Results out;
  // Appends a check's results and says whether it passed; a check with no results passes. The
  // lambda captures by reference, so each call must be awaited before this coroutine ends.
  auto step = [&](const char* name, CheckFn fn) -> awaitable<bool> {
    auto op = limited(name, std::move(fn), ctx);
    auto results = co_await std::move(op);
    const bool passed = !any_failed(results);
    out.insert(out.end(), results.begin(), results.end());
    co_return passed;
  };
  co_await step("config", check_config);
  // The cloud, in the order a connection needs them: the first failure ends the chain.
  using Steps = std::vector<std::pair<const char*, CheckFn>>;
  const Steps connection{
      {"cloud.dns", check_dns}, {"cloud.tcp", check_tcp}, {"cloud.tls", check_tls}};
  bool reached = true;
  for (const auto& [name, fn] : connection) {
    auto s = step(name, fn);
    reached = co_await std::move(s);
    if (!reached) break;
  }
  if (reached) {
    // The clock is judged even when the configuration failed: it needs only the Date header of the
    // TLS step.
    out.push_back(
        judge_clock(ctx->date_header, std::chrono::system_clock::now(), ctx->limits.clock_skew));
    if (ctx->config_ok) {
      auto s = step("cloud.authorize", check_authorize);
      if (co_await std::move(s)) {
        auto q = step("cloud.queue", check_queue);
        co_await std::move(q);
      }
    }
  }
  const Steps local{{"engine", check_engine},
                    {"engine.registry", check_registries},
                    {"engine.logs", check_program_logs},
                    {"wireguard.sudo", check_sudo},
                    {"wireguard.tools", check_tools},
                    {"wireguard.dir", check_wireguard_dir},
                    {"programs.dir", check_programs_root},
                    {"web.port", check_web_port},
                    {"agent", check_agent},
                    {"kernel_config", check_kernel_config}};
  for (const auto& [name, fn] : local) {
    auto s = step(name, fn);
    co_await std::move(s);
  }
  co_return out;
}

}  // namespace

std::vector<CheckResult> run_checks(AgentContextPtr context, const CheckLimits& limits) {
  // Work left behind by a check out of time (a child process on the blocking pool) may
  // still complete into this context after the checks are done: it lives with the process.
  static auto* ioc = new asio::io_context(1);
  auto ctx = std::make_shared<Context>();
  ctx->agent = std::move(context);
  ctx->limits = limits;
  auto done = asio::co_spawn(*ioc, all_checks(ctx), asio::use_future);
  // Turns the loop one handler at a time and stops once the results are ready. run() would go on
  // until the work of checks out of time had ended too, which is the wait the limit is meant to
  // spare. wait_for(0s) only looks and does not block.
  while (done.wait_for(0s) != std::future_status::ready) {
    if (ioc->run_one() == 0) break;
  }
  return done.get();
}

// Returns 0 when no check failed, 1 when one did and 2 when the agent's folder could not be
// entered. The folder comes first because check_config resolves a relative configuration path
// against the current one.
int check_main(bool json, const std::optional<std::string>& config, AgentContextPtr context) {
  if (!enter_agent_folder(config)) return 2;
  auto results = run_checks(std::move(context));
  const std::string text = json ? format_checks_json(results) : format_checks_text(results);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed here so that the report is written out before the caller acts on the exit code.
  std::fflush(stdout);
  return any_failed(results) ? 1 : 0;
}

}  // namespace zorvane::app
