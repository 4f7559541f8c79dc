// The ID a peer dialled and its port-forward target, as long as a login frame: the address
// test, the Offline decision and the target normalisation of any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/server/connection/login_path.h"

namespace conn = libquorvane::server::connection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool address = conn::is_ip_or_domain_with_port(text);
  // Every accepted form is one word: no blank, no control character, no line break (a
  // case-blind letter may be a non-ASCII one that folds to ASCII, such as the Kelvin sign).
  if (address) {
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= ' ' || u == 0x7F) std::abort();
    }
  }
  if (conn::dialled_another_device(text, "123456789") != (!address && text != "123456789")) {
    std::abort();
  }

  int32_t port = 0;
  std::string_view host = text;
  if (size >= 4) {
    std::memcpy(&port, data, 4);
    host = text.substr(4);
  }
  vqz::PortForward pf;
  pf.host = std::string(host);
  pf.port = port;
  const conn::PortForwardTarget target = conn::port_forward_target(pf);
  if (target.is_rdp != (host == "RDP" && port == 0)) std::abort();
  if (target.address != pf.host + ":" + std::to_string(pf.port)) std::abort();
  if (pf.host.empty()) std::abort();
  return 0;
}
