#pragma once

#include <boost/system/result.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/asio.h"
#include "core/utf8.h"

namespace zorvane::cloud {

// "Linux" -> "linux", "Windows" -> "windows"; anything else is unsupported.
std::optional<std::string> classify_operating_system(std::string_view ostype);

// The kernel's operating-system type as sent in `operatingSystem`. An unreadable or
// unsupported type is fatal (E10005 / E10004).
std::string get_operating_system_name();

// The machine's identifier, stable across restarts: the systemd machine id, falling back
// to the D-Bus one. Fails with a text when neither holds an identifier.
boost::system::result<std::string, std::string> read_machine_id(
    const std::filesystem::path& primary = "/etc/machine-id",
    const std::filesystem::path& fallback = "/var/lib/dbus/machine-id");

// read_machine_id, or fatal (E10006) when there is none.
std::string get_machine_id();

// Output of `uname -a` (lossily decoded as UTF-8) and of `uname -r`, or the error text
// when either cannot be run.
awaitable<boost::system::result<std::pair<std::string, std::string>, std::string>> get_uname_info();

// The kernel build configuration of `release` (surrounding whitespace ignored).
boost::system::result<std::string, std::string> get_kernel_config(
    std::string_view release, const std::filesystem::path& boot_dir = "/boot");

std::string_view trim(std::string_view text);

}  // namespace zorvane::cloud
