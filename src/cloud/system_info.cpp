#include "cloud/system_info.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cloud/kernel_config.h"
#include "core/error_code.h"
#include "core/file_util.h"
#include "core/process.h"
#include "core/utf8.h"

namespace zorvane::cloud {

// Returns a view into the caller's text, so that text must outlive the result. For " ab\n" first
// is 1 and last is 2, which gives the 2 characters "ab"; a blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> classify_operating_system(std::string_view ostype) {
  if (ostype == "Linux") return "linux";
  if (ostype == "Windows") return "windows";
  return std::nullopt;
}

std::string get_operating_system_name() {
  auto text = read_file("/proc/sys/kernel/ostype");
  if (!text) fatal_error(code_and_message(ErrorCode::OperatingSystemNotDetected));
  // The value views the text just read. Line ends must go before classification, which compares
  // exactly: "Linux\n" would count as unsupported.
  std::string_view value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  auto name = classify_operating_system(value);
  if (!name) {
    fatal_error(fmt::format("{} - {} You had {}.", code(ErrorCode::UnsupportedOperatingSystem),
                            message(ErrorCode::UnsupportedOperatingSystem), value));
  }
  return *name;
}

boost::system::result<std::string, std::string> read_machine_id(
    const std::filesystem::path& primary, const std::filesystem::path& fallback) {
  for (const auto& path : {primary, fallback}) {
    auto text = read_file(path);
    if (!text) continue;
    auto id = trim(*text);
    // A file that is blank counts like one that cannot be read, so the fallback gets its turn.
    if (!id.empty()) {
      // Value and error are both strings here, so the tag is what tells a success from a failure.
      return boost::system::result<std::string, std::string>(boost::system::in_place_value,
                                                             std::string(id));
    }
  }
  return boost::system::result<std::string, std::string>(
      boost::system::in_place_error,
      fmt::format("no machine identifier in {} or {}", primary.string(), fallback.string()));
}

std::string get_machine_id() {
  auto id = read_machine_id();
  if (!id) {
    fatal_error(fmt::format("{} - {} {}", code(ErrorCode::MachineIdentifierUnavailable),
                            message(ErrorCode::MachineIdentifierUnavailable), id.error()));
  }
  return *id;
}

namespace {

// What the two outputs depend on: the program that prints them (found through PATH as the
// spawn finds it) and the kernel's identity. Empty when no such program is on PATH; the
// spawn then reports the error.
std::string uname_identity() {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  struct stat st {};
  std::string program;
  for (std::size_t begin = 0;;) {
    // Without a further colon find gives npos, which min turns into the length, so the last entry
    // is handled like the others. For "/bin:/usr/bin" the entries end at 4 and 13.
    const std::size_t end = std::min(path.find(':', begin), path.size());
    std::string dir = path.substr(begin, end - begin);
    // An empty PATH entry means the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/uname";
    // The first match ends the search with st still describing that file; the identity below is
    // built from it.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      program = std::move(candidate);
      break;
    }
    if (end == path.size()) return {};
    begin = end + 1;
  }
  struct utsname uts {};
  if (::uname(&uts) != 0) return {};
  // Device, inode, size and both timestamps reveal a replaced or edited program, and the utsname
  // fields a changed kernel or host name. PATH itself is included, so changing it also leads to a
  // new run.
  return fmt::format("{}\n{}|{}|{}|{}.{}|{}.{}\n{}\n{}\n{}\n{}\n{}\n{}", path, program, st.st_dev,
                     st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec, uts.sysname, uts.nodename, uts.release,
                     uts.version, uts.machine);
}

// The mutex guards both other fields, which are written together so that the outputs belong to the
// identity beside them.
struct UnameMemo {
  std::mutex mutex;
  std::string identity;
  std::pair<std::string, std::string> outputs;
};

UnameMemo& uname_memo() {
  static UnameMemo memo;
  return memo;
}

}  // namespace

awaitable<boost::system::result<std::pair<std::string, std::string>, std::string>>
get_uname_info() {
  using Result = boost::system::result<std::pair<std::string, std::string>, std::string>;
  // Each authorization asks for both outputs, every few seconds, and each spawn costs the
  // device about a millisecond of CPU (loader, locale) for text that only changes with the
  // program or the kernel's identity. So the pair is printed again only when one of those
  // has changed since the last run.
  const std::string identity = uname_identity();
  auto& memo = uname_memo();
  if (!identity.empty()) {
    std::lock_guard lock(memo.mutex);
    if (memo.identity == identity) co_return memo.outputs;
  }
  std::vector<std::string> all_args{"uname", "-a"};
  auto all = co_await async_run_process(std::move(all_args));
  if (!all) co_return Result(boost::system::in_place_error, all.error().message());
  std::vector<std::string> release_args{"uname", "-r"};
  auto release = co_await async_run_process(std::move(release_args));
  if (!release) co_return Result(boost::system::in_place_error, release.error().message());
  std::pair outputs{utf8_lossy(all->out), utf8_lossy(release->out)};
  if (!identity.empty()) {
    std::lock_guard lock(memo.mutex);
    memo.identity = identity;
    memo.outputs = outputs;
  }
  co_return outputs;
}

namespace {
std::filesystem::path kernel_config_path(std::string_view release,
                                         const std::filesystem::path& boot_dir) {
  // The output of uname ends in a newline that must not reach the file name: "6.1.0\n" gives
  // "config-6.1.0" under boot_dir.
  return boot_dir / fmt::format("config-{}", trim(release));
}
}  // namespace

boost::system::result<std::string, std::string> get_kernel_config(
    std::string_view release, const std::filesystem::path& boot_dir) {
  using Result = boost::system::result<std::string, std::string>;
  auto path = kernel_config_path(release, boot_dir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Result(boost::system::in_place_error, "Kernel config not found");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // A file that exists but cannot be opened has already set the stream's fail state, so it is
  // caught here as well.
  if (!in || in.bad()) {
    return Result(boost::system::in_place_error, fmt::format("could not read {}", path.string()));
  }
  std::string text = buffer.str();
  // Lossy decoding changes the text only where it is not valid UTF-8, so any difference means the
  // file cannot be passed on as text.
  if (utf8_lossy(text) != text) {
    return Result(boost::system::in_place_error, "stream did not contain valid UTF-8");
  }
  return Result(boost::system::in_place_value, std::move(text));
}

boost::system::result<std::string, std::string> kernel_config_to_send(
    bool send_kernel_config, std::string_view release, const std::filesystem::path& boot_dir) {
  if (!send_kernel_config) {
    return boost::system::result<std::string, std::string>(
        boost::system::in_place_error, "Kernel config not sent (send_kernel_config: false)");
  }
  return get_kernel_config(release, boot_dir);
}

bool kernel_config_needs_read(bool send_kernel_config, std::string_view release,
                              const std::filesystem::path& boot_dir) {
  std::error_code ec;
  // With sending switched off the file system is not touched at all. The error code overload does
  // not throw, and a failed check counts as no file.
  return send_kernel_config && std::filesystem::exists(kernel_config_path(release, boot_dir), ec);
}

}  // namespace zorvane::cloud
