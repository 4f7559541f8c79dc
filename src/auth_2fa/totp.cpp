#include "src/auth_2fa/totp.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/auth_2fa/strict_json.h"

namespace libquorvane::auth_2fa {

namespace {

constexpr const char* kTarget = "libquorvane::auth_2fa";
constexpr const char* kRecordError = "invalid 2fa record";
constexpr const char* kDecryptError = "decrypt_vec_or_original 2fa secret failed";

using nlohmann::json;

std::optional<TOTPInfo> totp_info_from(const json& name, const json& secret, const json& digits,
                                       const json& created_at) {
  if (!name.is_string() || !secret.is_array()) return std::nullopt;
  TOTPInfo info;
  info.name = name.get<std::string>();
  info.secret.reserve(secret.size());
  for (const auto& byte : secret) {
    auto v = json_unsigned(byte);
    if (!v || *v > 255) return std::nullopt;
    info.secret.push_back(static_cast<std::uint8_t>(*v));
  }
  auto d = json_unsigned(digits);
  if (!d || *d > 0xFFFFFFFFull) return std::nullopt;
  info.digits = static_cast<std::uint32_t>(*d);
  auto c = json_signed(created_at);
  if (!c) return std::nullopt;
  info.created_at = *c;
  return info;
}

std::int64_t steps_since_epoch(const base::Clock& clock, std::uint64_t step, bool& before_epoch) {
  auto since = clock.wall_now().time_since_epoch();
  before_epoch = since.count() < 0;
  if (before_epoch) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) / step);
}

TotpGenerator unusable(std::string reason, const TOTPInfo* info) {
  TotpGenerator g;
  if (info) {
    g.digits = info->digits;
    g.account_name = info->name;
  }
  g.unusable_reason = reason.empty() ? std::string(kRecordError) : std::move(reason);
  return g;
}

}  // namespace

base::Result<TOTPInfo> parse_totp_info(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return base::make_error(kRecordError, base::ErrorKind::kInvalidData);
  std::optional<TOTPInfo> info;
  if (value->is_array()) {
    if (value->size() == 4) {
      info = totp_info_from((*value)[0], (*value)[1], (*value)[2], (*value)[3]);
    }
  } else if (value->is_object()) {
    auto name = value->find("name");
    auto secret = value->find("secret");
    auto digits = value->find("digits");
    auto created_at = value->find("created_at");
    if (name != value->end() && secret != value->end() && digits != value->end() &&
        created_at != value->end()) {
      info = totp_info_from(*name, *secret, *digits, *created_at);
    }
  }
  if (!info) return base::make_error(kRecordError, base::ErrorKind::kInvalidData);
  return std::move(*info);
}

base::Result<std::string> serialize_totp_info(const TOTPInfo& info) {
  nlohmann::ordered_json out;
  out["name"] = info.name;
  out["secret"] = info.secret;
  out["digits"] = info.digits;
  out["created_at"] = info.created_at;
  try {
    return out.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return base::make_error(e.what());
  }
}

base::Result<TotpGenerator> build_totp(const TOTPInfo& info) {
  if (info.digits < 6 || info.digits > 8) {
    return base::make_error(fmt::format("Invalid digits: {} (must be 6, 7 or 8)", info.digits));
  }
  if (info.secret.size() < 16) {
    return base::make_error(
        fmt::format("The secret has {} bits, at least 128 are needed", info.secret.size() * 8));
  }
  if (kTotpIssuer.find(':') != std::string_view::npos) {
    return base::make_error("The issuer must not contain ':'");
  }
  if (info.name.find(':') != std::string::npos) {
    return base::make_error("The account name must not contain ':'");
  }
  TotpGenerator g;
  g.digits = info.digits;
  g.secret = info.secret;
  g.account_name = info.name;
  return g;
}

std::optional<base::Result<TotpGenerator>> load_2fa_record(std::optional<std::string> text) {
  std::string record = text ? std::move(*text) : vqz_common::config::get_option("2fa");
  if (record.empty()) return std::nullopt;
  auto info = parse_totp_info(record);
  vqz_common::config::wipe(record);
  if (!info) return base::Result<TotpGenerator>(std::unexpected(info.error()));
  auto opened = vqz_common::config::decrypt_vec_or_original(info->secret, "00");
  if (!opened.decrypted) {
    return base::Result<TotpGenerator>(base::make_error(kDecryptError));
  }
  vqz_common::config::wipe(info->secret);
  info->secret = std::move(opened.data);
  auto generator = build_totp(*info);
  vqz_common::config::wipe(info->secret);
  return generator;
}

std::optional<TotpGenerator> load_2fa_secret(std::optional<std::string> text) {
  auto loaded = load_2fa_record(std::move(text));
  if (!loaded) return std::nullopt;
  if (*loaded) return std::move(**loaded);
  // Set but unusable: demanding nothing would drop the factor the owner asked for.
  LOG_ERROR(kTarget, "The second factor is set but cannot be used ({}); no code will be accepted",
            loaded->error().message());
  return unusable(loaded->error().message(), nullptr);
}

base::Result<std::string> totp_code_at(const TotpGenerator& generator, std::uint64_t unix_seconds) {
  if (!generator.usable()) return base::make_error(generator.unusable_reason);
  if (generator.digits < 1 || generator.digits > 9 || generator.step == 0 ||
      generator.secret.empty()) {
    return base::make_error("Invalid generator");
  }
  std::uint64_t counter = unix_seconds / generator.step;
  std::uint8_t message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), generator.secret.data(), static_cast<int>(generator.secret.size()), message,
            sizeof message, mac, &mac_len) ||
      mac_len < 20) {
    return base::make_error("HMAC-SHA-1 failed");
  }
  const unsigned offset = mac[mac_len - 1] & 0x0F;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < generator.digits; ++i) modulus *= 10;
  sodium_memzero(mac, sizeof mac);
  return fmt::format("{:0{}}", binary % modulus, generator.digits);
}

bool TotpReplayGuard::accept(const ByteVector& secret, std::span<const std::int64_t> matched,
                             std::int64_t current_step) {
  if (matched.empty()) return false;
  std::array<std::uint8_t, 32> key{};
  crypto_hash_sha256(key.data(), secret.data(), secret.size());
  std::lock_guard lock(mutex_);
  auto it = last_step_.find(key);
  std::int64_t best = -1;
  for (auto step : matched) {
    if (it == last_step_.end() || step > it->second) best = std::max(best, step);
  }
  if (best < 0) return false;
  if (it != last_step_.end()) {
    it->second = best;
    return true;
  }
  if (last_step_.size() >= kMaxSecrets) {
    // An entry older than the window blocks nothing any more.
    std::erase_if(last_step_, [&](const auto& e) { return e.second < current_step - 1; });
    while (last_step_.size() >= kMaxSecrets) {
      last_step_.erase(
          std::min_element(last_step_.begin(), last_step_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  last_step_.emplace(key, best);
  return true;
}

base::Result<bool> check_totp_code(const TotpGenerator& generator, std::string_view code,
                                   const base::Clock& clock, TotpReplayGuard& guard) {
  bool before_epoch = false;
  const std::int64_t current =
      steps_since_epoch(clock, generator.step ? generator.step : 1, before_epoch);
  if (before_epoch) return base::make_error("The system time is before the Unix epoch");
  if (!generator.usable()) return false;
  std::vector<std::int64_t> matched;
  const std::int64_t skew = generator.skew;
  for (std::int64_t step = current - skew; step <= current + skew; ++step) {
    if (step < 0) continue;
    auto expected = totp_code_at(generator, static_cast<std::uint64_t>(step) * generator.step);
    if (!expected) return false;
    // Every candidate is computed and compared over its whole length.
    if (expected->size() == code.size() &&
        sodium_memcmp(expected->data(), code.data(), code.size()) == 0) {
      matched.push_back(step);
    }
    sodium_memzero(expected->data(), expected->size());
  }
  return guard.accept(generator.secret, matched, current);
}

CodeOutcome check_auth_2fa_code(std::optional<TotpGenerator>& totp, std::string_view code,
                                const base::Clock& clock, TotpReplayGuard& guard) {
  if (!totp) return CodeOutcome::kIgnored;
  auto matched = check_totp_code(*totp, code, clock, guard);
  if (!matched) return CodeOutcome::kIgnored;
  if (!*matched) return CodeOutcome::kWrong;
  vqz_common::config::wipe(totp->secret);
  totp.reset();
  return CodeOutcome::kAccepted;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::string uri_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string otpauth_uri(const TotpGenerator& generator) {
  std::string uri = "otpauth://totp/" + uri_encode(generator.issuer) + ":" +
                    uri_encode(generator.account_name) +
                    "?secret=" + base32_encode(generator.secret);
  if (generator.digits != 6) uri += fmt::format("&digits={}", generator.digits);
  if (generator.algorithm != "SHA1") uri += "&algorithm=" + generator.algorithm;
  if (!generator.issuer.empty()) uri += "&issuer=" + uri_encode(generator.issuer);
  if (generator.step != 30) uri += fmt::format("&period={}", generator.step);
  return uri;
}

}  // namespace libquorvane::auth_2fa
