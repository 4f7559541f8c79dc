#include "libs/vqz_common/compress/compress.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "libs/vqz_common/log/log.h"
#include "proto/message.pb.h"

namespace vqz_common::compress {
namespace {

constexpr const char* kTarget = "vqz_common::compress";
// zstd's recommended streaming input size (128 KiB + 3).
constexpr std::size_t kStreamInput = 131075;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread, made on its first call and kept for its life; a failed set-up is
// remembered and not retried on that thread.
struct ThreadCompressor {
  ThreadCompressor() {
    ctx.reset(ZSTD_createCCtx());
    if (!ctx) {
      error = "Allocation error : not enough memory";
      return;
    }
    size_t rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 3);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_loadDictionary(ctx.get(), nullptr, 0);
    if (ZSTD_isError(rc)) {
      error = ZSTD_getErrorName(rc);
      ctx.reset();
    }
  }
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx;
  std::string error;
  bool busy = false;
};

ThreadCompressor& thread_compressor() {
  thread_local ThreadCompressor compressor;
  return compressor;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> decompress_block(std::span<const std::uint8_t> data) {
  auto out = decompress(data);
  if (out.empty() && !data.empty()) {
    return base::make_error("block does not decompress", base::ErrorKind::kInvalidData);
  }
  return out;
}

std::uint64_t compress_bound(std::uint64_t n) {
  std::uint64_t bound = n + n / 256;
  if (n < 131072) bound += (131072 - n) / 2048;
  return bound;
}

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) {
  auto& c = thread_compressor();
  // A nested call on this thread must not reuse the context under its own feet.
  if (c.busy) return {};
  if (!c.ctx) {
    LOG_DEBUG(kTarget, "Failed to get compressor: {}", c.error);
    return {};
  }
  c.busy = true;
  std::vector<std::uint8_t> out(compress_bound(data.size()));
  size_t n = ZSTD_compress2(c.ctx.get(), out.data(), out.size(), data.data(), data.size());
  c.busy = false;
  if (ZSTD_isError(n)) {
    LOG_DEBUG(kTarget, "Failed to compress: {}", ZSTD_getErrorName(n));
    return {};
  }
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> compress_if_smaller(std::span<const std::uint8_t> data) {
  auto& c = thread_compressor();
  if (c.busy || !c.ctx) return {};
  thread_local std::vector<std::uint8_t> scratch;
  const auto bound = static_cast<std::size_t>(compress_bound(data.size()));
  if (scratch.size() < bound) scratch.resize(bound);
  c.busy = true;
  const size_t n = ZSTD_compress2(c.ctx.get(), scratch.data(), bound, data.data(), data.size());
  c.busy = false;
  if (ZSTD_isError(n) || n >= data.size()) return {};
  return std::vector<std::uint8_t>(scratch.begin(),
                                   scratch.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data) {
  std::size_t decoded = 0;
  return decompress(data, kDecompressLimit, decoded);
}

std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> data, std::size_t limit,
                                     std::size_t& decoded) {
  decoded = 0;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return {};
  std::vector<std::uint8_t> out;
  std::size_t used = 0;
  // Once the output fills the limit, the decoder writes into this one byte outside it: a byte
  // there is an oversized output, and the buffer itself never holds more than the limit.
  std::uint8_t spill = 0;
  auto room = [&]() -> ZSTD_outBuffer {
    if (used == out.size() && out.size() < limit) {
      std::size_t grow = std::max<std::size_t>(out.size(), ZSTD_DStreamOutSize());
      std::size_t next = std::min(limit, out.size() + grow);
      out.reserve(next);  // exactly: a resize alone may allocate past the limit
      out.resize(next);
    }
    if (used < out.size()) return {out.data(), out.size(), used};
    return {&spill, 1, 0};
  };
  size_t last = 0;
  std::size_t offset = 0;
  while (offset < data.size()) {
    std::size_t chunk = std::min(kStreamInput, data.size() - offset);
    ZSTD_inBuffer in{data.data() + offset, chunk, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer o = room();
      last = ZSTD_decompressStream(ctx.get(), &o, &in);
      if (ZSTD_isError(last)) {
        decoded = used;
        return {};
      }
      if (o.dst == &spill) {
        if (o.pos > 0) {
          decoded = used + 1;
          return {};
        }
      } else {
        used = o.pos;
      }
    }
    offset += chunk;
  }
  // All input is consumed; the decoder may still hold output of the last frame.
  while (last != 0) {
    ZSTD_outBuffer o = room();
    const bool spilling = o.dst == &spill;
    ZSTD_inBuffer in{nullptr, 0, 0};
    std::size_t before = o.pos;
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) {
      decoded = used;
      return {};
    }
    if (spilling && o.pos > 0) {
      decoded = used + 1;
      return {};
    }
    if (!spilling) used = o.pos;
    // No progress with no input left: the input ends inside a frame.
    if (last != 0 && o.pos == before && o.pos < o.size) {
      decoded = used;
      return {};
    }
  }
  decoded = used;
  out.resize(used);
  return out;
}

base::Result<std::vector<std::uint8_t>> decompress_cursor_colors(
    std::uint32_t width, std::uint32_t height, std::int32_t hotx, std::int32_t hoty,
    std::span<const std::uint8_t> colors) {
  if (width < 1 || width > 512 || height < 1 || height > 512) {
    return base::make_error(fmt::format("invalid source size {}x{}", width, height),
                            base::ErrorKind::kInvalidData);
  }
  if (hotx < 0 || static_cast<std::uint32_t>(hotx) >= width || hoty < 0 ||
      static_cast<std::uint32_t>(hoty) >= height) {
    return base::make_error(fmt::format("hotspot ({},{}) is outside the cursor image", hotx, hoty),
                            base::ErrorKind::kInvalidData);
  }
  std::uint64_t expected = std::uint64_t{width} * height * 4;
  std::uint64_t limit = compress_bound(expected);
  if (colors.size() > limit) {
    return base::make_error(
        fmt::format("compressed cursor data too large: {} bytes (limit {})", colors.size(), limit),
        base::ErrorKind::kInvalidData);
  }
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return base::make_error("Allocation error : not enough memory");
  size_t rc = ZSTD_DCtx_loadDictionary(ctx.get(), nullptr, 0);
  if (ZSTD_isError(rc)) return base::make_error(ZSTD_getErrorName(rc));
  std::vector<std::uint8_t> out(expected);
  size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), colors.data(), colors.size());
  if (ZSTD_isError(n)) return base::make_error(ZSTD_getErrorName(n), base::ErrorKind::kInvalidData);
  if (n != expected) {
    return base::make_error(fmt::format("invalid RGBA length: expected {}, got {}", expected, n),
                            base::ErrorKind::kInvalidData);
  }
  return out;
}

base::Result<vqz::CursorData> decompress_cursor(vqz::CursorData cursor) {
  auto decoded = decompress_cursor_colors(
      static_cast<std::uint32_t>(cursor.width), static_cast<std::uint32_t>(cursor.height),
      cursor.hotx, cursor.hoty,
      std::span<const std::uint8_t>(cursor.colors.data(), cursor.colors.size()));
  if (!decoded) return std::unexpected(decoded.error());
  cursor.colors = base::proto::Bytes::from_vector(std::move(*decoded));
  return cursor;
}

}  // namespace vqz_common::compress
