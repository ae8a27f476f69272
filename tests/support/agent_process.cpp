/*
 * Runs a program as a child process and observes it from outside, through its two log files,
 * waitpid and /proc. The constructor prepares the configuration, arguments and environment, then
 * forks and execs. wait_exit is the one place that collects the child; it stores the status that
 * running and kill depend on, and the destructor kills whatever is still alive. The temporary
 * folder and working-folder guards at the end undo their effect on destruction.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"
#include "support/raw_http.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zorvane::test {

namespace {
// A file that can't be opened yields an empty string, so the logs may be read before the child has
// created them.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Agents that ctest runs side by side must not meet on the default local-page port: a
// configuration that names no port gets a free one. A test that names one keeps it.
void give_local_page_a_free_port(const std::filesystem::path& workdir) {
  const auto path = workdir / "config" / "default.yml";
  if (!std::filesystem::exists(path)) return;
  std::string text = slurp(path);
  if (text.find("http_port") != std::string::npos) return;
  // Without the newline the new key would be glued to the last line, as in "a: 1http_port: 5000".
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::ofstream(path, std::ios::trunc) << text << "http_port: " << free_tcp_port() << "\n";
}

}  // namespace

AgentProcess::AgentProcess(std::filesystem::path workdir, std::vector<std::string> args,
                           std::map<std::string, std::string> env, std::string bin)
    : workdir_(std::move(workdir)) {
  give_local_page_a_free_port(workdir_);
  // Tests start agents from several threads at once (the kill -9 rounds).
  static std::atomic<int> counter = 0;
  // The pid separates test processes and the counter separates agents within one, giving tags such
  // as 4242-1 and 4242-2, so no two share a log file.
  auto tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  stderr_path_ = workdir_ / ("agent-stderr-" + tag + ".log");
  stdout_path_ = workdir_ / ("agent-stdout-" + tag + ".log");
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed (another thread may hold the malloc lock).
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Split at the first "=", since a value may contain more of them: "A=b=c" gives A the value
    // "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's values win.
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete; a later push_back could move the strings
  // and leave them dangling.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = workdir_.string();
  const std::string err_path = stderr_path_.string();
  const std::string out_path = stdout_path_.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time. A failed setup or exec shows up in wait_exit as status 127.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || out < 0) ::_exit(127);
    ::dup2(err, 2);
    ::dup2(out, 1);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

AgentProcess::~AgentProcess() {
  kill();
}

std::string AgentProcess::stderr_text() const {
  return slurp(stderr_path_);
}
std::string AgentProcess::stdout_text() const {
  return slurp(stdout_path_);
}

std::vector<std::string> AgentProcess::stderr_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(stderr_text());
  // A last line without a newline is returned too, so a line still being written can appear cut
  // short.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool AgentProcess::wait_for_line(const std::string& needle,
                                 std::chrono::milliseconds timeout) const {
  // Each poll reads the whole log again, so a line written before the call counts as well.
  return eventually([&] { return count_lines(needle) > 0; }, timeout,
                    std::chrono::milliseconds(20));
}

std::size_t AgentProcess::count_lines(const std::string& needle) const {
  std::size_t n = 0;
  for (auto& l : stderr_lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be collected only once; after that waitpid fails, so later calls must answer from
  // the stored status.
  if (status_) return status_;
  eventually(
      [&] {
        int st = 0;
        // With WNOHANG waitpid returns 0 while the child runs, and its pid only when it has ended.
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // An exit code of 3 gives status 3 and signal 0; a SIGKILL gives status -1 and signal 9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        term_signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        return true;
      },
      timeout);
  return status_;
}

bool AgentProcess::running() {
  // A process found to have ended is also collected here, and its status stored.
  return !wait_exit(std::chrono::milliseconds(0)).has_value();
}

void AgentProcess::kill() {
  // Once the child is collected the system may reuse its pid, and a signal could hit an unrelated
  // process. A pid of -1 would address every process the caller may signal.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
}

long AgentProcess::cpu_ticks(bool children) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  // Fields after the command name, which sits in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long sum = 0;
  const int first = children ? 16 : 14;  // utime, stime or cutime, cstime
  // The remaining text begins with field 3, the state, so counting starts there. For first = 14
  // the loop adds fields 14 and 15 and stops.
  for (int i = 3; i <= first + 1 && rest >> field; ++i) {
    if (i >= first) sum += std::stol(field);
  }
  return sum;
}

std::map<std::string, std::pair<std::string, long>> AgentProcess::thread_wakeups() const {
  std::map<std::string, std::pair<std::string, long>> out;
  std::error_code ec;
  // With the error code a vanished process gives an empty loop instead of an exception.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    long count = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:")) count = std::stol(line.substr(24));
    }
    // A thread that ended before its status was read still has -1 and is left out.
    if (count >= 0) out[task.path().filename().string()] = {name, count};
  }
  return out;
}

long AgentProcess::wakeups_between(
    const std::map<std::string, std::pair<std::string, long>>& before,
    const std::map<std::string, std::pair<std::string, long>>& after) {
  long wakes = 0;
  // With before {7: 10} and after {7: 15, 9: 4} the result is 5 + 4 = 9. A thread missing from
  // after adds nothing.
  for (const auto& [tid, counted] : after) {
    auto earlier = before.find(tid);
    wakes += counted.second - (earlier == before.end() ? 0 : earlier->second.second);
  }
  return wakes;
}

long long AgentProcess::cpu_ns() const {
  long long sum = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    // The first number in schedstat is the time spent on the CPU. A thread that ends takes its
    // share with it, so the sum can drop between two calls.
    if (in >> ns) sum += ns;
  }
  return sum;
}

long AgentProcess::status_kib(std::string_view field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The field must include its colon; atol then skips the blanks and stops before "kB".
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the buffer must be writable and afterwards
  // holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::filesystem::path& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The old folder is saved before the move. The working folder belongs to the whole process, so
// other threads see the change too, and nested guards must end in reverse order.
ScopedChdir::ScopedChdir(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(to);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

}  // namespace zorvane::test
