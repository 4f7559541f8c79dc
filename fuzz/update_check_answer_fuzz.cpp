// The version endpoint's answer and the release URL in it come from the network: any body gives
// a URL text or an error, any URL text passes the release rules or is refused, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/base/url.h"
#include "src/common/http_client_url.h"
#include "src/common/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = base::parse_url(text)) {
    // The normal form reads back to itself.
    auto again = base::parse_url(url->href);
    if (!again || again->href != url->href) {
      std::abort();
    }
  }
  (void)libquorvane::common::url_for_log(text);
  (void)libquorvane::common::check_release_url(text);
  (void)libquorvane::common::parse_version_check_response(text);
  return 0;
}
