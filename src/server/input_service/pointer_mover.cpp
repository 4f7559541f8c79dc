#include "src/server/input_service/pointer_mover.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::input_service {
namespace {

constexpr const char* kTarget = "libquorvane::server::input_service";

}  // namespace

TemporaryMouseMoveHandle::TemporaryMouseMoveHandle(MoveTo move_to)
    : channel_(std::make_shared<Channel>()) {
  thread_.emplace(&TemporaryMouseMoveHandle::worker, channel_, std::move(move_to));
}

TemporaryMouseMoveHandle::~TemporaryMouseMoveHandle() {
  LOG_DEBUG(kTarget, "Dropping TemporaryMouseMoveHandle");
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->ready.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
  bool failed = false;
  {
    std::lock_guard lock(channel_->mutex);
    failed = channel_->failed;
  }
  if (failed) LOG_ERROR(kTarget, "Error joining TemporaryMouseMoveHandle thread: {}", "Any { .. }");
}

void TemporaryMouseMoveHandle::move_to(std::int32_t x, std::int32_t y) {
  {
    std::lock_guard lock(channel_->mutex);
    // Positions sent after the worker failed are lost, as the channel's receiver is gone.
    if (channel_->worker_ended) return;
    channel_->positions.emplace_back(x, y);
  }
  channel_->ready.notify_one();
}

void TemporaryMouseMoveHandle::worker(std::shared_ptr<Channel> channel, MoveTo move_to) {
  LOG_DEBUG(kTarget, "TemporaryMouseMoveHandle thread started");
  try {
    while (true) {
      std::pair<std::int32_t, std::int32_t> position;
      {
        std::unique_lock lock(channel->mutex);
        channel->ready.wait(lock, [&] { return channel->closed || !channel->positions.empty(); });
        if (channel->positions.empty()) break;  // closed and empty
        position = channel->positions.front();
        channel->positions.pop_front();
      }
      move_to(position.first, position.second);
    }
  } catch (...) {
    std::lock_guard lock(channel->mutex);
    channel->failed = true;
    channel->worker_ended = true;
    channel->positions.clear();
    return;
  }
  LOG_DEBUG(kTarget, "TemporaryMouseMoveHandle thread exiting");
  std::lock_guard lock(channel->mutex);
  channel->worker_ended = true;
}

}  // namespace libquorvane::server::input_service
