#pragma once

// The second factor by time-based one-time code (RFC 6238 over RFC 4226, HMAC-SHA-1): the stored
// record, the generator built from it, the code of a moment and the check of a peer's code.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"

namespace libquorvane::auth_2fa {

using ByteVector = std::vector<std::uint8_t>;

inline constexpr std::string_view kTotpIssuer = "Quorvane Connection";
inline constexpr std::uint64_t kTotpStepSeconds = 30;
inline constexpr std::size_t kSecretLimit = 1024;

// The record kept in option "2fa". In storage `secret` holds the sealed form ("00" + Base64).
struct TOTPInfo {
  std::string name;
  ByteVector secret;
  std::uint32_t digits = 6;
  std::int64_t created_at = 0;

  bool operator==(const TOTPInfo&) const = default;
};

// The object form with the keys in field order, or the four values as an array in that order;
// white space allowed around tokens. Fails on trailing text, a missing or repeated key, a wrong
// type, a secret byte outside 0..255 and text that is not UTF-8. Other keys are skipped.
base::Result<TOTPInfo> parse_totp_info(std::string_view text);
// {"name":..,"secret":[..],"digits":..,"created_at":..}; an error only for text that is not UTF-8.
base::Result<std::string> serialize_totp_info(const TOTPInfo& info);

struct TotpGenerator {
  std::string algorithm = "SHA1";
  std::uint32_t digits = 6;
  std::uint64_t step = kTotpStepSeconds;
  std::uint32_t skew = 1;
  ByteVector secret;
  std::string issuer{kTotpIssuer};
  std::string account_name;
  // Set when the stored record could not be used: the factor is still demanded, no code passes.
  std::string unusable_reason;

  bool usable() const { return unusable_reason.empty(); }
};

// Checks digits 6..8, a secret of at least 16 bytes and no ":" in the issuer or the name.
base::Result<TotpGenerator> build_totp(const TOTPInfo& info);

// The record of `text` (the option "2fa" when none is given) turned into a generator, or why it
// cannot be: none when the text is empty, else the failure. Writes no log line.
std::optional<base::Result<TotpGenerator>> load_2fa_record(std::optional<std::string> text);

// What a new connection demands: none when "2fa" is empty; a generator when it loads; when the
// record is set but cannot be used, a generator that accepts no code (logged with the reason).
std::optional<TotpGenerator> load_2fa_secret(std::optional<std::string> text = std::nullopt);

// The code of the step holding Unix time `t`: exactly `digits` decimal digits.
base::Result<std::string> totp_code_at(const TotpGenerator& generator, std::uint64_t unix_seconds);

// Remembers, per secret, the last step whose code was accepted, so a code passes once: its repeat
// and the codes of earlier steps are refused. One per process for the logins (the server's
// composition builds it), one per pending set-up.
class TotpReplayGuard {
 public:
  // True when one of `matched` (steps whose code matched) lies after the last accepted step of
  // the secret; the latest such step becomes the last accepted one.
  bool accept(const ByteVector& secret, std::span<const std::int64_t> matched,
              std::int64_t current_step);

 private:
  static constexpr std::size_t kMaxSecrets = 256;
  std::mutex mutex_;
  std::map<std::array<std::uint8_t, 32>, std::int64_t> last_step_;
};

// True when `code` is the code of the previous, current or next step (compared in constant
// time) and no later step of the secret was accepted before; an error when the wall clock reads
// before the Unix epoch.
base::Result<bool> check_totp_code(const TotpGenerator& generator, std::string_view code,
                                   const base::Clock& clock, TotpReplayGuard& guard);

// What a peer's second-factor code does to a connection that awaits it (the caller has checked
// that it awaits one and that the failure policy lets the attempt through).
enum class CodeOutcome {
  kIgnored,   // no generator (none demanded, or already passed) or no usable clock: no reply
  kAccepted,  // `totp` is now none; the caller records the success and completes the login
  kWrong,     // the caller records the failure and answers "Wrong 2FA Code"
};
CodeOutcome check_auth_2fa_code(std::optional<TotpGenerator>& totp, std::string_view code,
                                const base::Clock& clock, TotpReplayGuard& guard);

// RFC 4648 Base32, upper case, without "=" padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);

// "otpauth://totp/<issuer>:<name>?secret=<base32>[&digits=][&algorithm=]&issuer=<issuer>[&period=]"
std::string otpauth_uri(const TotpGenerator& generator);

// Percent-encoding of every byte but ASCII letters, digits and "-", ".", "_", "~".
std::string uri_encode(std::string_view text);

}  // namespace libquorvane::auth_2fa
