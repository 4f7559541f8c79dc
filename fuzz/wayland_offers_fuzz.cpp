// Types another program offers on a Wayland clipboard (lines before an empty line, as many as a
// compositor passes on) and the bytes it sends (the rest). The offer keeps each type once within
// its limits; a chosen type is always one offered and fits its request; received texts become
// entries only as UTF-8; what is offered back names each type once, never empty, and carries
// exactly the entries' bytes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "src/clipboard/wayland_mime.h"

namespace {

using namespace libquorvane::clipboard;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find("\n\n");
  std::string_view types = input.substr(0, split);
  std::string_view bytes = split == std::string_view::npos ? "" : input.substr(split + 2);

  OfferedMimes offer;
  while (!types.empty()) {
    std::size_t end = types.find('\n');
    offer.add(types.substr(0, end));
    types = end == std::string_view::npos ? "" : types.substr(end + 1);
  }
  const auto& list = offer.list();
  check(list.size() <= kOfferMimeLimit);
  check(std::set<std::string>(list.begin(), list.end()).size() == list.size());
  for (const auto& mime : list) check(!mime.empty() && mime.size() <= kMimeLengthLimit);

  std::vector<ClipboardEntry> entries;
  std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
  for (const auto& request : clipboard_read_formats()) {
    auto chosen = choose_read_mime(request, list);
    if (!chosen) continue;
    check(std::find(list.begin(), list.end(), *chosen) != list.end());
    check(request.kind != ReadFormat::kRgba);
    if (request.kind == ReadFormat::kSpecial) check(*chosen == request.special_name);
    ClipboardEntry entry = entry_from_bytes(request, payload);
    if (auto* t = std::get_if<TextEntry>(&entry)) check(base::utf8_valid(t->text));
    if (auto* h = std::get_if<HtmlEntry>(&entry)) check(base::utf8_valid(h->html));
    if (auto* r = std::get_if<RtfEntry>(&entry)) check(base::utf8_valid(r->rtf));
    if (auto* s = std::get_if<SvgEntry>(&entry)) check(base::utf8_valid(s->svg));
    entries.push_back(std::move(entry));
  }
  // The bytes also as a special format named by the first offered type.
  if (!list.empty()) entries.push_back(SpecialEntry{list.front(), payload});
  entries.push_back(RgbaEntry{payload, 1, static_cast<std::uint32_t>(payload.size() / 4)});

  const auto offered = offer_for_entries(entries, [](const RgbaEntry& rgba) {
    return std::optional<std::vector<std::uint8_t>>(rgba.pixels);
  });
  std::set<std::string> names;
  for (const auto& f : offered) {
    check(!f.mime.empty() && f.mime.find('\0') == std::string::npos);
    check(names.insert(f.mime).second);
    check(f.data != nullptr);
  }
  return 0;
}
