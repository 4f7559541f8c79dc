// Frames arrive from peers, servers and local processes: the decoder must turn any byte sequence,
// cut anywhere, into payloads, "nothing yet" or an error, and what it decodes must encode back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/vqz_common/transport/bytes_codec.h"

using vqz_common::transport::BytesCodec;
using vqz_common::transport::FrameBuffer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: read size (1..256 bytes per read, or as much as the connection's read takes);
  // second: a payload limit or none.
  const bool socket_reads = data[0] == 0xFF;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  BytesCodec codec;
  if (data[1] & 0x80) codec.set_max_payload_length(static_cast<std::size_t>(data[1] & 0x7F) * 97);
  data += 2;
  size -= 2;
  FrameBuffer input;
  for (std::size_t offset = 0; offset < size;) {
    std::size_t n = chunk < size - offset ? chunk : size - offset;
    if (socket_reads) {
      // Read as the connection reads: into the room the codec prepares, as far as it goes.
      auto room = codec.prepare_read(input);
      n = std::min(room.size(), size - offset);
      std::memcpy(room.data(), data + offset, n);
      input.commit(n);
    } else {
      input.append({data + offset, n});
    }
    offset += n;
    for (;;) {
      auto decoded = codec.decode_frame(input);
      if (!decoded) return 0;  // the reader ends the stream here
      if (!*decoded) break;
      if ((*decoded)->size() > codec.max_payload_length()) std::abort();
      FrameBuffer again;
      BytesCodec fresh;
      if (!fresh.encode_frame(**decoded, again)) std::abort();
      auto back = fresh.decode_frame(again);
      if (!back || !*back || **back != **decoded || !again.empty()) std::abort();
    }
  }
  return 0;
}
