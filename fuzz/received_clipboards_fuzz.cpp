// Clipboards a peer sends: any frame decoded as a message, its clipboard or multi_clipboards
// written through the access code into a clipboard in memory. Every written entry is well formed
// (UTF-8 texts, RGBA sizes that match), the owner marker always goes last, and an entry read back
// maps to a message that maps back to the same entry.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>

#include "libs/base/proto/message_codec.h"
#include "libs/base/utf8_text.h"
#include "src/clipboard/clipboard_access.h"

namespace {

using namespace libquorvane::clipboard;

struct MemoryContext : ClipboardContext {
  std::vector<ClipboardEntry>* held;
  explicit MemoryContext(std::vector<ClipboardEntry>* h) : held(h) {}
  base::Result<std::vector<ClipboardEntry>> read(const std::vector<FormatRequest>&) override {
    return *held;
  }
  base::Result<void> write(std::vector<ClipboardEntry> entries, Selection) override {
    *held = std::move(entries);
    return {};
  }
};

struct MemoryBackend : ClipboardBackend {
  std::vector<ClipboardEntry> held;
  base::Result<std::unique_ptr<ClipboardContext>> open() override {
    return std::make_unique<MemoryContext>(&held);
  }
};

void check_entry(const ClipboardEntry& entry) {
  if (auto* t = std::get_if<TextEntry>(&entry); t && !base::utf8_valid(t->text)) std::abort();
  if (auto* h = std::get_if<HtmlEntry>(&entry); h && !base::utf8_valid(h->html)) std::abort();
  if (auto* r = std::get_if<RtfEntry>(&entry); r && !base::utf8_valid(r->rtf)) std::abort();
  if (auto* s = std::get_if<SvgEntry>(&entry); s && !base::utf8_valid(s->svg)) std::abort();
  if (auto* i = std::get_if<RgbaEntry>(&entry)) {
    if (i->width == 0 || i->height == 0 ||
        static_cast<std::uint64_t>(i->width) * i->height * 4 != i->pixels.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto message =
      base::proto::parse_message_from_bytes(std::span<const std::uint8_t>(data + 1, size - 1));
  if (!message) return 0;
  std::vector<vqz::Clipboard> received;
  if (message->has_clipboard()) received.push_back(message->clipboard());
  if (message->has_multi_clipboards()) received = message->multi_clipboards().clipboards;
  if (received.empty()) return 0;
  auto backend = std::make_shared<MemoryBackend>();
  ClipboardClock clock{[] { return std::chrono::steady_clock::time_point{}; },
                       [](std::chrono::milliseconds) {}};
  ClipboardAccess access(backend, data[0] & 1, clock);
  access.update_clipboard(received, data[0] & 2);
  for (const auto& clipboard : received) (void)access.is_recent_wayland_injection(clipboard);
  const auto& held = backend->held;
  if (held.empty()) return 0;
  for (const auto& entry : held) check_entry(entry);
  const auto* marker = std::get_if<SpecialEntry>(&held.back());
  if (!marker || marker->name != kOwnerFormat || marker->data.size() != 1) std::abort();
  // Round trip of every written entry but the marker.
  for (std::size_t i = 0; i + 1 < held.size(); ++i) {
    auto back = entry_to_message(held[i]);
    if (!back) std::abort();
    auto again = message_to_entry(*back);
    if (!again || !(*again == held[i])) std::abort();
  }
  std::unique_ptr<ClipboardContext> reader;
  if (access.get_clipboard_content(reader, false)) std::abort();  // own content is never sent
  return 0;
}
