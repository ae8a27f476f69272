#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"

namespace zorvane::test {

// `sudo`, `wg-quick`, `sysctl` and `ip` stand-ins for the front of PATH. Each records its
// command line in calls.log; exit statuses, error output and pauses come from files in
// the same folder ("wg-quick-up.exit", "wg-quick-up.stderr", "wg-quick.pause", ...).
// `ip` answers "link show" from "ip-link.exit" (default 1: no interface) and hands
// "route" to the real tool unless "ip-route.exit" says otherwise.
class PrivilegedStubs {
 public:
  PrivilegedStubs() {
    std::string real_ip = "/usr/sbin/ip";
    if (!std::filesystem::exists(real_ip)) real_ip = "/sbin/ip";
    script("sudo", "echo \"sudo $*\" >> \"$d/calls.log\"\nexec \"$@\"\n");
    script("wg-quick",
           "echo \"wg-quick $*\" >> \"$d/calls.log\"\n"
           "[ -f \"$d/wg-quick.pause\" ] && sleep \"$(cat \"$d/wg-quick.pause\")\"\n"
           "echo \"wg-quick $* done\" >> \"$d/calls.log\"\n"
           "[ -f \"$d/wg-quick-$1.stderr\" ] && cat \"$d/wg-quick-$1.stderr\" >&2\n"
           "exit \"$(cat \"$d/wg-quick-$1.exit\" 2>/dev/null || echo 0)\"\n");
    script("sysctl",
           "echo \"sysctl $*\" >> \"$d/calls.log\"\n"
           "exit \"$(cat \"$d/sysctl.exit\" 2>/dev/null || echo 0)\"\n");
    script(
        "ip",
        "echo \"ip $*\" >> \"$d/calls.log\"\n"
        "if [ \"$1\" = link ]; then exit \"$(cat \"$d/ip-link.exit\" 2>/dev/null || echo 1)\"; fi\n"
        "if [ -f \"$d/ip-route.exit\" ]; then echo 'Option \"--json\" is unknown' >&2; "
        "exit \"$(cat \"$d/ip-route.exit\")\"; fi\n"
        "exec " +
            real_ip + " \"$@\"\n");
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  // This folder first, then the usual search path.
  std::string path_env() const {
    const char* old = std::getenv("PATH");
    return dir().string() + ":" + (old ? old : "/usr/sbin:/usr/bin:/sbin:/bin");
  }
  void set(const std::string& name, const std::string& content) const { dir_.write(name, content); }
  std::vector<std::string> calls() const {
    std::ifstream in(dir() / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Calls without the "done" markers and without sudo's own lines.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (!c.ends_with(" done") && !c.starts_with("sudo ")) out.push_back(c);
    return out;
  }

 private:
  void script(const std::string& name, const std::string& body) {
    auto path = dir() / name;
    std::ofstream(path) << "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  TempDir dir_;
};

}  // namespace zorvane::test
