#pragma once

#include <boost/system/result.hpp>
#include <string>

namespace zorvane {

// An operation that yields nothing: success, or the text of why it failed.
using Outcome = boost::system::result<void, std::string>;

}  // namespace zorvane
