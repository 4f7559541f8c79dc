// The answer to an audit post comes from the network: the first two bytes are the status, the
// rest the body, up to the largest body the HTTP client reads (16 MiB) and any bytes. The verdict
// is consistent, and every text taken from the body is valid UTF-8 of at most 128 characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "src/server/connection/audit.h"

namespace {

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

void check_cut(std::string_view original, std::string_view cut) {
  using libquorvane::server::connection::kAuditTextLimit;
  if (!base::utf8_valid(cut) || characters(cut) > kAuditTextLimit) std::abort();
  // Text that is UTF-8 already keeps its first characters unchanged.
  if (base::utf8_valid(original) && !original.starts_with(cut)) std::abort();
  if (base::utf8_valid(original) && characters(original) >= kAuditTextLimit &&
      characters(cut) != kAuditTextLimit) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libquorvane::server::connection;
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  AuditVerdict verdict = judge_audit_response(status, body);
  const bool success_status = status >= 200 && status <= 299;

  if (verdict.delivered) {
    if (!success_status || !verdict.failure.empty() || verdict.retry_allowed) std::abort();
    return 0;
  }
  if (success_status) {
    if (!verdict.retry_allowed) std::abort();
    constexpr std::string_view kServer = "server error: ";
    constexpr std::string_view kUnexpected = "unexpected response body: ";
    if (verdict.failure.starts_with(kServer)) {
      std::string_view taken = std::string_view(verdict.failure).substr(kServer.size());
      if (!base::utf8_valid(taken) || characters(taken) > kAuditTextLimit) std::abort();
    } else if (verdict.failure.starts_with(kUnexpected)) {
      check_cut(body, std::string_view(verdict.failure).substr(kUnexpected.size()));
    } else {
      std::abort();
    }
    return 0;
  }
  const std::string prefix = "status " + std::to_string(status) + ": ";
  if (!verdict.failure.starts_with(prefix)) std::abort();
  check_cut(body, std::string_view(verdict.failure).substr(prefix.size()));
  const bool retry = status == 408 || status == 429 || status >= 500;
  if (verdict.retry_allowed != retry) std::abort();
  return 0;
}
