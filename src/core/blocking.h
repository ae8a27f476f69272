#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <type_traits>
#include <utility>

#include "core/asio.h"

namespace zorvane {

// A small pool for work that must not stall the event loop (child processes, file
// writes, archive extraction).
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with the
// result; an exception thrown by `f` is rethrown in the caller.
template <typename F>
awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  // Named first: the closure owns its captures (README: Conventions).
  auto body = [f = std::move(f)]() mutable -> awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  };
  // No cancellation is forwarded: the body cannot be interrupted, and Asio 1.81 forwards one
  // to another executor through a pointer that dies with this wait (see run_on). A cancelled
  // caller ends at its next await instead.
  auto op =
      asio::co_spawn(blocking_pool(), std::move(body),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(op);
}

}  // namespace zorvane
