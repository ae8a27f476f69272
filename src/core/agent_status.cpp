#include "core/agent_status.h"

#include <map>
#include <mutex>

namespace zorvane::agent_status {

namespace {

struct State {
  std::mutex mutex;
  AgentStatusSnapshot value;
  std::map<std::string, int> followers;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void note_authorization(bool ok) {
  auto& s = state();
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(s.mutex);
  s.value.last_authorization_at = now;
  s.value.last_authorization_ok = ok;
  if (ok) s.value.last_authorization_ok_at = now;
}

void note_tunnel(bool connected) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.value.tunnel_connected = connected;
}

void note_log_follower(const std::string& program_id, bool following) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A new program starts at zero here. Two starts and one end leave 1, so it stays listed; an end
  // without a start gives -1 and is erased.
  int& count = s.followers[program_id];
  count += following ? 1 : -1;
  if (count <= 0) {
    s.followers.erase(program_id);
    s.value.programs_with_logs_followed.erase(program_id);
  } else {
    s.value.programs_with_logs_followed.insert(program_id);
  }
}

AgentStatusSnapshot snapshot() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.value;
}

}  // namespace zorvane::agent_status
