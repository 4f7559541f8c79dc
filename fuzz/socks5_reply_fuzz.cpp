#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/vqz_common/transport/proxy_socks5.h"

// The proxy's answers: method choice, password verdict and connect reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vqz_common::transport;
  std::span<const std::uint8_t> input(data, size);
  if (size >= 2) {
    (void)check_socks5_method(input.first<2>(), (data[0] & 1) != 0);
    (void)check_socks5_password_reply(input.first<2>());
  }
  if (size >= 5) {
    auto length = socks5_reply_length(input.first<5>());
    if (length && *length <= size) (void)parse_socks5_reply(input.first(*length));
  }
  (void)parse_socks5_reply(input);
  return 0;
}
