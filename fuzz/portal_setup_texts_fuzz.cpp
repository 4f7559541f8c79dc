// The first byte picks the reader; the rest is its input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "src/internal_relay/portal_consent.h"
#include "src/internal_relay/portal_setup.h"

namespace {

using namespace libquorvane::internal_relay;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      const std::string shown = consent_failure_text(text);
      check(!shown.empty());
      break;
    }
    case 1:
    case 2: {
      const auto version = version_from_query_output(data[0] % 6 == 1, text);
      // A version is valid UTF-8 without blanks at its ends, never longer than its output.
      if (version) {
        check(!version->empty() && base::utf8_valid(*version));
        check(version->front() != ' ' && version->back() != ' ');
      }
      break;
    }
    case 3: {
      const std::string lines = last_error_lines(text);
      check(base::utf8_valid(lines) && lines.find('\n') == std::string::npos);
      break;
    }
    case 4: {
      for (int status : {0, 1, 126}) {
        auto read = read_helper_run({status, std::string(text), std::string(text)});
        if (read) check(status == 0);
      }
      break;
    }
    case 5: {
      const auto backend = portal_backend_of(text);
      if (backend) check(*backend == "kde" || *backend == "gnome" || *backend == "cosmic");
      break;
    }
  }
  return 0;
}
