#pragma once

// The second-factor code pushed to a Telegram chat when a login is asked for it: the stored
// "bot" record, the message and its send, which never holds up or changes the login.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "src/auth_2fa/totp.h"

namespace libquorvane::auth_2fa {

namespace asio = boost::asio;

// The public Bot API; a setting of the program (NotifyContext), tests point it at themselves.
inline constexpr std::string_view kTelegramApiEndpoint = "https://api.telegram.org";

struct TelegramBot {
  // As stored: the sealed form ("00" + Base64) of the token.
  ByteVector token;
  std::string chat_id;
  // The opened token; never stored, never logged.
  std::string token_str;
};

// {"token":[..],"chat_id":".."}, or [[..],".."] in that order; fails on a missing or
// repeated key, a wrong type and trailing text. The token stays sealed.
base::Result<TelegramBot> parse_telegram_bot(std::string_view text);

// None when the record (option "bot" when no text is given) is empty; the record with its token
// opened; or an error (the record does not parse, the token does not open or is not UTF-8).
base::Result<std::optional<TelegramBot>> get_telegram_bot(
    std::optional<std::string> text = std::nullopt);

// "2FA code: <code>\n\nA new connection has been established to your device with ID <id>. The
// source IP address is <ip>."
std::string telegram_message_text(std::string_view code, std::string_view device_id,
                                  std::string_view ip);

// The path of the sendMessage call as log lines show it.
inline constexpr std::string_view kRedactedSendPath = "/bot<redacted>/sendMessage";

// One HTTPS POST of {"chat_id":..,"text":..} to <endpoint>/bot<token>/sendMessage with a
// verified certificate, never a retry that accepts an invalid one and never the rendezvous TCP
// proxy; the answer's content is not examined. Logs the redacted address, and on failure "Failed
// to send 2fa code to telegram bot: " with the reason (the token taken out of it).
asio::awaitable<base::Result<void>> send_2fa_code_telegram(std::string text, TelegramBot bot,
                                                           std::string endpoint);

struct NotifyContext {
  std::string endpoint{kTelegramApiEndpoint};
  const base::Clock* clock = &base::system_clock();
  // This device's ID; the configuration's when unset.
  std::function<std::string()> device_id;
  // The "bot" record; the option when unset.
  std::optional<std::string> bot_record;
  // The caller's send on its way (one connection's): set while it runs, and while it is set a
  // further notice sends nothing. None: every notice sends.
  std::shared_ptr<std::atomic<bool>> in_flight;
};

// Called each time a login is answered "2FA Required": without a usable generator or a bot
// nothing happens; an unreadable record logs "Failed to get telegram bot: " and its error;
// otherwise the current code goes out on a detached task of `executor` and this returns at once.
void notify_2fa_code(const asio::any_io_executor& executor,
                     const std::optional<TotpGenerator>& generator, std::string ip,
                     NotifyContext context = {});

}  // namespace libquorvane::auth_2fa
