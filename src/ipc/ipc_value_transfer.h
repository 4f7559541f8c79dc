#pragma once

// Moving `Data` values over one IPC connection: one value per frame, a raw frame after the
// values that announce one. A connection is owned by one task at a time.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/frame_connection.h"
#include "src/ipc/data/data.h"

namespace libquorvane::ipc {

using vqz_common::transport::FrameConnection;

// Writes the value as one frame and flushes it.
boost::asio::awaitable<base::Result<void>> send_value(FrameConnection& connection,
                                                      const Data& value);
// A value; std::nullopt when the frame is not UTF-8 or not a value (the frame is consumed and
// the connection stays usable); "reset by the peer" when the peer has closed between frames.
boost::asio::awaitable<base::Result<std::optional<Data>>> receive_value(
    FrameConnection& connection);
// As receive_value, or a time-out error (kind kTimeout) when no frame came within `ms`; a
// partly read frame stays buffered for the next receive.
boost::asio::awaitable<base::Result<std::optional<Data>>> receive_value_within(
    FrameConnection& connection, std::uint64_t ms);
boost::asio::awaitable<base::Result<void>> send_raw_frame(FrameConnection& connection,
                                                          std::span<const std::uint8_t> bytes);
// Every failure, the end of the stream included, is "reset by the peer".
boost::asio::awaitable<base::Result<ByteVector>> receive_raw_frame(FrameConnection& connection);

// The value's frame and then `bytes` as a raw frame, written together (one write where the
// stream takes it whole; the block is not copied).
boost::asio::awaitable<base::Result<void>> send_value_and_raw(FrameConnection& connection,
                                                              const Data& value,
                                                              std::span<const std::uint8_t> bytes);
// A value together with its block: a `FileBlockFromCM` or an `FS` `WriteBlock` is sent with its
// block data emptied, followed by the bytes as a raw frame.
boost::asio::awaitable<base::Result<void>> send_with_block(FrameConnection& connection, Data value);
// The receiving half: after a value that announces a raw frame, that frame becomes its block
// data; the connection ending first is "reset by the peer".
boost::asio::awaitable<base::Result<std::optional<Data>>> receive_with_block(
    FrameConnection& connection);

}  // namespace libquorvane::ipc
