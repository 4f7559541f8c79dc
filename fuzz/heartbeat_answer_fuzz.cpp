// The heartbeat answer comes from the network: any body, up to the largest the loop reads and
// beyond, gives a close list or an error, never a crash; an accepted list reads back the same
// from the body the loop itself would write.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/vqzs_http/heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libquorvane::vqzs_http;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = parse_heartbeat_answer(text);
  if (answer && answer->disconnect) {
    // The request body carries a list of ids in the same form: it must read back unchanged.
    HeartbeatRequest request;
    request.conns = *answer->disconnect;
    std::string body = heartbeat_body(request);
    std::string echoed = "{\"disconnect\":" + body.substr(body.find("\"conns\":") + 8);
    auto again = parse_heartbeat_answer(echoed);
    if (!again || again->disconnect != answer->disconnect) std::abort();
  }
  return 0;
}
