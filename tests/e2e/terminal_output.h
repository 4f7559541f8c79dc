#pragma once

// What a terminal's output message carries, as a peer reads it.

#include <cstdint>
#include <string>

#include "libs/vqz_common/compress/compress.h"
#include "proto/message.pb.h"

namespace terminal_output {

// The bytes of `d`, decompressed where the host compressed them.
inline std::string payload(const vqz::TerminalData& d) {
  if (!d.compressed) return std::string(d.data.view());
  auto raw = vqz_common::compress::decompress(
      {reinterpret_cast<const std::uint8_t*>(d.data.view().data()), d.data.size()});
  return std::string(raw.begin(), raw.end());
}

}  // namespace terminal_output
