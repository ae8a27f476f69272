#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace zorvane {

// What the running agent knows of itself that the operator's `status` asks for, besides the
// mode (which the link publishes): noted by the tasks as things happen, read by the local
// server's loopback route. Process-wide, so that noting costs the tasks no extra handle;
// every call takes one short lock.
struct AgentStatusSnapshot {
  std::optional<std::chrono::system_clock::time_point> last_authorization_at;
  bool last_authorization_ok = false;
  std::optional<std::chrono::system_clock::time_point> last_authorization_ok_at;
  bool tunnel_connected = false;
  std::set<std::string> programs_with_logs_followed;
};

namespace agent_status {

void note_authorization(bool ok);
void note_tunnel(bool connected);
// A log follower of the program started (true) or ended (false). Followers of the same
// program may overlap for a moment while the logs task restarts: they are counted.
void note_log_follower(const std::string& program_id, bool following);

AgentStatusSnapshot snapshot();

}  // namespace agent_status
}  // namespace zorvane
