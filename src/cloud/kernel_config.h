#pragma once

#include <boost/system/result.hpp>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvane::cloud {

// What an authorization carries as `kernelConfig`: get_kernel_config, unless the
// configuration says `send_kernel_config: false`; then a failure, as on a machine without
// the file.
boost::system::result<std::string, std::string> kernel_config_to_send(
    bool send_kernel_config, std::string_view release,
    const std::filesystem::path& boot_dir = "/boot");

// Whether kernel_config_to_send would read a file: only then is it worth a hand-off to the
// blocking pool (a stat, not a read).
bool kernel_config_needs_read(bool send_kernel_config, std::string_view release,
                              const std::filesystem::path& boot_dir = "/boot");

}  // namespace zorvane::cloud
