#include "src/port_forward_mux/frames.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "libs/base/proto/wire.h"
#include "src/port_forward_mux/flow_control.h"

namespace libquorvane::port_forward_mux {
namespace {

vqz::Message wrap(vqz::PortForwardChannel channel) {
  vqz::Message message;
  message.set_port_forward_channel(std::move(channel));
  return message;
}

// Spent frame buffers, kept for the next frames (a channel has at most a window's worth of frames
// on their way, so a few dozen serve many busy channels).
constexpr std::size_t kKeptBuffers = 64;
constexpr std::size_t kFrameStorage = DataFrameBuffer::kHeaderRoom + READ_CHUNK_SIZE;

struct SpareBuffers {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> kept;
};

SpareBuffers& spare_buffers() {
  static SpareBuffers* spares = new SpareBuffers;  // outlives every frame, even at exit
  return *spares;
}

void keep_buffer(std::vector<std::uint8_t>&& storage) noexcept {
  if (storage.size() != kFrameStorage) return;
  auto& spares = spare_buffers();
  std::lock_guard lock(spares.mutex);
  if (spares.kept.size() < kKeptBuffers) spares.kept.push_back(std::move(storage));
}

std::size_t put_varint(std::uint8_t* out, std::uint64_t value) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// Wire keys: (field number << 3) | 2 for length-delimited, | 0 for varint.
constexpr std::uint64_t kMessagePortForwardChannel = (33u << 3) | 2;
constexpr std::uint8_t kChannelData = (3u << 3) | 2;
constexpr std::uint8_t kDataChannelId = (1u << 3) | 0;
constexpr std::uint8_t kDataBytes = (2u << 3) | 2;

}  // namespace

DataFrameBuffer::DataFrameBuffer() {
  auto& spares = spare_buffers();
  {
    std::lock_guard lock(spares.mutex);
    if (!spares.kept.empty()) {
      storage_ = std::move(spares.kept.back());
      spares.kept.pop_back();
    }
  }
  if (storage_.size() != kFrameStorage) storage_.resize(kFrameStorage);
}

DataFrameBuffer::~DataFrameBuffer() {
  if (!storage_.empty()) keep_buffer(std::move(storage_));
}

std::span<std::uint8_t> DataFrameBuffer::room() {
  return std::span<std::uint8_t>(storage_.data() + kHeaderRoom, READ_CHUNK_SIZE);
}

DataFrameBuffer::Frame DataFrameBuffer::finish(std::int32_t channel_id, std::size_t n) {
  // The header as the codec writes it: PortForwardData's id (left out when 0, an int32 written
  // as its 64-bit sign extension) and bytes, inside PortForwardChannel's `data`, inside Message's
  // `port_forward_channel`.
  std::array<std::uint8_t, kHeaderRoom> inner_head{};
  std::size_t inner = 0;
  if (channel_id != 0) {
    inner_head[inner++] = kDataChannelId;
    inner += put_varint(inner_head.data() + inner,
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(channel_id)));
  }
  inner_head[inner++] = kDataBytes;
  inner += put_varint(inner_head.data() + inner, n);
  const std::size_t data_length = inner + n;
  const std::size_t channel_length = 1 + base::proto::varint_size(data_length) + data_length;

  std::array<std::uint8_t, kHeaderRoom> head{};
  std::size_t h = put_varint(head.data(), kMessagePortForwardChannel);
  h += put_varint(head.data() + h, channel_length);
  head[h++] = kChannelData;
  h += put_varint(head.data() + h, data_length);
  std::memcpy(head.data() + h, inner_head.data(), inner);
  h += inner;

  const std::size_t start = kHeaderRoom - h;
  std::memcpy(storage_.data() + start, head.data(), h);
  auto whole = base::proto::Bytes::from_vector(std::move(storage_), keep_buffer);
  storage_.clear();

  Frame frame;
  frame.encoded = whole.slice(start, h + n);
  vqz::PortForwardData data;
  data.channel_id = channel_id;
  data.data = whole.slice(kHeaderRoom, n);
  vqz::PortForwardChannel channel;
  channel.set_data(std::move(data));
  frame.message.set_port_forward_channel(std::move(channel));
  return frame;
}

vqz::Message build_channel_open(std::int32_t channel_id, const std::string& host, std::int32_t port,
                                std::uint32_t window) {
  vqz::PortForwardOpen open;
  open.channel_id = channel_id;
  open.host = host;
  open.port = port;
  open.window = window;
  vqz::PortForwardChannel channel;
  channel.set_open(std::move(open));
  return wrap(std::move(channel));
}

vqz::Message build_channel_opened(std::int32_t channel_id, bool success, const std::string& message,
                                  std::uint32_t window) {
  vqz::PortForwardOpened opened;
  opened.channel_id = channel_id;
  opened.success = success;
  opened.message = message;
  opened.window = window;
  vqz::PortForwardChannel channel;
  channel.set_opened(std::move(opened));
  return wrap(std::move(channel));
}

vqz::Message build_channel_data(std::int32_t channel_id, std::span<const std::uint8_t> data) {
  vqz::PortForwardData frame;
  frame.channel_id = channel_id;
  frame.data = base::proto::Bytes(data);
  vqz::PortForwardChannel channel;
  channel.set_data(std::move(frame));
  return wrap(std::move(channel));
}

vqz::Message build_channel_close(std::int32_t channel_id) {
  vqz::PortForwardClose close;
  close.channel_id = channel_id;
  vqz::PortForwardChannel channel;
  channel.set_close(std::move(close));
  return wrap(std::move(channel));
}

vqz::Message build_channel_window_update(std::int32_t channel_id, std::uint32_t add) {
  vqz::PortForwardWindowUpdate update;
  update.channel_id = channel_id;
  update.add = add;
  vqz::PortForwardChannel channel;
  channel.set_window_update(std::move(update));
  return wrap(std::move(channel));
}

std::string target_unreachable_text(const std::string& target) {
  return fmt::format("Failed to access remote {}. Please make sure it is reachable/open.", target);
}

}  // namespace libquorvane::port_forward_mux
