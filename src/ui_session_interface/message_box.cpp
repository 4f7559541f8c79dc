#include "src/ui_session_interface/message_box.h"

#include <array>
#include <nlohmann/json.hpp>

#include "libs/base/utf8_text.h"

namespace libquorvane::ui_session_interface {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Unicode lower-casing as far as it can change whether an ASCII phrase is found: ASCII letters,
// and the two characters whose lower-case form holds ASCII letters (KELVIN SIGN to "k", CAPITAL I
// WITH DOT ABOVE to "i" with a combining dot). Every other character lower-cases to characters
// outside ASCII, and UTF-8 never hides an ASCII byte inside a longer sequence, so the phrase test
// on this form finds what it finds on the fully lower-cased text. Bytes that are not UTF-8 stay.
std::string lower_for_phrases(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The phrases that decide, in order, with the retry each gives; "handshake" is decided apart.
struct Phrase {
  std::string_view text;
  bool retry;
};
constexpr std::array<Phrase, 7> kAfterHandshake = {{
    {"failed", false},
    {"resolve", false},
    {"mismatch", false},
    {"manually", false},
    {"restricted", false},
    {"incoming only", false},
    {"not allowed", false},
}};

bool phrase_decision(std::string_view text, bool allow_websocket) {
  const std::string lower = lower_for_phrases(text);
  if (contains(lower, "offline")) return false;
  if (contains(lower, "not exist")) return false;
  if (contains(lower, "handshake")) {
    // A WebSocket stream that the far side dropped says so in these words; that is a transport
    // failure another attempt may cure, not a failed handshake.
    const bool websocket_reset =
        allow_websocket && contains(lower, "connection reset without closing handshake");
    if (!websocket_reset) return false;
  }
  for (const auto& phrase : kAfterHandshake)
    if (contains(lower, phrase.text)) return phrase.retry;
  return true;
}

}  // namespace

bool msgbox_retry(std::string_view type, std::string_view title, std::string_view text,
                  bool relay_retry, bool allow_websocket) {
  if (type != "error" || title != "Connection Error") return false;
  // A reset connection ("10054" on Windows peers, "104" for ECONNRESET) after a direct connect
  // that brought no message is what a relayed attempt may cure.
  if (contains(text, "10054")) {
    if (relay_retry) return true;
  } else if (contains(text, "104") && relay_retry) {
    return true;
  }
  return phrase_decision(text, allow_websocket);
}

void session_classify_error(const client::LoginConfigCell& lc, client::interfaces::SessionUi* page,
                            const OptionReader& option, std::string_view type,
                            std::string_view title, std::string_view text, std::string_view link) {
  const bool direct = lc.read([](const client::SessionLoginConfig& c) { return c.direct == true; });
  const bool received = lc.read([](const client::SessionLoginConfig& c) { return c.received; });
  const bool allow_websocket = option && option("allow-websocket") == "Y";
  const bool retry = msgbox_retry(type, title, text, direct && !received, allow_websocket);
  if (!page) return;
  page->call("msgbox_retry",
             nlohmann::json::array({base::utf8_lossy(type), base::utf8_lossy(title),
                                    base::utf8_lossy(text), base::utf8_lossy(link), retry}));
}

}  // namespace libquorvane::ui_session_interface
