#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/asio.h"

namespace zorvane {

namespace detail {
template <typename T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `op` on `ex` (typically a strand that owns a socket) and waits for it on the
// caller's executor; a cancellation of the caller reaches `op` on `ex`.
//
// Use this instead of awaiting asio::co_spawn(ex, op, use_awaitable): Asio 1.81 forwards a
// cancellation to another executor by posting a raw pointer to a signal that lives in the
// caller's wait, so a cancellation that races with op's completion is delivered after the
// caller resumed and freed it. Here the signal is shared by the forwarder, each posted
// delivery and the completion, so it outlives all of them.
template <typename T, typename Executor>
awaitable<T> run_on(Executor ex, awaitable<T> op) {
  auto initiate = [ex](auto handler, awaitable<T> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto back = asio::get_associated_executor(handler);
    auto done = [handler = std::move(handler), signal](std::exception_ptr e,
                                                       auto&&... value) mutable {
      std::move(handler)(e, std::forward<decltype(value)>(value)...);
    };
    // Before the spawn: once spawned, `op` may complete and resume the caller on another
    // thread, which clears the slot. No cancellation can arrive meanwhile, since it is
    // emitted from the caller's executor, which runs this initiation.
    if (slot.is_connected()) {
      slot.assign([ex, signal](asio::cancellation_type type) {
        asio::post(ex, [signal, type] { signal->emit(type); });
      });
    }
    asio::co_spawn(
        ex, std::move(body),
        asio::bind_cancellation_slot(signal->slot(), asio::bind_executor(back, std::move(done))));
  };
  using Signature = typename detail::RunOnSignature<T>::type;
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      std::move(initiate), asio::use_awaitable, std::move(op));
  co_return co_await std::move(wait);
}

}  // namespace zorvane
