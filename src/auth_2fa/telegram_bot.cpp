#include "src/auth_2fa/telegram_bot.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/auth_2fa/strict_json.h"
#include "src/common/http_client_url.h"
#include "src/common/http_post.h"

namespace libquorvane::auth_2fa {

namespace {

// The login road's lines, wherever the code that writes them lives.
constexpr const char* kConnectionTarget = "libquorvane::server::connection";
constexpr const char* kRecordError = "invalid telegram bot record";
constexpr const char* kRedacted = "<redacted>";

using nlohmann::json;

std::optional<TelegramBot> bot_from(const json& token, const json& chat_id) {
  if (!token.is_array() || !chat_id.is_string()) return std::nullopt;
  TelegramBot bot;
  bot.token.reserve(token.size());
  for (const auto& byte : token) {
    auto v = json_unsigned(byte);
    if (!v || *v > 255) return std::nullopt;
    bot.token.push_back(static_cast<std::uint8_t>(*v));
  }
  bot.chat_id = chat_id.get<std::string>();
  return bot;
}

// The token as a path segment: what a token holds ([0-9A-Za-z:_-]) unchanged, anything else
// encoded so that it can never reach another path, a query or another host.
std::string token_path_segment(std::string_view token) {
  std::string out;
  for (unsigned char c : token) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

std::string without_token(std::string text, const TelegramBot& bot) {
  replace_all(text, token_path_segment(bot.token_str), kRedacted);
  replace_all(text, bot.token_str, kRedacted);
  return text;
}

}  // namespace

base::Result<TelegramBot> parse_telegram_bot(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value) return base::make_error(kRecordError, base::ErrorKind::kInvalidData);
  std::optional<TelegramBot> bot;
  if (value->is_array()) {
    if (value->size() == 2) bot = bot_from((*value)[0], (*value)[1]);
  } else if (value->is_object()) {
    auto token = value->find("token");
    auto chat_id = value->find("chat_id");
    if (token != value->end() && chat_id != value->end()) bot = bot_from(*token, *chat_id);
  }
  if (!bot) return base::make_error(kRecordError, base::ErrorKind::kInvalidData);
  return std::move(*bot);
}

base::Result<std::optional<TelegramBot>> get_telegram_bot(std::optional<std::string> text) {
  std::string record = text ? std::move(*text) : vqz_common::config::get_option("bot");
  if (record.empty()) return std::optional<TelegramBot>();
  auto bot = parse_telegram_bot(record);
  vqz_common::config::wipe(record);
  if (!bot) return std::unexpected(bot.error());
  auto opened = vqz_common::config::decrypt_vec_or_original(bot->token, "00");
  if (!opened.decrypted) {
    return base::make_error("decrypt_vec_or_original telegram bot token failed");
  }
  std::string token(opened.data.begin(), opened.data.end());
  vqz_common::config::wipe(opened.data);
  if (!base::utf8_valid(token)) {
    vqz_common::config::wipe(token);
    return base::make_error("The telegram bot token is not valid UTF-8");
  }
  bot->token_str = std::move(token);
  return std::optional<TelegramBot>(std::move(*bot));
}

std::string telegram_message_text(std::string_view code, std::string_view device_id,
                                  std::string_view ip) {
  return fmt::format(
      "2FA code: {}\n\nA new connection has been established to your device with ID {}. The "
      "source IP address is {}.",
      code, device_id, ip);
}

asio::awaitable<base::Result<void>> send_2fa_code_telegram(std::string text, TelegramBot bot,
                                                           std::string endpoint) {
  while (endpoint.ends_with('/')) endpoint.pop_back();
  // The endpoint as url_for_log prints it, then the path with the token left out.
  std::string shown = common::url_for_log(endpoint);
  while (shown.ends_with('/')) shown.pop_back();
  shown += kRedactedSendPath;
  base::Result<void> outcome;
  if (!endpoint.starts_with("https://")) {
    // The token is part of the address: it never travels in the clear.
    outcome = base::make_error(fmt::format("{} is not an https address", shown));
  } else {
    LOG_INFO(kConnectionTarget, "Sending the 2fa code to the telegram bot at {}", shown);
    nlohmann::ordered_json body;
    body["chat_id"] = bot.chat_id;
    body["text"] = text;
    common::PostAttempt attempt;
    attempt.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    attempt.url = endpoint + "/bot" + token_path_segment(bot.token_str) + "/sendMessage";
    attempt.tls_url = attempt.url;
    // Both settings fixed: a certificate that does not verify ends the attempt.
    attempt.kind = vqz_common::transport::TlsType::kBuiltinTls;
    attempt.insecure = false;
    attempt.initial_insecure = false;
    auto response = co_await common::http_post_attempt(std::move(attempt));
    if (!response) outcome = base::make_error(without_token(response.error().message, bot));
  }
  if (!outcome) {
    LOG_ERROR(kConnectionTarget, "Failed to send 2fa code to telegram bot: {}",
              outcome.error().message());
  }
  vqz_common::config::wipe(bot.token_str);
  co_return outcome;
}

namespace {

// The send of a notice; the caller's flag is cleared once it is over, however it ended.
asio::awaitable<void> send_one(std::string text, TelegramBot bot, std::string endpoint,
                               std::shared_ptr<std::atomic<bool>> in_flight) {
  struct Clear {
    std::atomic<bool>* flag;
    ~Clear() {
      if (flag) flag->store(false);
    }
  } clear{in_flight.get()};
  (void)co_await send_2fa_code_telegram(std::move(text), std::move(bot), std::move(endpoint));
}

}  // namespace

void notify_2fa_code(const asio::any_io_executor& executor,
                     const std::optional<TotpGenerator>& generator, std::string ip,
                     NotifyContext context) {
  if (!generator || !generator->usable()) return;
  auto bot = get_telegram_bot(std::move(context.bot_record));
  if (!bot) {
    LOG_ERROR(kConnectionTarget, "Failed to get telegram bot: {}", bot.error().message());
    return;
  }
  if (!*bot) return;
  auto since = context.clock->wall_now().time_since_epoch();
  if (since.count() < 0) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto code = totp_code_at(*generator, static_cast<std::uint64_t>(seconds));
  if (!code) return;
  // One send per connection at a time: a peer repeating its login cannot make this side open a
  // request to the Bot API, each waiting up to its time-out, for every login it sends.
  std::shared_ptr<std::atomic<bool>> in_flight = std::move(context.in_flight);
  if (in_flight && in_flight->exchange(true)) {
    vqz_common::config::wipe((*bot)->token_str);
    LOG_DEBUG(kConnectionTarget, "The last 2fa code of this connection is still on its way");
    return;
  }
  std::string id = context.device_id ? context.device_id() : vqz_common::config::get_id();
  asio::co_spawn(executor,
                 send_one(telegram_message_text(*code, id, ip), std::move(**bot),
                          std::move(context.endpoint), std::move(in_flight)),
                 asio::detached);
}

}  // namespace libquorvane::auth_2fa
