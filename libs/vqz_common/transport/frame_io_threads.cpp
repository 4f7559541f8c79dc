#include "libs/vqz_common/transport/frame_io_threads.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <utility>
#include <vector>

namespace vqz_common::transport::frame_io {

namespace asio = boost::asio;

base::Error io_error(const boost::system::error_code& ec) {
  const bool cancelled = ec == asio::error::operation_aborted;
  return base::Error(ec.message(), cancelled ? base::ErrorKind::kCancelled : base::ErrorKind::kIo);
}

std::optional<asio::ip::tcp::socket> duplicate_socket(AnyStream& stream,
                                                      asio::io_context& context) {
  auto* socket = stream.get_if<asio::ip::tcp::socket>();
  if (!socket || !socket->is_open()) return std::nullopt;
  boost::system::error_code ec;
  const auto protocol = socket->local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const int fd = ::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  asio::ip::tcp::socket copy(context);
  copy.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return copy;
}

void shut_down(int fd, bool writes_pending) {
  (void)::shutdown(fd, writes_pending ? SHUT_RD : SHUT_RDWR);
}

namespace {

// The states of the background threads a caller's runtime has waited on. It is destroyed with
// the runtime, after each of its services was shut down; its own shutdown comes before the
// runtime's queue of completions is destroyed (services shut down from the last created), so the
// cancelled waits are queued there and destroyed with everything else pending. Once shut down,
// nothing of the runtime waits on a state any more: no background thread reaches it again.
class CallerWaitsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CallerWaitsService(asio::execution_context& context) : service(context) {}

  void track(std::weak_ptr<CallerWaits> state) {
    std::lock_guard lock(mutex_);
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const std::weak_ptr<CallerWaits>& s) { return s.expired(); });
      prune_at_ = std::max<std::size_t>(kFirstPrune, 2 * states_.size());
    }
    states_.push_back(std::move(state));
  }

 private:
  static constexpr std::size_t kFirstPrune = 64;

  void shutdown() override {
    std::vector<std::weak_ptr<CallerWaits>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (auto& weak : states) {
      auto state = weak.lock();
      if (!state) continue;
      {
        std::lock_guard lock(state->tracked_mutex);
        if (state->tracked_by != &context()) continue;
        state->tracked_by = nullptr;
      }
      state->cancel_waits();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CallerWaits>> states_;
  std::size_t prune_at_ = kFirstPrune;
};

}  // namespace

void track_waits(asio::execution_context& context, const std::shared_ptr<CallerWaits>& state) {
  {
    std::lock_guard lock(state->tracked_mutex);
    if (state->tracked_by == &context) return;
    state->tracked_by = &context;
  }
  asio::use_service<CallerWaitsService>(context).track(state);
}

}  // namespace vqz_common::transport::frame_io
