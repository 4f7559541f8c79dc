/*
 * Receivers compare a shared version, raised under the mutex, with the one they recorded;
 * doorbells only tell them to look again. The state is jointly owned, so receivers can outlive the
 * sender, whose end reads as a change.
 */
#include "libs/vqz_common/runtime/watch.h"

#include <boost/asio/use_awaitable.hpp>

namespace vqz_common::runtime {

// The caller holds `mutex`. Listeners are weak, so expired ones are dropped here, at the next
// notification.
void WatchSender::State::notify_all_locked() {
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (auto wakeup = it->lock()) {
      wakeup->ring();
      ++it;
    } else {
      it = listeners.erase(it);
    }
  }
}

WatchSender::WatchSender() : state_(std::make_shared<State>()) {}

WatchSender::~WatchSender() {
  std::lock_guard lock(state_->mutex);
  state_->sender_gone = true;
  state_->notify_all_locked();
}

void WatchSender::change() {
  std::lock_guard lock(state_->mutex);
  ++state_->version;
  state_->notify_all_locked();
}

WatchReceiver WatchSender::subscribe(const boost::asio::any_io_executor& executor) const {
  return WatchReceiver(state_, executor);
}

WatchReceiver::WatchReceiver(std::shared_ptr<WatchSender::State> state,
                             const boost::asio::any_io_executor& executor)
    : state_(std::move(state)), wakeup_(std::make_shared<Doorbell>(executor)) {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
  state_->listeners.push_back(wakeup_);
}

WatchReceiver WatchReceiver::clone(const boost::asio::any_io_executor& executor) const {
  WatchReceiver copy(state_, executor);
  // Keeps an unseen change pending: with version 5 and `seen_` 3, the constructor recorded 5,
  // which would hide it.
  copy.seen_ = seen_;
  return copy;
}

bool WatchReceiver::changed() const {
  std::lock_guard lock(state_->mutex);
  // Nothing advances `seen_`, so once true this stays true.
  return state_->sender_gone || state_->version != seen_;
}

void WatchReceiver::listen(const std::shared_ptr<Doorbell>& wakeup) const {
  std::lock_guard lock(state_->mutex);
  state_->listeners.push_back(wakeup);
  // Checked under the registering lock, so an earlier change still rings.
  if (state_->sender_gone || state_->version != seen_) wakeup->ring();
}

boost::asio::awaitable<void> WatchReceiver::wait_changed() const {
  while (!changed()) co_await wakeup_->wait();
}

}  // namespace vqz_common::runtime
