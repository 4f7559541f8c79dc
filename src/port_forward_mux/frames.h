#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "proto/message.pb.h"

namespace libquorvane::port_forward_mux {

// Each channel frame is one `Message` holding `port_forward_channel`.
vqz::Message build_channel_open(std::int32_t channel_id, const std::string& host, std::int32_t port,
                                std::uint32_t window);
vqz::Message build_channel_opened(std::int32_t channel_id, bool success, const std::string& message,
                                  std::uint32_t window);
vqz::Message build_channel_data(std::int32_t channel_id, std::span<const std::uint8_t> data);
vqz::Message build_channel_close(std::int32_t channel_id);
vqz::Message build_channel_window_update(std::int32_t channel_id, std::uint32_t add);

// A `data` frame read straight into the buffer of its encoding: the reader reads into `room()`,
// and `finish` writes the message's header in front of the bytes read. The payload is then never
// copied on its way to the stream (the sealing reads it from here). Buffers are reused once their
// last holder is gone.
class DataFrameBuffer {
 public:
  // The longest header: the three tags, three lengths and a negative channel id.
  static constexpr std::size_t kHeaderRoom = 32;

  DataFrameBuffer();
  ~DataFrameBuffer();
  DataFrameBuffer(const DataFrameBuffer&) = delete;
  DataFrameBuffer& operator=(const DataFrameBuffer&) = delete;
  // Where at most `READ_CHUNK_SIZE` bytes of payload go.
  std::span<std::uint8_t> room();
  // The frame for the first `n` bytes (1 to READ_CHUNK_SIZE) of `room()`: its message, whose
  // data shares this buffer, and its encoding (byte for byte what encoding the message gives).
  // The buffer is spent.
  struct Frame {
    vqz::Message message;
    base::proto::Bytes encoded;
  };
  Frame finish(std::int32_t channel_id, std::size_t n);

 private:
  std::vector<std::uint8_t> storage_;
};

// The refusal text of a target that could not be reached in time.
std::string target_unreachable_text(const std::string& target);

}  // namespace libquorvane::port_forward_mux
