/*
 * Translates between MIME type names and clipboard entries in both directions. For reading, the
 * names another program offers are collected with limits, each is parsed and ranked against the
 * request, the best one is returned in its offered spelling, and the received bytes are then
 * turned into an entry. For writing, a list of entries becomes a list of type names with shared
 * bytes, in which a name occurs once. The code does no input or output of its own, and the only
 * state it keeps between calls is the list inside the collector.
 */
#include "src/clipboard/wayland_mime.h"

#include <algorithm>
#include <map>

#include "libs/base/utf8_text.h"

namespace libquorvane::clipboard {
namespace {

constexpr std::string_view kTextUtf8 = "text/plain;charset=utf-8";
constexpr std::string_view kPng = "image/png";

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/subtype; name=value; ..." with the type, the subtype and the charset lower-cased; none
// when the text has no "type/subtype" form.
struct Mime {
  std::string type;     // "type/subtype"
  std::string charset;  // empty when not given
  // Set by a parameter other than charset, and also by one without "=". Only the PNG rank looks at
  // it.
  bool other_params = false;
};

std::optional<Mime> parse_mime(std::string_view text) {
  std::size_t semi = text.find(';');
  // Without a semicolon, semi is npos, so the whole text becomes the head and the parameter loop
  // does not run.
  std::string_view head = trim(text.substr(0, semi));
  std::size_t slash = head.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == head.size()) {
    return std::nullopt;
  }
  Mime mime{base::ascii_lower(head), {}, false};
  while (semi != std::string_view::npos) {
    // The next semicolon is looked up before the parameter is examined, so the continue statements
    // below still move on. An empty parameter, as in "text/html;;charset=utf-8", is skipped
    // without counting as another parameter.
    text.remove_prefix(semi + 1);
    semi = text.find(';');
    std::string_view param = trim(text.substr(0, semi));
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      mime.other_params = true;
      continue;
    }
    std::string name = base::ascii_lower(trim(param.substr(0, eq)));
    std::string_view value = trim(param.substr(eq + 1));
    // The size check keeps a single quote character from being taken as both the opening and the
    // closing one. A charset of "UTF-8" in quotes has 7 characters, loses 2 and is then
    // lower-cased to utf-8.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "charset") {
      mime.charset = base::ascii_lower(value);
    } else {
      mime.other_params = true;
    }
  }
  return mime;
}

bool utf8_charset(const Mime& mime) {
  // A missing charset is accepted as well, and us-ascii fits because its characters are encoded
  // the same way in UTF-8. The received bytes are still checked in entry_from_bytes.
  return mime.charset.empty() || mime.charset == "utf-8" || mime.charset == "utf8" ||
         mime.charset == "us-ascii";
}

// Rank of an offered type for a request; lower is better, none when it does not fit.
std::optional<int> rank(const FormatRequest& request, const std::string& offered) {
  switch (request.kind) {
    case ReadFormat::kText: {
      // The X11 names have no slash, so parse_mime would reject them; they are compared first and
      // with exact case. The full order is explicit charset 0, UTF8_STRING 1, bare text/plain 2,
      // TEXT 3, STRING 4.
      if (offered == "UTF8_STRING") return 1;
      if (offered == "TEXT") return 3;
      if (offered == "STRING") return 4;
      auto mime = parse_mime(offered);
      if (!mime || mime->type != "text/plain" || !utf8_charset(*mime)) return std::nullopt;
      return mime->charset.empty() ? 2 : 0;
    }
    case ReadFormat::kHtml: {
      auto mime = parse_mime(offered);
      if (!mime || mime->type != "text/html" || !utf8_charset(*mime)) return std::nullopt;
      // The preference is the reverse of the one for plain text: bare text/html wins over the form
      // with a charset.
      return mime->charset.empty() ? 0 : 1;
    }
    case ReadFormat::kRtf: {
      auto mime = parse_mime(offered);
      if (!mime) return std::nullopt;
      if (mime->type == "text/rtf") return 0;
      if (mime->type == "application/rtf") return 1;
      return std::nullopt;
    }
    case ReadFormat::kRgba:
      return std::nullopt;
    case ReadFormat::kPng: {
      auto mime = parse_mime(offered);
      if (!mime || mime->type != "image/png" || mime->other_params) return std::nullopt;
      return 0;
    }
    case ReadFormat::kSvg: {
      auto mime = parse_mime(offered);
      if (!mime || mime->type != "image/svg+xml" || !utf8_charset(*mime)) return std::nullopt;
      return 0;
    }
    case ReadFormat::kSpecial:
      // Special names are compared byte for byte, case included. The check for an empty name keeps
      // an empty request from matching an empty offered string.
      if (!request.special_name.empty() && offered == request.special_name) return 0;
      return std::nullopt;
  }
  return std::nullopt;
}

bool wire_mime(std::string_view mime) {
  return !mime.empty() && mime.size() <= kMimeLengthLimit &&
         mime.find('\0') == std::string_view::npos;
}

}  // namespace

void OfferedMimes::add(std::string_view mime) {
  if (!wire_mime(mime) || mimes_.size() >= kOfferMimeLimit) return;
  // Comparison is on the exact spelling, so "image/png" and "IMAGE/PNG" are kept as two types.
  if (std::find(mimes_.begin(), mimes_.end(), mime) != mimes_.end()) return;
  mimes_.emplace_back(mime);
}

std::optional<std::string> choose_read_mime(const FormatRequest& request,
                                            std::span<const std::string> offered) {
  std::optional<std::string> best;
  int best_rank = 0;
  for (const auto& mime : offered) {
    auto r = rank(request, mime);
    // The strict comparison lets the earlier of two equally ranked types win.
    if (r && (!best || *r < best_rank)) {
      best = mime;
      best_rank = *r;
    }
  }
  return best;
}

ClipboardEntry entry_from_bytes(const FormatRequest& request, std::vector<std::uint8_t> bytes) {
  // Copies the bytes, which leaves the vector intact; the PNG and special cases move it into the
  // entry instead.
  auto text = [&] { return std::string(bytes.begin(), bytes.end()); };
  auto utf8 = [&](std::string_view s) { return base::utf8_valid(s); };
  switch (request.kind) {
    case ReadFormat::kText: {
      std::string s = text();
      if (!utf8(s)) return AbsentEntry{};
      return TextEntry{std::move(s)};
    }
    case ReadFormat::kHtml: {
      std::string s = text();
      if (!utf8(s)) return AbsentEntry{};
      return HtmlEntry{std::move(s)};
    }
    case ReadFormat::kRtf: {
      std::string s = text();
      if (!utf8(s)) return AbsentEntry{};
      return RtfEntry{std::move(s)};
    }
    case ReadFormat::kSvg: {
      std::string s = text();
      if (!utf8(s)) return AbsentEntry{};
      return SvgEntry{std::move(s)};
    }
    case ReadFormat::kPng:
      return PngEntry{std::move(bytes)};
    case ReadFormat::kSpecial:
      return SpecialEntry{request.special_name, std::move(bytes)};
    case ReadFormat::kRgba:
      return AbsentEntry{};
  }
  return AbsentEntry{};
}

std::vector<OfferedFormat> offer_for_entries(std::vector<ClipboardEntry> entries,
                                             const PngEncoder& encode_png) {
  std::vector<OfferedFormat> out;
  // Maps a type to its position in the output. Replacing the data through it keeps the place of
  // the first occurrence, and std::less<> allows a lookup by string_view without building a
  // string.
  std::map<std::string, std::size_t, std::less<>> index;
  auto put = [&](std::string_view mime, SharedBytes data) {
    if (auto it = index.find(mime); it != index.end()) {
      out[it->second].data = std::move(data);
      return;
    }
    index.emplace(std::string(mime), out.size());
    out.push_back({std::string(mime), std::move(data)});
  };
  auto shared = [](std::string_view s) {
    return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
  };
  for (auto& entry : entries) {
    if (auto* e = std::get_if<TextEntry>(&entry)) {
      // The five text names share one buffer, so the text is copied once and not five times.
      auto data = shared(e->text);
      for (std::string_view mime :
           {kTextUtf8, std::string_view("text/plain"), std::string_view("UTF8_STRING"),
            std::string_view("STRING"), std::string_view("TEXT")}) {
        put(mime, data);
      }
    } else if (auto* e = std::get_if<HtmlEntry>(&entry)) {
      put("text/html", shared(e->html));
    } else if (auto* e = std::get_if<RtfEntry>(&entry)) {
      put("text/rtf", shared(e->rtf));
    } else if (auto* e = std::get_if<PngEntry>(&entry)) {
      put(kPng, std::make_shared<const std::vector<std::uint8_t>>(std::move(e->bytes)));
    } else if (auto* e = std::get_if<RgbaEntry>(&entry)) {
      // Checked before encoding, so an image that would be dropped costs no encoding. A PNG that
      // comes later in the list still replaces the encoded image through put.
      if (index.contains(kPng) || !encode_png) continue;
      if (auto png = encode_png(*e)) {
        put(kPng, std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)));
      }
    } else if (auto* e = std::get_if<SvgEntry>(&entry)) {
      put("image/svg+xml", shared(e->svg));
    } else if (auto* e = std::get_if<SpecialEntry>(&entry)) {
      if (!wire_mime(e->name)) continue;
      put(e->name, std::make_shared<const std::vector<std::uint8_t>>(std::move(e->data)));
    }
  }
  return out;
}

}  // namespace libquorvane::clipboard
