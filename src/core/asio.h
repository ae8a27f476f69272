/*
 * Gives the zorvane namespace short names for Asio, its error code and coroutine type.
 */
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zorvane {
namespace asio = boost::asio;
using boost::system::error_code;
template <typename T>
using awaitable = boost::asio::awaitable<T>;
}  // namespace zorvane
