// A peer's upload block marked compressed carries any bytes: the connection measures its plain
// length for the transfer's progress before the connection manager unpacks it. Any bytes give a
// length or none, and the measure agrees with the unpacking the manager does: a block that
// unpacks to bytes measures their number, and a block that measures a length above zero unpacks
// to that many bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/vqz_common/compress/compress.h"
#include "src/server/connection/file_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> block(data, size);
  const auto length = libquorvane::server::connection::decompressed_length(block);
  const auto plain = vqz_common::compress::decompress(block);
  if (!plain.empty() && length != plain.size()) __builtin_trap();
  if (length && *length > 0 && plain.size() != *length) __builtin_trap();
  if (length && *length > vqz_common::compress::kDecompressLimit) __builtin_trap();
  return 0;
}
