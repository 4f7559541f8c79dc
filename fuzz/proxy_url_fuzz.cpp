#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/base/url.h"
#include "libs/vqz_common/transport/proxy_description.h"

// A proxy address as the user typed it; name look-ups are answered without the network.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vqz_common::transport;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = base::parse_url(text)) {
    // The serialisation must parse again to the same text.
    auto again = base::parse_url(url->href);
    if (!again || again->href != url->href) __builtin_trap();
  }
  HostResolver no_network =
      [](const std::string&,
         std::uint16_t) -> std::expected<std::vector<Endpoint>, std::error_code> {
    return std::vector<Endpoint>{Endpoint(boost::asio::ip::make_address("127.0.0.1"), 1)};
  };
  if (auto d = parse_proxy_url(text, 1000, no_network)) {
    (void)proxy_domain(*d);
    (void)proxy_host_and_port(*d);
  }
  (void)proxy_target_from_text(text);
  return 0;
}
