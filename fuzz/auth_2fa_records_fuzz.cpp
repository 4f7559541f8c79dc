// The second-factor and chat-bot records as stored in the options: any text gives a record or
// an error, never a crash; a record that reads back is written and read again unchanged, in
// both of its forms, and the strict reader never accepts what the plain JSON parser refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/auth_2fa/strict_json.h"
#include "src/auth_2fa/telegram_bot.h"
#include "src/auth_2fa/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libquorvane::auth_2fa;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = parse_strict_json(text);
  if (strict && !nlohmann::json::accept(text)) std::abort();

  if (auto info = parse_totp_info(text)) {
    if (!strict) std::abort();
    auto written = serialize_totp_info(*info);
    if (!written) std::abort();  // the reader only lets valid UTF-8 in
    auto again = parse_totp_info(*written);
    if (!again || !(*again == *info)) std::abort();
    nlohmann::json array = {info->name, info->secret, info->digits, info->created_at};
    auto from_array = parse_totp_info(array.dump());
    if (!from_array || !(*from_array == *info)) std::abort();
    if (auto generator = build_totp(*info)) {
      auto code = totp_code_at(*generator, 1111111109);
      if (!code || code->size() != info->digits) std::abort();
      (void)otpauth_uri(*generator);
    }
  }

  if (auto bot = parse_telegram_bot(text)) {
    if (!strict) std::abort();
    nlohmann::ordered_json object;
    object["token"] = bot->token;
    object["chat_id"] = bot->chat_id;
    auto again = parse_telegram_bot(object.dump());
    if (!again || again->token != bot->token || again->chat_id != bot->chat_id) std::abort();
  }
  return 0;
}
