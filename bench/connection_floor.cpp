// The least CPU a connection to the cloud can cost on this machine, to set the agent's idle
// figures against: a plain blocking OpenSSL client that opens a TCP connection, completes
// the TLS handshake (full, or resuming the last session), sends one GET and reads the reply,
// with none of the agent's machinery. Also the cost of spawning `uname -a` (the parent's
// share and the child's). CPU is the process's own getrusage, so the server (run by
// connection_floor.sh) is not counted; the kernel's loopback work on our side is.
//
//   connection_floor PORT CA_FILE [connections=300]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

double cpu_seconds(int who) {
  rusage r{};
  ::getrusage(who, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// One connection with a GET; returns false on any failure. `session` is offered when set
// and replaced by the newest one the server gave.
bool one_get(SSL_CTX* ctx, int port, SSL_SESSION** session) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    ::close(fd);
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
  bool ok = SSL_connect(ssl) == 1;
  if (ok) {
    const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ok = SSL_write(ssl, request, int(sizeof request - 1)) > 0;
    char buffer[4096];
    while (ok && SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
  } else {
    ERR_print_errors_fp(stderr);
  }
  if (ok && session != nullptr) {
    if (SSL_SESSION* fresh = SSL_get1_session(ssl)) {
      if (*session != nullptr) SSL_SESSION_free(*session);
      *session = fresh;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

double per_connection_us(SSL_CTX* ctx, int port, int count, bool resume) {
  SSL_SESSION* session = nullptr;
  if (resume && !one_get(ctx, port, &session)) return -1;  // the first is a full handshake
  const double start = cpu_seconds(RUSAGE_SELF);
  for (int i = 0; i < count; ++i) {
    if (!one_get(ctx, port, resume ? &session : nullptr)) return -1;
    ::usleep(20000);  // paced like the agent's calls, not back to back
  }
  const double used = cpu_seconds(RUSAGE_SELF) - start;
  if (session != nullptr) SSL_SESSION_free(session);
  return used / count * 1e6;
}

void spawn_cost(int count) {
  const double self = cpu_seconds(RUSAGE_SELF);
  const double children = cpu_seconds(RUSAGE_CHILDREN);
  for (int i = 0; i < count; ++i) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char name[] = "uname";
    char option[] = "-a";
    char* argv[] = {name, option, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "uname", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[512];
    while (rc == 0 && ::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
  }
  std::printf("uname_spawn parent_us=%.0f child_us=%.0f\n",
              (cpu_seconds(RUSAGE_SELF) - self) / count * 1e6,
              (cpu_seconds(RUSAGE_CHILDREN) - children) / count * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: connection_floor PORT CA_FILE [connections=300]\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int count = argc > 3 ? std::stoi(argv[3]) : 300;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (SSL_CTX_load_verify_locations(ctx, argv[2], nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const double full = per_connection_us(ctx, port, count, false);
  const double resumed = per_connection_us(ctx, port, count, true);
  if (full < 0 || resumed < 0) return 1;
  std::printf("tls_get full_handshake_us=%.0f resumed_us=%.0f connections=%d\n", full, resumed,
              count);
  spawn_cost(count);
  SSL_CTX_free(ctx);
  return 0;
}
