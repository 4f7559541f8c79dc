#pragma once

// What the fuzz targets of an IPC channel's reader write on the other end: frames of the input's
// bytes, raw frames as large as a peer may send, and bytes outside the framing; and a reader
// that takes whatever the reader's side writes back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "libs/base/result.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_value_transfer.h"

namespace fuzz_support {

// Plays the frame operations of an input's list on one end of an IPC connection:
//   0 n:u16 bytes  a frame holding the next n bytes (a Data JSON text, usually)
//   1 n:u24 b      a raw frame of n bytes, each b (frames as large as a peer may send)
//   2 n:u16 bytes  bytes written as they are, outside the framing
class FrameOps {
 public:
  // The largest raw frame an operation asks for: a block of the largest file-transfer size and
  // then some.
  static constexpr std::uint32_t kMaxFill = 4 * 1024 * 1024;
  // Once bytes outside the framing broke it, the reader takes whatever follows as frame headers
  // and skips what is no value: a fill then costs one frame per byte or two, the same work over
  // and over, so fills stay small from then on (the run keeps within the time limit of one
  // input).
  static constexpr std::uint32_t kMaxFillAfterBrokenFraming = 64 * 1024;

  // Operation `op` (0 to 2) with its arguments from `input`; an error once the connection is
  // gone.
  boost::asio::awaitable<base::Result<void>> play(int op, Reader& input,
                                                  libquorvane::ipc::IpcConnection& connection) {
    auto& frames = connection.frames();
    if (op == 0) co_return co_await frames.send(input.take(input.number(2)));
    if (op == 1) {
      const std::uint32_t n = input.number(3) % (max_fill_ + 1);
      const auto byte = static_cast<std::uint8_t>(input.number(1));
      co_return co_await libquorvane::ipc::send_raw_frame(frames,
                                                          std::vector<std::uint8_t>(n, byte));
    }
    max_fill_ = kMaxFillAfterBrokenFraming;
    auto bytes = input.take(input.number(2));
    boost::system::error_code ec;
    co_await boost::asio::async_write(frames.stream(), boost::asio::buffer(bytes),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return base::make_error(ec.message());
    co_return base::Result<void>{};
  }

 private:
  std::uint32_t max_fill_ = kMaxFill;
};

// Reads what the other end writes until it ends, so that its writes never wait for ever.
inline boost::asio::awaitable<void> drain(libquorvane::ipc::IpcConnection& connection) {
  for (;;) {
    auto frame = co_await connection.frames().next();
    if (!frame || !*frame) co_return;
  }
}

}  // namespace fuzz_support
