/*
 * Runs arbitrary bytes as text through the parser and then the config decoder under one constant
 * key; a failed parse may only report "Failed to parse", and the decoder's result is ignored.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core_main/custom_server_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fixed key keeps the run independent of the environment.
  static const char* kKey = "P6Ie9XHeqUMZkvrhjP0gexFHNVY2u1PIGr7/Cfw5uPw=";
  auto parsed = libquorvane::core_main::parse_custom_server_text(text, kKey);
  if (!parsed && parsed.error().message() != "Failed to parse") __builtin_trap();
  (void)libquorvane::core_main::decode_custom_server_config(text, kKey);
  return 0;
}
