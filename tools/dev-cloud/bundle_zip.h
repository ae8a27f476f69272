#pragma once

#include <boost/system/result.hpp>
#include <filesystem>
#include <string>

namespace zorvane::devcloud {

// The folder's files and subfolders as a deflate zip archive, names relative to the
// folder; the error text says what could not be read or written.
boost::system::result<std::string, std::string> zip_folder(const std::filesystem::path& folder);

}  // namespace zorvane::devcloud
