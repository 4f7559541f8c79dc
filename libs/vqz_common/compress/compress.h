#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/timeout.h"

namespace vqz {
struct CursorData;
}  // namespace vqz

namespace vqz_common::compress {

// Largest output decompress hands back; one byte more counts as a failure.
inline constexpr std::size_t kDecompressLimit = 256u * 1024 * 1024;

// zstd at level 3 with this thread's compressor; an empty buffer on any failure (an empty input
// still gives a valid frame).
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data);
// The same, but only a result smaller than the input comes back (else an empty buffer): the
// output is made in storage this thread keeps, so an input that does not shrink (a block of a
// file that is already packed) costs neither an allocation nor clearing the worst-case room.
std::vector<std::uint8_t> compress_if_smaller(std::span<const std::uint8_t> data);

// Decodes every frame of the input, one after the other; an empty buffer on any failure
// (corrupt or cut-short input, output over kDecompressLimit). Nothing is logged.
std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data);

// The same with a smaller output limit, for a caller that shares one budget among several
// inputs. `decoded` is set to the bytes the decoder produced, whether or not it succeeded:
// limit + 1 for an output over the limit. The buffer never reserves more than `limit` bytes.
std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data, std::size_t limit,
                                     std::size_t& decoded);

// The same for a block of a file transfer: a non-empty input that gives nothing is an error
// ("block does not decompress").
base::Result<std::vector<std::uint8_t>> decompress_block(std::span<const std::uint8_t> data);

// zstd's worst-case compressed size for an input of n bytes.
std::uint64_t compress_bound(std::uint64_t n);

// Unpacks the zstd-compressed RGBA pixels of a cursor image after checking its geometry
// (1..512 on each side, hot spot inside the image) and the compressed size, so a peer cannot
// make us allocate more than 1 MiB. Never returns a partial image.
base::Result<std::vector<std::uint8_t>> decompress_cursor_colors(
    std::uint32_t width, std::uint32_t height, std::int32_t hotx, std::int32_t hoty,
    std::span<const std::uint8_t> colors);

// The cursor message with its colors replaced by the decoded pixels; the other fields pass
// through. On failure the message is dropped.
base::Result<vqz::CursorData> decompress_cursor(vqz::CursorData cursor);

inline constexpr std::chrono::milliseconds kTimeout{333};

// Runs `op` with a deadline of kTimeout (the runtime's timeout_future); the time-out error is
// "deadline has elapsed".
template <class T>
boost::asio::awaitable<base::Result<T>> timeout(boost::asio::awaitable<T> op) {
  return runtime::timeout_future(static_cast<std::uint64_t>(kTimeout.count()), std::move(op));
}

}  // namespace vqz_common::compress
