#pragma once

// What both port forward fuzz targets read: records of one kind byte and a 24-bit length
// followed by that many bytes (cut at the end of the input); a record's first byte names the
// channel id, -2 to 13, so that ids repeat and stray ones occur. Both play them the same way,
// each against its side of the multiplexer.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <thread>

#include "libs/base/proto/message_codec.h"
#include "src/port_forward_mux/flow_control.h"

namespace port_forward_fuzz {

struct FrameRecord {
  std::uint8_t kind = 0;  // the kind byte % 8
  std::span<const std::uint8_t> body;
  std::int32_t id = 0;
};

class FrameRecords {
 public:
  FrameRecords(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::optional<FrameRecord> next() {
    if (at_ + 4 > size_) return std::nullopt;
    FrameRecord r;
    r.kind = data_[at_] % 8;
    const std::size_t length = std::min<std::size_t>(
        data_[at_ + 1] | (data_[at_ + 2] << 8) | (data_[at_ + 3] << 16), size_ - at_ - 4);
    r.body = std::span<const std::uint8_t>(data_ + at_ + 4, length);
    at_ += 4 + length;
    r.id = r.body.empty() ? 0 : static_cast<std::int32_t>(r.body[0] % 16) - 2;
    return r;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The little-endian number of the four bytes from `at` (missing bytes count as zero).
inline std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4 && at + k < bytes.size(); ++k)
    v |= std::uint32_t{bytes[at + k]} << (8 * k);
  return v;
}

// The channel frame of `body` read as a whole received `Message`; an empty frame when the body is
// longer than a frame may be, does not parse, or holds another message.
inline vqz::PortForwardChannel received_frame(std::span<const std::uint8_t> body) {
  if (body.size() > libquorvane::port_forward_mux::MUX_MAX_FRAME_LENGTH) return {};
  auto message = ::base::proto::parse_message_from_bytes(body);
  if (message && message->has_port_forward_channel()) return message->port_forward_channel();
  return {};
}

// The frames both targets read alike from a record of channel `id`: 0 the body as a whole
// received `Message`, 2 data (the rest of the body the payload, cut at a whole frame), 3 close,
// 4 window update (add from 4 bytes), 5 opened (success bit, window from 4 bytes). Another kind
// leaves `frame` as it is.
inline void channel_frame(const FrameRecord& r, vqz::PortForwardChannel& frame) {
  const auto body = r.body;
  switch (r.kind) {
    case 0:
      frame = received_frame(body);
      break;
    case 2: {
      auto& d = frame.mut_data();
      d.channel_id = r.id;
      const auto payload = body.empty() ? body : body.subspan(1);
      d.data = ::base::proto::Bytes(payload.subspan(
          0, std::min(payload.size(), libquorvane::port_forward_mux::MUX_MAX_FRAME_LENGTH)));
      break;
    }
    case 3:
      frame.mut_close().channel_id = r.id;
      break;
    case 4:
      frame.mut_window_update().channel_id = r.id;
      frame.mut_window_update().add = u32(body, 1);
      break;
    case 5:
      frame.mut_opened().channel_id = r.id;
      frame.mut_opened().success = body.size() > 1 && body[1] & 1;
      frame.mut_opened().window = u32(body, 2);
      break;
    default:
      break;
  }
}

// Runs ready work until nothing ran for a few rounds.
inline void settle(boost::asio::io_context& io) {
  for (int idle = 0; idle < 4;) {
    if (io.poll() == 0) {
      ++idle;
      std::this_thread::yield();
    } else {
      idle = 0;
    }
  }
}

// Plays the records of an input against one side. A record of kind 7 runs `io` until it is
// idle; any other becomes a frame, read first by channel_frame and then by `own(record, frame)`,
// which reads the side's own kinds and answers false where the record hands the side no frame.
// `handle(frame)` hands the frame to the side and answers how many channels it then has, never
// more than the limit; ready work runs after each frame, and `io` runs until idle at the end.
template <class Own, class Handle>
void play_records(const std::uint8_t* data, std::size_t size, boost::asio::io_context& io, Own own,
                  Handle handle) {
  FrameRecords records(data, size);
  while (const auto item = records.next()) {
    if (item->kind == 7) {
      settle(io);
      continue;
    }
    vqz::PortForwardChannel frame;
    channel_frame(*item, frame);
    if (!own(*item, frame)) continue;
    if (handle(frame) > libquorvane::port_forward_mux::MAX_CHANNELS) std::abort();
    io.poll();
  }
  settle(io);
}

}  // namespace port_forward_fuzz
