#include "src/core_main/custom_server_text.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "libs/base/build_info.h"
#include "libs/base/sodium_ready.h"
#include "libs/base/text_split.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/password_security.h"
#include "src/common/startup/verification_keys.h"

namespace libquorvane::core_main {
namespace {

using base::split;

using ByteVector = std::vector<uint8_t>;

using base::ascii_lower;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

using base::replace_all;

std::optional<ByteVector> url_base64(std::string_view text, int variant) {
  ByteVector out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

base::Result<CustomServer> parse_record(const ByteVector& bytes) {
  auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (json.is_discarded()) return base::make_error("invalid JSON");
  if (!json.is_object()) return base::make_error("expected a JSON object");
  CustomServer server;
  std::pair<const char*, std::string*> fields[] = {
      {"key", &server.key}, {"host", &server.host}, {"api", &server.api}, {"relay", &server.relay}};
  for (auto& [name, target] : fields) {
    auto it = json.find(name);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return base::make_error(std::string("invalid type for field ") + name);
    *target = it->get<std::string>();
  }
  return server;
}

}  // namespace

std::string custom_server_verification_key() {
  if (auto key = common::verification_key_from_environment("QUORVANE_CUSTOM_SERVER_KEY"))
    return *key;
  return base::kCustomServerKey;
}

base::Result<CustomServer> decode_custom_server_config(std::string_view token,
                                                       std::string_view verification_key) {
  if (!base::sodium_ready()) return base::make_error("sodium initialisation failed");
  std::string reversed(token.rbegin(), token.rend());
  auto bytes = url_base64(reversed, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  if (!bytes) bytes = url_base64(reversed, sodium_base64_VARIANT_URLSAFE);
  if (!bytes) return base::make_error("Invalid base64 text");
  if (auto plain = parse_record(*bytes)) return plain;
  auto key = vqz_common::config::base64_decode(verification_key);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || bytes->size() < crypto_sign_BYTES)
    return base::make_error("sign:verify failed");
  ByteVector payload(bytes->size() - crypto_sign_BYTES);
  unsigned long long payload_len = 0;
  if (crypto_sign_open(payload.data(), &payload_len, bytes->data(), bytes->size(), key->data()) !=
      0)
    return base::make_error("sign:verify failed");
  payload.resize(payload_len);
  return parse_record(payload);
}

base::Result<CustomServer> decode_custom_server_config(std::string_view token) {
  return decode_custom_server_config(token, custom_server_verification_key());
}

base::Result<CustomServer> parse_custom_server_text(std::string_view input,
                                                    std::string_view verification_key) {
  std::string text(input);
  std::string lower = ascii_lower(text);
  if (lower.ends_with(".exe.exe")) {
    text.resize(text.size() - 8);
  } else if (lower.ends_with(".exe")) {
    text.resize(text.size() - 4);
  }
  lower = ascii_lower(text);

  if (auto at = lower.find("host="); at != std::string::npos) {
    CustomServer server;
    for (const std::string& piece : split(std::string_view(text).substr(at), ",")) {
      std::string p = ascii_lower(piece);
      if (p.size() >= 5 && p.starts_with("host=")) {
        server.host = piece.substr(5);
      } else if (p.size() >= 4 && p.starts_with("key=")) {
        server.key = piece.substr(4);
      } else if (p.size() >= 4 && p.starts_with("api=")) {
        server.api = piece.substr(4);
      } else if (p.size() >= 6 && p.starts_with("relay=")) {
        server.relay = piece.substr(6);
      }
    }
    return server;
  }

  text = replace_all(std::move(text), "-licensed---", "--");
  text = replace_all(std::move(text), "-licensed--", "--");
  text = replace_all(std::move(text), "-licensed-", "--");
  for (const std::string& piece : split(text, "--")) {
    if (auto server = decode_custom_server_config(trim(piece), verification_key)) return server;
    // A browser's " (1)" after a second download of the same file.
    if (piece.find('(') == std::string::npos) continue;
    for (const std::string& sub : split(piece, "("))
      if (auto server = decode_custom_server_config(trim(sub), verification_key)) return server;
  }
  return base::make_error("Failed to parse");
}

base::Result<CustomServer> parse_custom_server_text(std::string_view text) {
  return parse_custom_server_text(text, custom_server_verification_key());
}

}  // namespace libquorvane::core_main
