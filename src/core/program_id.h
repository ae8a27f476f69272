#pragma once

#include <string_view>

namespace zorvane {

// A program id names its folder below the programs root and its log position file, so it
// must be exactly one ordinary path component: not empty, not "." or "..", no "/", no NUL.
inline bool is_valid_program_id(std::string_view program_id) {
  return !program_id.empty() && program_id != "." && program_id != ".." &&
         program_id.find('/') == std::string_view::npos &&
         program_id.find('\0') == std::string_view::npos;
}

}  // namespace zorvane
