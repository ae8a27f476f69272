/*
 * Builds a support archive: facts about the agent, the system, the engine and the programs folder
 * are written as files into a temporary staging folder, which tar then packs. A part that cannot
 * be had is noted in the Collector and does not stop the rest. Secrets are handled twice: parts
 * with a known structure are redacted as they are written, and the values found in the
 * configuration and in container environments are gathered in one list. That list is complete only
 * after the engine step, so the scrub over all files runs after the collecting and before tar.
 */
#include "app/support_bundle.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "app/check.h"
#include "core/asio.h"
#include "core/base64.h"
#include "core/config.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/version.h"
#include "docker/docker_manager.h"
#include "net/http_client.h"
#include "positions/log_positions.h"

namespace zorvane::app {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Each external command and each request gives up after this; `check` runs its own checks
// of 5 s each one after the other, so it gets longer.
constexpr std::chrono::seconds kCommandLimit{10};
constexpr std::chrono::seconds kCheckLimit{60};
constexpr std::chrono::seconds kRequestLimit{5};
constexpr const char* kUnit = "zorvane-agent";

// Matches anywhere in the lower-cased key, so "apiToken" is caught, and so is a harmless "author"
// through "auth". The cast to unsigned char is needed because tolower is undefined for negative
// char values.
bool names_a_secret(std::string key) {
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"secret", "password", "passwd", "token", "auth", "credential"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

// A YAML::Node is a handle to shared data, so the assignment changes the caller's tree although
// the node is passed by value. Under a key that names a secret the whole value is replaced, even
// when it is a mapping.
void redact_node(YAML::Node node) {
  if (!node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it->first.IsScalar() && names_a_secret(it->first.Scalar())) {
      it->second = std::string(kRedacted);
    } else {
      redact_node(it->second);
    }
  }
}

// The bundle's folder, filled file by file; what could not be had goes to missing.txt.
class Collector {
 public:
  explicit Collector(fs::path dir) : dir_(std::move(dir)) {}

  // `name` may hold a subfolder, which the caller must have created. A file that cannot be opened
  // also ends in missing(), since writing to an unopened stream sets its fail state.
  void put(const std::string& name, const std::string& text) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << text;
    if (!out) missing(name, "could not be written to the staging folder");
  }
  void missing(const std::string& what, const std::string& why) {
    missing_ += what + ": " + why + "\n";
  }
  const std::string& missing_text() const { return missing_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string missing_;
};

// The program under `timeout`, so that no command can hold the bundle: its output when it
// ran to its end, else none with the reason noted.
std::optional<ProcessResult> run_limited(Collector& c, const std::string& what,
                                         std::vector<std::string> argv,
                                         std::chrono::seconds limit = kCommandLimit) {
  // timeout sends SIGTERM at the limit and SIGKILL 2 s later, so a command under the default limit
  // is stopped after 12 s at the latest.
  std::vector<std::string> full{"timeout", "--kill-after=2", std::to_string(limit.count())};
  full.insert(full.end(), argv.begin(), argv.end());
  auto run = run_process(full);
  if (!run) {
    c.missing(what, "could not start: " + run.error().message());
    return std::nullopt;
  }
  // timeout exits with 124 when the limit ended the command, and 137 is 128 + 9, a death by
  // SIGKILL. Other codes, apart from 127 below, go back to the caller with the output, as a
  // failing command may still have said something useful.
  if (run->exit_code == 124 || run->exit_code == 137) {
    c.missing(what, "gave no answer within " + std::to_string(limit.count()) + " s");
    return std::nullopt;
  }
  if (run->exit_code == 127) {
    c.missing(what, argv.front() + " is not installed");
    return std::nullopt;
  }
  return std::move(*run);
}

// One operation on a loop of its own, abandoned after `limit`.
template <typename T>
std::optional<T> await_for(awaitable<T> op, std::chrono::seconds limit) {
  asio::io_context ioc(1);
  // The lambda captures nothing: `op` and `limit` are parameters, so they are kept in the
  // coroutine's own frame while it is suspended.
  auto body = [](awaitable<T> op, std::chrono::seconds limit) -> awaitable<std::optional<T>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
    auto first = co_await std::move(race);
    // Index 0 means that `op` finished first; otherwise the timer did. The || operator cancels the
    // loser, which lets ioc.run() return.
    if (first.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  };
  auto done = asio::co_spawn(ioc, body(std::move(op), limit), asio::use_future);
  ioc.run();
  try {
    return done.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

awaitable<net::HttpResult> local_get(std::uint16_t port, std::string path) {
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = kRequestLimit;
  auto op = net::http_request(std::move(request));
  co_return co_await std::move(op);
}

// `client` is held by reference across the suspension, so it must outlive the operation; await_for
// blocks its caller until then.
awaitable<net::HttpResult> engine_get(docker::EngineClient& client, std::string path) {
  auto op = client.request(boost::beast::http::verb::get, std::move(path));
  co_return co_await std::move(op);
}

// Three layers can fail: no result within the limit, a transport error inside the result, or a
// status other than 200. Each is noted under `what` with its own reason, so a caller only has to
// skip the part on none.
std::optional<std::string> engine_text(Collector& c, docker::EngineClient& client,
                                       const std::string& what, const std::string& path) {
  auto answer = await_for(engine_get(client, path), kRequestLimit);
  if (!answer) {
    c.missing(what, "the engine gave no answer in time");
  } else if (!*answer) {
    c.missing(what, "the engine did not answer: " + (*answer).error().message);
  } else if ((*answer)->status != 200) {
    c.missing(what, "the engine answered HTTP " + std::to_string((*answer)->status));
  } else {
    return std::move((*answer)->body);
  }
  return std::nullopt;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string self_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("zorvane-agent") : p.string();
}

std::string utc_stamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The configuration: what it says (redacted), its port and its secret for the final scrub.
struct ConfigFacts {
  std::uint16_t http_port = kDefaultHttpPort;
  std::vector<std::string> secrets;
};

// Reads the same keys as redact_node, but keeps the values, so that scrub can find them in other
// files. A mapping under such a key is searched further, as only a scalar can be looked for as
// text.
void collect_secret_values(const YAML::Node& node, std::vector<std::string>& out) {
  if (!node.IsMap()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it->first.IsScalar() && names_a_secret(it->first.Scalar()) && it->second.IsScalar()) {
      out.push_back(it->second.Scalar());
    } else {
      collect_secret_values(it->second, out);
    }
  }
}

ConfigFacts collect_config(Collector& c, const std::string& path) {
  ConfigFacts facts;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    c.missing("config.yml", fs::absolute(path).string() + " cannot be read");
    return facts;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    YAML::Node root = YAML::Load(text.str());
    collect_secret_values(root, facts.secrets);
    if (root.IsMap() && root["http_port"] && root["http_port"].IsScalar()) {
      // Text that is no number becomes 0, and the range check then keeps the default port: 70000
      // or "abc" both leave kDefaultHttpPort.
      const int port = root["http_port"].as<int>(0);
      if (port > 0 && port < 65536) facts.http_port = static_cast<std::uint16_t>(port);
    }
  } catch (const YAML::Exception&) {
  }
  auto redacted = redact_config(text.str());
  if (redacted) {
    c.put("config.yml", *redacted);
  } else {
    c.missing("config.yml", "the configuration does not parse as a YAML mapping; left out");
  }
  return facts;
}

void collect_engine(Collector& c, const std::shared_ptr<docker::EngineClient>& client,
                    std::vector<std::string>& secrets) {
  if (auto v = engine_text(c, *client, "engine-version.json", "/version")) {
    c.put("engine-version.json", *v);
  }
  if (auto v = engine_text(c, *client, "engine-info.json", "/info")) c.put("engine-info.json", *v);
  // The variable may share its name with the namespace, since a name before :: is looked up among
  // namespaces and types only.
  auto docker = docker::DockerManager(client);
  auto listed = await_for(docker.list_summaries(true), kRequestLimit);
  if (!listed || !*listed) {
    c.missing("containers/", "the engine did not list its containers");
    return;
  }
  std::error_code ec;
  fs::create_directories(c.dir() / "containers", ec);
  for (const auto& s : **listed) {
    // The label's presence decides, not its value; other containers are left out of the bundle.
    if (!s.labels || !s.labels->contains(docker::kLabelIsVisible)) continue;
    // The engine's names start with a slash: "/web" becomes containers/web.json. A container
    // without a name is filed under its id.
    std::string name = s.names.empty() ? s.id : s.names.front();
    while (name.starts_with('/')) name.erase(0, 1);
    const std::string file = "containers/" + name + ".json";
    auto inspect = engine_text(c, *client, file, "/containers/" + s.id + "/json");
    if (!inspect) continue;
    // The environment's values go into the final scrub too, wherever else they show.
    if (auto doc = json::parse(*inspect, ec = {}); !ec && doc.is_object()) {
      if (auto* env = doc.as_object().if_contains("Config"); env && env->is_object()) {
        if (auto* list = env->as_object().if_contains("Env"); list && list->is_array()) {
          for (const auto& e : list->as_array()) {
            if (!e.is_string()) continue;
            std::string_view kv = e.as_string();
            auto eq = kv.find('=');
            // Split at the first '=' only, so "OPTS=a=b" gives "a=b". An entry without '=' has no
            // value to remember.
            if (eq != std::string_view::npos) secrets.emplace_back(kv.substr(eq + 1));
          }
        }
      }
    }
    // Written after the loop above has read the values, which redact_inspect replaces in the
    // stored copy.
    c.put(file, redact_inspect(*inspect));
  }
}

void collect_programs_root(Collector& c, const std::string& root) {
  std::error_code ec;
  fs::path positions = positions::log_positions_dir(root);
  if (fs::is_directory(positions, ec)) {
    fs::create_directories(c.dir() / "log_positions", ec);
    for (const auto& e : fs::directory_iterator(positions, ec)) {
      const auto name = e.path().filename().string();
      std::ifstream in(e.path(), std::ios::binary);
      if (!in) {
        c.missing("log_positions/" + name, "cannot be read");
        continue;
      }
      std::stringstream text;
      text << in.rdbuf();
      c.put("log_positions/" + name, text.str());
    }
  } else {
    c.missing("log_positions/", positions.string() + " is no readable folder");
  }
  std::string space;
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) == 0) {
    // The parameter widens the block count to 64 bits before the multiplication, so large disks do
    // not overflow where the system's types are narrower. For example, 262144 blocks of 4096 bytes
    // are 1024 MiB.
    const auto mib = [&](unsigned long long blocks) { return blocks * st.f_frsize / (1 << 20); };
    space = "programs root " + root + ": " + std::to_string(mib(st.f_bavail)) + " MiB free of " +
            std::to_string(mib(st.f_blocks)) + " MiB\n\n";
  } else {
    c.missing("disk.txt (free space)", root + ": " + std::strerror(errno));
  }
  // "--" keeps a root that starts with '-' from being read as an option. The exit code is not
  // looked at: du fails on one unreadable folder but still prints a total, and its errors are kept
  // beside it.
  if (auto du = run_limited(c, "disk.txt (usage)", {"du", "-sk", "--", root})) {
    space += "du -sk (KiB):\n" + du->out + du->err;
  }
  if (!space.empty()) c.put("disk.txt", space);
}

void collect_system(Collector& c) {
  if (auto r = run_limited(c, "uname.txt", {"uname", "-a"})) c.put("uname.txt", r->out);
  std::string net;
  // Each command has its own label in missing.txt, so one that is not installed costs only its
  // section of network.txt.
  if (auto r = run_limited(c, "network.txt (ip route)", {"ip", "route", "show", "table", "all"})) {
    net += "$ ip route show table all\n" + r->out + r->err + "\n";
  }
  if (auto r = run_limited(c, "network.txt (ip -6 route)", {"ip", "-6", "route"})) {
    net += "$ ip -6 route\n" + r->out + r->err + "\n";
  }
  if (auto r = run_limited(c, "network.txt (ip -brief link)", {"ip", "-brief", "link"})) {
    net += "$ ip -brief link\n" + r->out + r->err;
  }
  if (!net.empty()) c.put("network.txt", net);

  // systemctl itself says when systemd is not running ("not been booted with systemd").
  for (const auto& [file, verb] :
       {std::pair{"unit.txt", "cat"}, std::pair{"unit-state.txt", "show"}}) {
    auto r = run_limited(c, file, {"systemctl", verb, "--no-pager", kUnit});
    if (!r) continue;
    // A failure that still printed something is kept as a file; only one with empty output goes to
    // missing.txt, with systemctl's own words as the reason.
    if (r->exit_code != 0 && r->out.empty()) {
      c.missing(file, trimmed(r->err));
    } else {
      c.put(file, redact_text(r->out + r->err));
    }
  }
  if (auto r = run_limited(c, "journal.txt",
                           {"journalctl", "-u", kUnit, "--since", "-24h", "--no-pager", "-o",
                            "short-iso-precise"})) {
    std::string text = r->out;
    // journalctl's error text is added here, as it may tell why there are no entries.
    if (text.empty() || text.find("-- No entries --") != std::string::npos) {
      text = "no journal entries of " + std::string(kUnit) + " in the last 24 hours\n" + r->err;
    }
    c.put("journal.txt", redact_text(std::move(text)));
  }
}

void collect_agent(Collector& c, std::uint16_t port) {
  const std::string self = self_path();
  c.put("version.txt", std::string(kAgentVersion) + "\n");
  // The exit code is ignored, so the report of a check that found problems is kept as well.
  if (auto r = run_limited(c, "check.json", {self, "check", "--json"}, kCheckLimit)) {
    c.put("check.json", r->out);
  }
  if (auto r = run_limited(c, "status.json", {self, "status", "--json"})) {
    // A status command that fails writes its reason to stderr and no document, hence the different
    // handling from check.json.
    if (r->exit_code == 0) {
      c.put("status.json", r->out);
    } else {
      c.missing("status.json", trimmed(r->err));
    }
  }
  auto scraped = await_for(local_get(port, "/metrics"), kRequestLimit);
  if (scraped && *scraped && (*scraped)->status == 200) {
    c.put("metrics.txt", (*scraped)->body);
  } else {
    c.missing("metrics.txt", "the agent did not answer on 127.0.0.1:" + std::to_string(port));
  }
}

// Must run after the last file is written and the last secret is known: the metrics, for one, are
// stored before any container environment has been read.
void scrub_folder(const fs::path& dir, const std::vector<std::string>& secrets) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    const std::string before = text.str();
    std::string after = scrub(before, secrets);
    // Only files that changed are rewritten. The whole text is already in memory, so truncating
    // the file loses nothing that is still to be read.
    if (after != before) std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << after;
  }
}

}  // namespace

// The text is emitted from the parsed tree, so comments and the original layout do not reach the
// bundle. An empty file parses as null, not as a mapping, and gives none.
std::optional<std::string> redact_config(const std::string& yaml_text) {
  try {
    YAML::Node root = YAML::Load(yaml_text);
    if (!root.IsMap()) return std::nullopt;
    redact_node(root);
    YAML::Emitter out;
    out << root;
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::string redact_inspect(const std::string& inspect_json) {
  std::error_code ec;
  auto doc = json::parse(inspect_json, ec);
  if (ec || !doc.is_object()) return inspect_json;
  if (auto* config = doc.as_object().if_contains("Config"); config && config->is_object()) {
    if (auto* env = config->as_object().if_contains("Env"); env && env->is_array()) {
      for (auto& e : env->as_array()) {
        if (!e.is_string()) continue;
        std::string kv(e.as_string());
        const auto eq = kv.find('=');
        // The name stays and the value goes: "PORT=80" keeps "PORT=" followed by the mark. An
        // entry without '=' gets both the sign and the mark.
        e = (eq == std::string::npos ? kv : kv.substr(0, eq)) + "=" + std::string(kRedacted);
      }
    }
  }
  return json::serialize(doc);
}

std::string redact_text(std::string text) {
  // A key naming a secret, its separator (":", "=", a JSON quote, "Bearer"/"Basic"), its value.
  static const std::regex kKeyed(
      R"(((?:password|passwd|secret|token|authorization|x-registry-auth|credential|cookie|api-?key)[A-Za-z_-]*"?\s*[:=]\s*"?(?:(?:Bearer|Basic)\s+)?)[^\s",&;]+)",
      std::regex::icase);
  // $1 puts back the key, the separator and a scheme word, so "Authorization: Bearer abc" loses
  // only "abc" and still shows what kind of value was there.
  text = std::regex_replace(text, kKeyed, "$1" + std::string(kRedacted));
  // systemd's Environment= lines: every value (a drop-in may pass anything).
  static const std::regex kAssignment(R"(([A-Za-z_][A-Za-z0-9_]*)=("[^"]*"|\S+))");
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Environment=") != std::string::npos) {
      // The part up to and including "Environment=" is set aside because it fits kAssignment
      // itself: on "Environment=A=1" the pattern would take "Environment" as the name and "A=1" as
      // the value, and the variable's name would be lost.
      const auto at = line.find("Environment=") + std::string_view("Environment=").size();
      std::string rest = line.substr(at);
      rest = std::regex_replace(rest, kAssignment, "$1=" + std::string(kRedacted));
      line = line.substr(0, at) + rest;
    }
    out += line;
    out += '\n';
  }
  // The loop ends each line with a newline, so the last one is taken off when the input had none:
  // "a" stays "a".
  if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // Short values (a "1", a "true") are everywhere: those are left to the structural
    // redaction of the places they come from.
    if (secret.size() < 4 || secret == kRedacted) continue;
    // A value can turn up encoded, in a header or a URL for instance: "a b/c" is also looked for
    // as "a%20b%2Fc" and in base64.
    const std::string forms[] = {secret, base64::encode(secret),
                                 boost::urls::encode(secret, boost::urls::unreserved_chars)};
    for (const auto& form : forms) {
      for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
        text.replace(at, form.size(), kRedacted);
        // Continues behind the inserted mark, so the loop ends even when the value is itself a
        // part of the mark.
        at += kRedacted.size();
      }
    }
  }
  return text;
}

std::string default_bundle_name() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero at its end survives a host name that
  // fills the rest.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "unknown");
  std::string h = host;
  for (auto& ch : h) {
    // A slash would split the file name into folders.
    if (ch == '/' || ch == ' ') ch = '_';
  }
  return "zorvane-agent-support-" + h + "-" + utc_stamp() + ".tar.gz";
}

int support_bundle_main(const std::optional<std::string>& output,
                        const std::optional<std::string>& config, const AgentContext& context) {
  // Made absolute before enter_agent_folder, so that a relative --output refers to the folder the
  // command was called from.
  const fs::path target =
      fs::absolute(output ? fs::path(*output) : fs::path(default_bundle_name()));
  std::string stem = target.filename().string();
  for (const char* ext : {".tar.gz", ".tgz"}) {
    // The archive unpacks into one folder named after it: "case.tar.gz" gives "case". A name that
    // is nothing but the extension is kept whole, as the comparison is strict.
    if (stem.size() > std::strlen(ext) && stem.ends_with(ext)) {
      stem.resize(stem.size() - std::strlen(ext));
      break;
    }
  }
  // An empty stem, "." or ".." would make `dir` the staging folder itself or its parent, so a
  // fixed name takes over.
  if (stem.empty() || stem == "." || stem == "..") stem = "zorvane-agent-support";

  // mkdtemp replaces the X's in this string with the name it chose and creates the folder for this
  // user only.
  std::string tmpl = (fs::temp_directory_path() / "zorvane-support-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "Cannot make a staging folder in %s: %s\n",
                 fs::temp_directory_path().c_str(), std::strerror(errno));
    return 1;
  }
  const fs::path staging = tmpl;
  const fs::path dir = staging / stem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  Collector c(dir);

  // As check and status: in the agent's folder (--config, else the one they would read).
  if (!enter_agent_folder(config)) {
    fs::remove_all(staging, ec);
    return 2;
  }
  auto facts = collect_config(c, context.settings.config_path);
  collect_agent(c, facts.http_port);
  collect_system(c);
  collect_engine(c, context.engine, facts.secrets);
  collect_programs_root(c, context.settings.programs_dir);
  // Comes after the last collector, so that the list of gaps is complete, and before the scrub, so
  // that the reasons in it are scrubbed too.
  c.put("missing.txt",
        c.missing_text().empty() ? "nothing: every part was read\n" : c.missing_text());
  scrub_folder(dir, facts.secrets);

  int rc = 1;
  // A second Collector, used only to catch the reason why tar could not run; missing.txt is
  // already written by now.
  Collector archive(staging);
  if (auto tar = run_limited(archive, target.string(),
                             {"tar", "-C", staging.string(), "-czf", target.string(), stem})) {
    if (tar->exit_code == 0) {
      rc = 0;
    } else {
      std::fprintf(stderr, "tar could not write %s: %s", target.c_str(), tar->err.c_str());
    }
  } else {
    std::fprintf(stderr, "Could not write %s: %s", target.c_str(), archive.missing_text().c_str());
  }
  // Removed whether or not tar succeeded, so the collected files do not stay behind in the
  // temporary folder.
  fs::remove_all(staging, ec);
  // The path is all that goes to stdout, so a script can take it from there.
  if (rc == 0) std::printf("%s\n", target.c_str());
  return rc;
}

}  // namespace zorvane::app
