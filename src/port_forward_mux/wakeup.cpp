#include "src/port_forward_mux/wakeup.h"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace libquorvane::port_forward_mux {

void Wakeup::notify() {
  std::function<void(boost::system::error_code)> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->kept = true;
      return;
    }
    wake = std::move(state_->waiters.front().resume);
    state_->waiters.pop_front();
  }
  wake(boost::system::error_code{});
}

boost::asio::awaitable<void> Wakeup::wait() {
  namespace asio = boost::asio;
  // The waiting frame holds the initiation: a weak hold of the state, so that the two never keep
  // each other alive. Returned, not awaited here: a capturing temporary in an awaited call's
  // arguments is destroyed twice by this compiler.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [weak = std::weak_ptr<State>(state_)](auto handler) {
        using Handler = decltype(handler);
        auto state = weak.lock();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto resume = [held](boost::system::error_code ec) {
          auto executor = asio::get_associated_executor(**held);
          asio::post(executor, asio::append(std::move(**held), ec));
        };
        std::uint64_t id = 0;
        {
          std::lock_guard lock(state->mutex);
          if (state->kept) {
            state->kept = false;
          } else {
            id = ++state->waits;
            state->waiters.push_back(Waiter{id, resume});
          }
        }
        if (id == 0) {
          resume(boost::system::error_code{});
          return;
        }
        if (slot.is_connected()) {
          slot.assign([weak, id](asio::cancellation_type) {
            auto state = weak.lock();
            if (!state) return;
            std::function<void(boost::system::error_code)> wake;
            {
              std::lock_guard lock(state->mutex);
              auto& waiters = state->waiters;
              auto it = std::find_if(waiters.begin(), waiters.end(),
                                     [id](const Waiter& w) { return w.id == id; });
              if (it == waiters.end()) return;
              wake = std::move(it->resume);
              waiters.erase(it);
            }
            wake(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace libquorvane::port_forward_mux
