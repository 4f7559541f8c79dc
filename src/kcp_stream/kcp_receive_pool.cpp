#include "src/kcp_stream/kcp_receive_pool.h"

#include <atomic>

namespace libquorvane::kcp_stream {

KcpReceivePool::KcpReceivePool(int fd, std::size_t capacity, std::size_t max_size,
                               std::size_t slots, std::size_t limit)
    : fd_(fd),
      capacity_(capacity),
      max_size_(max_size),
      slots_(slots),
      limit_(limit),
      spare_(capacity, max_size) {
  (void)spare_.enable_coalescing(fd, slots);  // the others follow the spare
  kept_.reserve(limit);
}

std::unique_ptr<vqz_common::transport::BatchReceiver> KcpReceivePool::make() const {
  auto receiver = std::make_unique<vqz_common::transport::BatchReceiver>(capacity_, max_size_);
  if (spare_.coalescing()) (void)receiver->enable_coalescing(fd_, slots_);
  return receiver;
}

KcpReceivePool::Batch KcpReceivePool::next() {
  // The last one first: its memory is the warmest.
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    const std::size_t at = (last_ + i) % kept_.size();
    if (kept_[at].use_count() == 1) {
      // The last other holder let go on another thread, perhaps: its reads of the batch come
      // before the receive that overwrites it.
      std::atomic_thread_fence(std::memory_order_acquire);
      last_ = at;
      return {*kept_[at], kept_[at]};
    }
  }
  if (kept_.size() < limit_) {
    kept_.push_back(make());
    last_ = kept_.size() - 1;
    return {*kept_.back(), kept_.back()};
  }
  return {spare_, nullptr};
}

}  // namespace libquorvane::kcp_stream
