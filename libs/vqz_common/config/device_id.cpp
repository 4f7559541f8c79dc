#include "libs/vqz_common/config/device_id.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <locale.h>
#include <net/if.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/base/text_quote.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";

// Decodes one UTF-8 code point; false on invalid input.
bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return false;
  }
  if (i + n >= s.size()) return false;
  for (size_t k = 1; k <= n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += n + 1;
  return true;
}

bool is_connector_punctuation(char32_t cp) {
  return cp == U'_' || cp == 0x203F || cp == 0x2040 || cp == 0x2054 || cp == 0xFE33 ||
         cp == 0xFE34 || (cp >= 0xFE4D && cp <= 0xFE4F) || cp == 0xFF3F;
}

bool is_combining_mark(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// Letters and digits of every script, by the C library's Unicode tables.
bool is_word_char(char32_t cp) {
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) || cp == U'_';
  if (is_connector_punctuation(cp) || is_combining_mark(cp)) return true;
  if (utf8 == static_cast<locale_t>(0)) return false;
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

}  // namespace

uint32_t id_number_from_mac(const std::array<uint8_t, 6>& m) {
  return (static_cast<uint32_t>(m[2] & 0x1F) << 24) | (static_cast<uint32_t>(m[3]) << 16) |
         (static_cast<uint32_t>(m[4]) << 8) | m[5];
}

std::optional<std::array<uint8_t, 6>> first_interface_mac() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::array<uint8_t, 6>> found;
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::array<uint8_t, 6> mac{};
    std::copy_n(ll->sll_addr, 6, mac.begin());
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) continue;
    found = mac;
  }
  ::freeifaddrs(list);
  return found;
}

base::Result<std::string> gen_id() {
  if (builtin_setting_is("allow-hostname-as-id", "Y")) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      LOG_WARN(kTarget, "Failed to get hostname, {}, fallback to auto id",
               base::debug_quote(std::strerror(errno)));
    } else {
      std::string host = name;
      std::replace(host.begin(), host.end(), ' ', '-');
      return host;
    }
  }
  auto mac = first_interface_mac();
  if (!mac) return base::make_error("No network interface with a hardware address");
  uint32_t number = id_number_from_mac(*mac);
  LOG_INFO(kTarget, "Generated id {}", number);
  return std::to_string(number);
}

bool is_valid_custom_id(std::string_view id) {
  // Overlong forms and surrogates would otherwise decode to characters that pass the checks.
  if (id.empty() || !base::utf8_valid(id)) return false;
  auto first = static_cast<unsigned char>(id[0]);
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  size_t i = 1;
  size_t count = 0;
  while (i < id.size()) {
    char32_t cp;
    if (!next_code_point(id, i, cp)) return false;
    if (cp != U'-' && !is_word_char(cp)) return false;
    ++count;
  }
  return count >= 5 && count <= 15;
}

std::string get_id() {
  std::string id;
  with_config_read([&](const Config& c) { id = c.id; });
  if (!id.empty()) return id;
  // The file is there but could not be read: an identifier made now would replace the stored
  // one.
  if (!is_config_loaded()) return {};
  auto generated = gen_id();
  if (!generated) return {};
  set_id(*generated);
  return *generated;
}

void set_id(std::string id) {
  with_config_write([&](Config& c) {
    if (c.id == id) return false;
    c.id = std::move(id);
    return true;
  });
}

}  // namespace vqz_common::config
