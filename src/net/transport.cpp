#include "net/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "net/tls_session_cache.h"

namespace zorvane::net::detail {

using Clock = std::chrono::steady_clock;

boost::system::result<Target, std::string> parse_target(const std::string& url,
                                                        std::string_view plain,
                                                        std::string_view secure) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "Invalid URL: " + parsed.error().message();
  const boost::urls::url_view& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == plain) {
    t.tls = false;
  } else if (scheme == secure) {
    t.tls = true;
  } else {
    return "Unsupported URL scheme: " + scheme;
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::string("URL has no host");
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
  } else {
    t.host = u.host();
  }
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_target());
  // An empty path with the query x=1 gives "?x=1", which becomes "/?x=1", since a request line
  // needs the leading slash.
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

struct Watchdog::State {
  State(const asio::any_io_executor& strand, Clock::time_point d, std::shared_ptr<Abort> a)
      : timer(strand), deadline(d), abort(std::move(a)) {}
  asio::steady_timer timer;
  Clock::time_point deadline;
  std::shared_ptr<Abort> abort;
  bool stopped = false;
  bool fired = false;
};

namespace {

void arm(const std::shared_ptr<Watchdog::State>& state) {
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([state](error_code ec) {
    if (ec || state->stopped) return;
    if (Clock::now() < state->deadline) {
      arm(state);
      return;
    }
    state->fired = true;
    state->abort->fire();
  });
}

}  // namespace

Watchdog::Watchdog(const asio::any_io_executor& strand, Clock::time_point deadline,
                   std::shared_ptr<Abort> abort)
    : state_(std::make_shared<State>(strand, deadline, std::move(abort))) {
  arm(state_);
}

void Watchdog::move_to(Clock::time_point deadline) {
  state_->deadline = deadline;
}

void Watchdog::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  state_->timer.cancel();
}

bool Watchdog::fired() const {
  return state_ && state_->fired;
}

Watchdog start_watchdog(const Strand& strand, std::optional<Clock::time_point> deadline,
                        std::shared_ptr<Abort> abort) {
  if (!deadline) return {};
  return Watchdog(strand, *deadline, std::move(abort));
}

IdleWatchdog::IdleWatchdog(const Strand& strand, std::optional<std::chrono::milliseconds> idle,
                           std::shared_ptr<Abort> abort) {
  if (!idle) return;
  idle_ = *idle;
  dog_ = Watchdog(strand, Clock::now() + idle_, std::move(abort));
}

std::shared_ptr<asio::ssl::context> make_client_tls_context() {
  // One context for every connection: building one reads and parses the trusted roots,
  // which costs more than the connection's own handshake. It is built again when the roots
  // may have changed: another place named (SSL_CERT_FILE, SSL_CERT_DIR) or the file or
  // folder rewritten, as by a system update of the trusted roots.
  static std::mutex mutex;
  static std::shared_ptr<asio::ssl::context> shared;
  static std::string shared_key;
  // Describes one place by path, size, modification time and inode, or by path and "|-" when stat
  // fails, so a file that appears or is replaced alters the key.
  auto place = [](const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    std::string path = v != nullptr ? v : fallback;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + "|-";
    return fmt::format("{}|{}|{}.{}|{}", path, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ino);
  };
  // Taken before the roots are read: if a file changes while the context is being built, the
  // stored key is the older one and the next call builds again.
  std::string key = place(X509_get_default_cert_file_env(), X509_get_default_cert_file()) + '\n' +
                    place(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  // Held through the build, so concurrent callers wait for one context instead of each building
  // their own.
  std::lock_guard lock(mutex);
  if (shared && shared_key == key) return shared;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  // Sessions are kept only for the connections that offer one (the REST client's).
  enable_session_cache(ctx->native_handle());
  // A long-lived connection is idle most of the time; its record buffers (about 34 KB) are
  // given back between reads and writes instead of being held for its whole life.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  shared = ctx;
  shared_key = std::move(key);
  return ctx;
}

awaitable<boost::system::result<Socket, error_code>> connect_tcp(
    const Strand& strand, const Target& target, const std::shared_ptr<Abort>& abort) {
  error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  const auto literal = asio::ip::make_address(target.host, ec);
  unsigned short port = 0;
  const char* port_end = target.port.data() + target.port.size();
  // The whole port text must be a number that fits 16 bits: "443" takes the shortcut, while
  // "65536" goes to the resolver.
  const auto parsed = std::from_chars(target.port.data(), port_end, port);
  if (!ec && parsed.ec == std::errc() && parsed.ptr == port_end) {
    // An address literal needs no lookup, and the resolver's lookup runs on a thread of
    // its own: a hand-off each way on every connection.
    endpoints.emplace_back(literal, port);
  } else {
    ec.clear();
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand);
    abort->set([resolver] { resolver->cancel(); });
    auto results = co_await resolver->async_resolve(target.host, target.port,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto socket = std::make_shared<asio::ip::tcp::socket>(strand);
  // Replaces the resolver's action: from here on, closing the socket is what ends the pending
  // connect. The action shares ownership, so the socket it closes still exists.
  abort->set([socket] {
    error_code ignored;
    socket->close(ignored);
  });
  co_await asio::async_connect(*socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  // The socket is about to be moved out, so the action that would close it has to go first.
  abort->set(nullptr);
  if (ec) co_return ec;
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  boost::system::result<Socket, error_code> connected(Socket(std::move(*socket)));
  co_return std::move(connected);
}

awaitable<boost::system::result<Socket, error_code>> connect_unix(
    const Strand& strand, const std::string& path, const std::shared_ptr<Abort>& abort) {
  auto socket = std::make_shared<asio::local::stream_protocol::socket>(strand);
  abort->set([socket] {
    error_code ignored;
    socket->close(ignored);
  });
  error_code ec;
  co_await socket->async_connect(asio::local::stream_protocol::endpoint(path),
                                 asio::redirect_error(asio::use_awaitable, ec));
  abort->set(nullptr);
  if (ec) co_return ec;
  boost::system::result<Socket, error_code> connected(Socket(std::move(*socket)));
  co_return std::move(connected);
}

awaitable<std::optional<std::string>> tls_handshake(TlsStream& stream, const std::string& host) {
  // The expected peer must be set before the handshake: verify_peer alone checks the certificate
  // chain, not whether the certificate belongs to this host.
  SSL* ssl = stream.native_handle();
  error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  bool is_ip = !addr_ec;
  if (is_ip) {
    // An IP literal is matched against the certificate's IP addresses, never its names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      co_return "Invalid IP address for verification: " + host;
  } else {
    // SNI carries DNS names only, which is why the IP branch sends none.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (SSL_set1_host(ssl, host.c_str()) != 1) co_return "Invalid host name: " + host;
  }
  error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::nullopt;
  long verify = SSL_get_verify_result(ssl);
  std::string text = ec.message();
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  co_return text;
}

awaitable<boost::system::result<void, OpenError>> open_stream(ClientStream& stream,
                                                              const Strand& strand,
                                                              const asio::any_io_executor* bind_to,
                                                              const Target& target,
                                                              asio::ssl::context* tls, bool resume,
                                                              const std::shared_ptr<Abort>& abort) {
  auto failed = [&](const error_code& ec) {
    return OpenError{abort->fired ? error_code(asio::error::timed_out) : ec, describe(ec, *abort)};
  };
  auto connected = co_await connect_tcp(strand, target, abort);
  if (!connected) co_return failed(connected.error());
  if (bind_to) {
    auto moved = rebind(std::move(*connected), *bind_to);
    if (!moved) co_return failed(moved.error());
    connected = std::move(moved);
  }
  abort->set([&stream] { stream.close(); });
  if (!target.tls) {
    stream.plain.emplace(std::move(*connected));
    co_return boost::system::result<void, OpenError>();
  }
  auto& secure = stream.secure.emplace(std::move(*connected), *tls);
  if (resume) offer_cached_session(secure.native_handle(), target.host, target.port);
  auto failure = co_await tls_handshake(secure, target.host);
  if (!failure) co_return boost::system::result<void, OpenError>();
  abort->set(nullptr);  // the stream may go with the caller's connection
  if (resume) forget_cached_sessions(target.host, target.port);
  if (abort->fired) co_return OpenError{asio::error::timed_out, "Timeout"};
  co_return OpenError{make_error_code(boost::system::errc::protocol_error), *failure};
}

std::string describe(const error_code& ec, const Abort& abort) {
  // An abort reaches ec only as its side effect, such as a cancelled operation, so the flag is
  // looked at first.
  if (abort.fired) return "Timeout";
  return ec.message();
}

std::optional<asio::any_io_executor> io_context_strand(asio::any_io_executor ex) {
  while (auto* s = ex.target<Strand>()) ex = s->get_inner_executor();
  if (auto* io = ex.target<asio::io_context::executor_type>()) {
    // A fresh strand: it does not serialise with handlers on the strands unwrapped above.
    return asio::any_io_executor(asio::make_strand(*io));
  }
  using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                         asio::execution::outstanding_work.tracked));
  // A work-tracking executor is a type of its own, so the first test misses it. The strand uses
  // the untracked form because a tracked one would keep io_context::run() from returning while it
  // exists.
  if (auto* io = ex.target<Tracked>()) {
    return asio::any_io_executor(
        asio::make_strand(asio::require(*io, asio::execution::outstanding_work.untracked)));
  }
  return std::nullopt;
}

std::string origin_key(const Target& target) {
  return (target.tls ? "https://" : "http://") + target.host + ":" + target.port;
}

bool idle_and_quiet(Socket& socket) {
  if (!socket.is_open()) return false;
  char c = 0;
  // Peeks without blocking or consuming: 0 means the peer closed, 1 that bytes are waiting. Only
  // "would block" counts as fit; any other error does not.
  auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

boost::system::result<Socket, error_code> rebind(Socket socket, const asio::any_io_executor& ex) {
  error_code ec;
  auto endpoint = socket.local_endpoint(ec);
  if (ec) return ec;
  // From here until assign succeeds no object owns the descriptor, so the failure path closes it
  // by hand. On the earlier error the socket parameter's destructor does that.
  auto fd = socket.release(ec);
  if (ec) return ec;
  Socket out(ex);
  out.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  return out;
}

}  // namespace zorvane::net::detail
