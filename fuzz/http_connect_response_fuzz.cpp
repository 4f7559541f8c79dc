/*
 * Checks that the reader of a CONNECT answer's head takes no more bytes than a piece held and
 * never completes a head above the length limit. Input that ends before that also goes through the
 * whole-text parser.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/vqz_common/transport/http_connect.h"

// Feeds the bytes in pieces the way reads deliver them, then judges the head.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vqz_common::transport;
  ResponseHeadReader reader;
  std::span<const std::uint8_t> input(data, size);
  // The first byte sets the piece size and is still read as text: 'H' (72) gives 9.
  std::size_t step = size > 0 ? (data[0] % 64) + 1 : 1;
  while (!input.empty()) {
    auto piece = input.first(std::min(step, input.size()));
    std::size_t consumed = 0;
    auto state = reader.feed(piece, consumed);
    if (!state) return 0;
    if (consumed > piece.size()) __builtin_trap();
    if (*state == ResponseHeadReader::State::kComplete) {
      if (reader.head().size() > kMaxResponseHeadLength) __builtin_trap();
      (void)check_connect_response(reader.head());
      return 0;
    }
    input = input.subspan(consumed);
  }
  (void)reader.end_of_stream();
  (void)parse_response_head(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
