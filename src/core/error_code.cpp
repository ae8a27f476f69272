/*
 * Maps each ErrorCode to its fixed code and message and ends the process on fatal faults. The
 * enumerator's value is the index into one constant table, which code() and message() read and
 * code_and_message() joins into a line. fatal_error() takes finished text, so callers format
 * before they call it.
 */
#include "core/error_code.h"

#include <cstdlib>

#include "core/log_targets.h"
#include "core/logging.h"

namespace zorvane {

namespace {

struct Entry {
  std::string_view code;
  std::string_view message;
};

// Rows must follow the order of the enumerators, because position picks the row, not the number in
// the code: ConfigFileInvalid has value 6 yet finds ZVN-E10007, as no row carries E10001.
constexpr Entry kEntries[] = {
    {"ZVN-E10000", "The provided agent ID and secret are not correct."},
    {"ZVN-E10002", "Unhandled/unknown authentication error."},
    {"ZVN-E10003",
     "The architecture is compatible to run the binary but not compatible to proceed with "
     "Zorvane."},
    {"ZVN-E10004",
     "The operating system is compatible to run the binary but not compatible to proceed with "
     "Zorvane."},
    {"ZVN-E10005", "Could not detect the operating system."},
    {"ZVN-E10006", "Could not compute the machine fingerprint due to WMI or otherwise."},
    {"ZVN-E10007", "The configuration YAML file is malformed or missing."},
    {"ZVN-E10008", "The configuration YAML file is missing the agent ID key."},
    {"ZVN-E10009", "The configuration YAML file is missing the Agent secret key."},
    {"ZVN-E10010",
     "Cannot notify the server that changes have been made locally related to the "
     "implementation of relay configurations"},
    {"ZVN-E10011", "Cannot notify the server of the local system state."},
    {"ZVN-E10012", "Could not bring down the Wireguard interface."},
    {"ZVN-E10013", "Could not bring up the Wireguard interface."},
    {"ZVN-E10014", "Could not check if the interface in question existed."},
    {"ZVN-E10015", "Could not make successful API request to get latest Wireguard config."},
    {"ZVN-E10016", "Could not decode response as valid JSON."},
};

// Compares counts only, here 15 + 1 = 16 rows; two swapped rows would still compile.
static_assert(std::size(kEntries) == static_cast<std::size_t>(ErrorCode::InvalidJsonResponse) + 1);

}  // namespace

std::string_view code(ErrorCode e) {
  return kEntries[static_cast<std::size_t>(e)].code;
}

std::string_view message(ErrorCode e) {
  return kEntries[static_cast<std::size_t>(e)].message;
}

std::string code_and_message(ErrorCode e) {
  return fmt::format("{} - {}", code(e), message(e));
}

void fatal_error(std::string_view msg) {
  log::error(kErrorsTarget, "Error: {}", msg);
  // _Exit runs no destructors or atexit handlers, so buffered records must be written out first.
  log::flush();
  std::_Exit(1);
}

}  // namespace zorvane
