/*
 * Turns what was learned about the container engine's socket into a verdict or a hint, and tells a
 * missing route from a missing object. The functions only look at their arguments, so the caller
 * does the stat and the request. The `podman` flag or the socket's path decides which engine's
 * unit a hint names.
 */
#include <fmt/format.h>

#include "app/check.h"
#include "core/json_read.h"

namespace zorvane::app {

namespace {

// Each engine's socket is made by its own systemd unit, so a fix made by hand lasts only
// until the unit makes it again.
std::string socket_unit(bool podman) {
  return podman ? "podman.socket" : "docker.socket";
}

}  // namespace

CheckResult judge_engine_socket(const EngineSocket& socket, bool podman) {
  // Masking drops the file type bits, so a stat mode of 0140666 is judged and printed as 0666,
  // whose 0002 bit gives the warning; 0660 passes.
  const unsigned mode = socket.mode & 07777;
  if ((mode & 0002) != 0) {
    return warn("engine.socket",
                fmt::format("{} has mode {:04o}: every local user can run a privileged "
                            "container, that is, act as root",
                            socket.path, mode),
                fmt::format("set SocketMode=0660 in a drop-in for {} (systemctl edit {}), "
                            "then restart it",
                            socket_unit(podman), socket_unit(podman)));
  }
  // Group 0 is root's own, so naming it beside root would add nothing.
  const bool group_writes = (mode & 0020) != 0 && socket.gid != 0;
  return ok("engine.socket",
            fmt::format("{} has mode {:04o}: only root{} can use the engine", socket.path, mode,
                        group_writes ? fmt::format(" and group {}", socket.group) : ""));
}

std::string engine_permission_hint(const EngineSocket& socket, bool podman) {
  // An empty group stands for gid 0 here, which leaves running as root as the advice.
  const std::string group = socket.gid != 0 ? socket.group : std::string();
  if (group.empty()) {
    return fmt::format("run the agent as root (its systemd unit does): {} lets no group in{}",
                       socket.path,
                       podman ? "; SocketGroup= in a drop-in for podman.socket names one" : "");
  }
  return fmt::format("run the agent as root (its systemd unit does), or add its user to group {}",
                     group);
}

std::string engine_missing_hint(std::string_view socket, bool podman_socket_exists) {
  if (podman_socket_exists && socket != kPodmanSocket) {
    return fmt::format(
        "Podman's service is at {}: set Environment=DOCKER_HOST=unix://{} in a drop-in "
        "(systemctl edit zorvane-agent)",
        kPodmanSocket, kPodmanSocket);
  }
  // Reached also when the agent already looks at Podman's socket: the path then contains "podman",
  // so the hint starts that unit.
  const bool podman = socket.find("podman") != std::string_view::npos;
  return fmt::format(
      "start the container engine (systemctl start {}) or point DOCKER_HOST at its socket",
      podman ? "podman.socket" : "docker");
}

bool engine_lacks_route(unsigned status, std::string_view body) {
  if (status != 404) return false;
  auto value = parse_json(body);
  // `{"message":"..."}` with status 404 is the engine's own error, so the route exists; plain `Not
  // Found` does not parse and gives true.
  return !value || !value->is_object();
}

}  // namespace zorvane::app
