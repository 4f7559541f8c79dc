// Input: one byte picking the package key, two bytes of signature length (little-endian, at
// most one more than the longest signature read), the signature text, then the document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/internal_relay/update_check.h"
#include "src/internal_relay/update_signature.h"
#include "src/internal_relay/version_numbers.h"

namespace {

using namespace libquorvane::internal_relay;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kHost = "up.test:8443";
constexpr std::string_view kKeys[] = {"tar", "deb", "rpm", "appimage"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view key = kKeys[data[0] % 4];
  const std::size_t sig_len =
      std::min<std::size_t>((data[1] | (data[2] << 8)) % (kMaxSignatureText + 2), size - 3);
  const std::string_view signature(reinterpret_cast<const char*>(data) + 3, sig_len);
  const std::string_view body(reinterpret_cast<const char*>(data) + 3 + sig_len,
                              size - 3 - sig_len);
  if (body.size() > kMaxVersionDocument) return 0;

  // A fixed key nobody holds the secret of: every signature fails, none crashes.
  const UpdateKey trusted{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  (void)verify_update_signature(body, signature, trusted);
  (void)parse_update_key(signature);

  auto document = read_version_document(body, key);
  if (!document) return 0;
  if (document->sha256) {
    for (char c : *document->sha256) check(!(c >= 'A' && c <= 'Z'));
  }
  auto offer = offered_update(*document, kHost, kOwnVersion);
  if (!offer) {
    check(!offer.error().message().empty());
    return 0;
  }
  if (*offer) {
    const UpdateInfo& info = **offer;
    check(info.url.starts_with("https://up.test:8443/"));
    check(info.sha256.size() == 64 && info.size > 0);
    auto offered = parse_version_numbers(info.version);
    auto own = parse_version_numbers(kOwnVersion);
    check(offered && own && version_less(*own, *offered));
  }
  return 0;
}
