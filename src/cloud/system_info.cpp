#include "cloud/system_info.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/error_code.h"
#include "core/file_util.h"
#include "core/process.h"
#include "core/utf8.h"

namespace zorvane::cloud {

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
    if (!id.empty()) {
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

awaitable<boost::system::result<std::pair<std::string, std::string>, std::string>>
get_uname_info() {
  using Result = boost::system::result<std::pair<std::string, std::string>, std::string>;
  std::vector<std::string> all_args{"uname", "-a"};
  // Named first (README: Conventions).
  auto run_all = async_run_process(std::move(all_args));
  auto all = co_await std::move(run_all);
  if (!all) co_return Result(boost::system::in_place_error, all.error().message());
  std::vector<std::string> release_args{"uname", "-r"};
  auto run_release = async_run_process(std::move(release_args));
  auto release = co_await std::move(run_release);
  if (!release) co_return Result(boost::system::in_place_error, release.error().message());
  co_return std::pair{utf8_lossy(all->out), utf8_lossy(release->out)};
}

boost::system::result<std::string, std::string> get_kernel_config(
    std::string_view release, const std::filesystem::path& boot_dir) {
  using Result = boost::system::result<std::string, std::string>;
  auto path = boot_dir / fmt::format("config-{}", trim(release));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Result(boost::system::in_place_error, "Kernel config not found");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (!in || in.bad()) {
    return Result(boost::system::in_place_error,
                  fmt::format("could not read {}", path.string()));
  }
  std::string text = buffer.str();
  if (utf8_lossy(text) != text) {
    return Result(boost::system::in_place_error, "stream did not contain valid UTF-8");
  }
  return Result(boost::system::in_place_value, std::move(text));
}

}  // namespace zorvane::cloud
