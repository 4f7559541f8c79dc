#pragma once

// The transfer engine's own encoding of an upload's raw blocks (the engine itself is made by
// engine_transfer_engine(), declared in transfer_jobs.h).

#include <cstddef>
#include <cstdint>
#include <span>

namespace libquorvane::client::interfaces {

// Room kept in front of a block read from a file for the head of the message that carries it:
// the longest head (a negative id, a file number far from 0, a block of 128 KiB) fits.
inline constexpr std::size_t kRawBlockHeadRoom = 32;

// Writes, at the end of `room`, the encoding of the message (file_response, block) that carries a
// block of `size` raw bytes of file `file_num` of job `id`, up to the block's bytes, which follow
// it; returns its length. The head and the bytes together are byte for byte what the message
// codec makes of that message, so the frame is sealed straight from the buffer the file was read
// into. For sizes of a block (below 2 MiB).
std::size_t raw_block_message_head(std::int32_t id, std::int32_t file_num, std::size_t size,
                                   std::span<std::uint8_t, kRawBlockHeadRoom> room);

}  // namespace libquorvane::client::interfaces
