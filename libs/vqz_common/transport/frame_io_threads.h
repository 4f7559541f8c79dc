#pragma once

// What the write-behind and the read-ahead of FrameConnection share: a descriptor of the connection
// of their own, and the ending of a caller's waits on their states when the caller's runtime goes.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/any_stream.h"

namespace vqz_common::transport {

// A state of the background threads that a caller waits on, through a channel of the state: a
// background thread that ends such a wait hands the caller's coroutine to the caller's executor.
// So before the caller's runtime goes, its waits must end (CallerWaitsService): it then takes
// their coroutines as it takes every other completion still pending, and destroys them with it.
struct CallerWaits {
  virtual ~CallerWaits() = default;
  // Ends every wait of the caller on this state (a cancelled wait: nothing is lost).
  virtual void cancel_waits() = 0;

  std::mutex tracked_mutex;
  // The runtime whose end ends the waits on this state (the caller's; it never changes while a
  // wait is under way).
  boost::asio::execution_context* tracked_by = nullptr;
};

namespace frame_io {

base::Error io_error(const boost::system::error_code& ec);

// A descriptor of the connection of `stream` of its own, on `context`: its operations and their
// waits never touch the caller's socket or runtime. std::nullopt when the stream is no open TCP
// socket or no descriptor is left.
std::optional<boost::asio::ip::tcp::socket> duplicate_socket(AnyStream& stream,
                                                             boost::asio::io_context& context);

// The connection's TCP socket ends in both directions, or only for reading while its writer still
// has frames to write: this reaches the duplicates of the descriptor too, so the peer sees the
// end at once and every read waiting on any of them ends.
void shut_down(int fd, bool writes_pending);

// Caller's side, before it waits on `state` on a runtime of `context`: the runtime ends that wait
// when it goes.
void track_waits(boost::asio::execution_context& context,
                 const std::shared_ptr<CallerWaits>& state);

}  // namespace frame_io

}  // namespace vqz_common::transport
