#pragma once

// Shell commands and network namespaces for the system tests that build networks of their own.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

namespace zorvane::test {

// Exit status of a shell command, its output dropped; -1 when it did not exit.
inline int sh(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command (its error output is dropped).
inline std::string sh_out(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Ends what still runs in a namespace (by pid), deletes the tap and tun devices left in it
// (the others go with it) and the namespace itself.
inline void remove_netns(const std::string& ns) {
  std::istringstream pids(sh_out("ip netns pids " + ns));
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
  std::istringstream links(sh_out("ip -n " + ns + " -o link show type tun"));
  for (std::string line; std::getline(links, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    if (!name.empty()) sh("ip -n " + ns + " link del " + name.substr(0, name.find(':')));
  }
  sh("ip netns del " + ns);
}

// Removes the namespaces whose names match `pattern`, its first group the pid of the test
// process that made them, once that process has ended (killed before it could clean up).
inline void remove_stale_netns(const std::string& pattern) {
  std::istringstream list(sh_out("ip netns list"));
  const std::regex mine(pattern);
  std::smatch m;
  for (std::string line; std::getline(list, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (std::regex_match(name, m, mine) && ::kill(std::stoi(m[1]), 0) != 0) remove_netns(name);
  }
}

// Moves the calling thread (and every thread and child it starts later) into a namespace
// and back.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& ns) : home_(::open("/proc/self/ns/net", O_RDONLY)) {
    int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~ScopedNetns() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

}  // namespace zorvane::test
