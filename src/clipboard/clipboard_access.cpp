#include "src/clipboard/clipboard_access.h"

#include <fmt/format.h>

#include <thread>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::clipboard {
namespace {

constexpr const char* kTarget = "libquorvane::clipboard";
constexpr const char* kInputTarget = "libquorvane::server::input_service";
constexpr std::size_t kFingerprintChars = 1024;
constexpr std::size_t kInjectionWindowBytes = 4096;
constexpr std::size_t kMaxInjections = 256;
constexpr std::chrono::seconds kInjectionAge{1};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

vqz::Clipboard packed(vqz::ClipboardFormat format, std::span<const std::uint8_t> raw,
                      bool may_compress) {
  vqz::Clipboard out;
  out.format = format;
  if (may_compress && !raw.empty()) {
    auto small = vqz_common::compress::compress(raw);
    if (!small.empty() && small.size() < raw.size()) {
      out.compress = true;
      out.content = base::proto::Bytes::from_vector(std::move(small));
      return out;
    }
  }
  out.content = base::proto::Bytes(raw);
  return out;
}

// Bytes all the compressed entries of one received update may unpack to, together: one entry
// at the largest size decompress allows, or several smaller ones.
constexpr std::size_t kUpdateUnpackBudget = vqz_common::compress::kDecompressLimit;

std::vector<std::uint8_t> raw_bytes(const vqz::Clipboard& message) {
  if (message.compress) return vqz_common::compress::decompress(message.content.span());
  auto span = message.content.span();
  return {span.begin(), span.end()};
}

// The entry's bytes, unpacking no more than `budget` allows and charging what the decoder
// produced to it; none when the entry would pass the budget.
std::optional<std::vector<std::uint8_t>> raw_bytes_within(const vqz::Clipboard& message,
                                                          std::size_t& budget) {
  auto span = message.content.span();
  if (!message.compress) return std::vector<std::uint8_t>(span.begin(), span.end());
  std::size_t decoded = 0;
  auto raw = vqz_common::compress::decompress(span, budget, decoded);
  if (decoded > budget) {
    budget = 0;
    return std::nullopt;
  }
  budget -= decoded;
  return raw;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Length of the UTF-8 sequence that `lead` starts, 0 when it starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The window's text when it is valid UTF-8 but for a character cut at its end.
std::optional<std::string_view> window_text(std::string_view window) {
  if (base::utf8_valid(window)) return window;
  for (std::size_t cut = 1; cut <= 3 && cut <= window.size(); ++cut) {
    std::string_view head = window.substr(0, window.size() - cut);
    std::string_view tail = window.substr(window.size() - cut);
    std::size_t need = sequence_length(static_cast<unsigned char>(tail[0]));
    if (need <= cut) continue;
    bool continuation = true;
    for (std::size_t i = 1; i < tail.size(); ++i) {
      continuation = continuation && (static_cast<unsigned char>(tail[i]) & 0xC0) == 0x80;
    }
    if (continuation && base::utf8_valid(head)) return head;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<FormatRequest>& clipboard_read_formats() {
  static const std::vector<FormatRequest> formats = {
      {ReadFormat::kText, {}},
      {ReadFormat::kHtml, {}},
      {ReadFormat::kRtf, {}},
      {ReadFormat::kRgba, {}},
      {ReadFormat::kPng, {}},
      {ReadFormat::kSvg, {}},
      {ReadFormat::kSpecial, std::string(kXmlSpreadsheetFormat)},
      {ReadFormat::kSpecial, std::string(kOwnerFormat)},
  };
  return formats;
}

ClipboardClock ClipboardClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::string text_fingerprint(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kFingerprintChars) break;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::optional<vqz::Clipboard> entry_to_message(const ClipboardEntry& entry) {
  using F = vqz::ClipboardFormat;
  if (auto* e = std::get_if<TextEntry>(&entry)) return packed(F::Text, as_bytes(e->text), true);
  if (auto* e = std::get_if<RtfEntry>(&entry)) return packed(F::Rtf, as_bytes(e->rtf), true);
  if (auto* e = std::get_if<HtmlEntry>(&entry)) return packed(F::Html, as_bytes(e->html), true);
  if (auto* e = std::get_if<RgbaEntry>(&entry)) {
    auto out = packed(F::ImageRgba, e->pixels, true);
    out.width = static_cast<std::int32_t>(e->width);
    out.height = static_cast<std::int32_t>(e->height);
    return out;
  }
  if (auto* e = std::get_if<PngEntry>(&entry)) return packed(F::ImagePng, e->bytes, false);
  if (auto* e = std::get_if<SvgEntry>(&entry)) return packed(F::ImageSvg, as_bytes(e->svg), true);
  if (auto* e = std::get_if<SpecialEntry>(&entry)) {
    auto out = packed(F::Special, e->data, true);
    out.special_name = e->name;
    return out;
  }
  return std::nullopt;
}

namespace {

std::optional<ClipboardEntry> entry_of(const vqz::Clipboard& message,
                                       std::vector<std::uint8_t> raw) {
  using F = vqz::ClipboardFormat;
  switch (message.format) {
    case F::Text:
    case F::Rtf:
    case F::Html: {
      std::string text = as_text(raw);
      if (!base::utf8_valid(text)) return std::nullopt;
      if (message.format == F::Text) return TextEntry{std::move(text)};
      if (message.format == F::Rtf) return RtfEntry{std::move(text)};
      return HtmlEntry{std::move(text)};
    }
    case F::ImageRgba: {
      if (message.width <= 0 || message.height <= 0) return std::nullopt;
      // 64-bit product of two 31-bit values times 4 cannot overflow.
      std::uint64_t expected = static_cast<std::uint64_t>(message.width) *
                               static_cast<std::uint64_t>(message.height) * 4u;
      if (expected != raw.size()) return std::nullopt;
      return RgbaEntry{std::move(raw), static_cast<std::uint32_t>(message.width),
                       static_cast<std::uint32_t>(message.height)};
    }
    case F::ImagePng:
      return PngEntry{std::move(raw)};
    case F::ImageSvg: {
      std::string text = as_text(raw);
      if (!base::utf8_valid(text)) text.clear();
      return SvgEntry{std::move(text)};
    }
    case F::Special:
      // The layers offer a special entry under its own name, so a name the peer picks could put
      // a file list on this desktop ("cut" and local paths, which a file manager's paste moves),
      // a text form past the UTF-8 check or a name of the selection protocol. Only the special
      // formats a read sends are taken; the owner marker is appended by the writer itself.
      if (message.special_name != kXmlSpreadsheetFormat) return std::nullopt;
      return SpecialEntry{message.special_name, std::move(raw)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClipboardEntry> message_to_entry(const vqz::Clipboard& message) {
  return entry_of(message, raw_bytes(message));
}

bool holds_own_marker(const std::vector<ClipboardEntry>& entries) {
  for (const auto& entry : entries) {
    auto* special = std::get_if<SpecialEntry>(&entry);
    if (special && special->name == kOwnerFormat && !special->data.empty() &&
        (special->data[0] & 3) != 0) {
      return true;
    }
  }
  return false;
}

ClipboardAccess::ClipboardAccess(std::shared_ptr<ClipboardBackend> backend, bool is_wayland,
                                 ClipboardClock clock)
    : backend_(std::move(backend)), is_wayland_(is_wayland), clock_(std::move(clock)) {}

base::Result<std::unique_ptr<ClipboardContext>> ClipboardAccess::create_clipboard_context() {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto context = backend_->open();
    if (context || attempt == kAttempts) return context;
    clock_.sleep(std::chrono::milliseconds(30 * attempt));
  }
}

std::optional<ClipboardContent> ClipboardAccess::get_clipboard_content(
    std::unique_ptr<ClipboardContext>& context, bool include_own) {
  if (!context) {
    auto opened = create_clipboard_context();
    if (!opened) return std::nullopt;
    context = std::move(*opened);
  }
  std::unique_lock access(access_mutex_);
  base::Result<std::vector<ClipboardEntry>> read = base::make_error("no read");
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    read = context->read(clipboard_read_formats());
    if (read) break;
    if (read.error().kind() == kClipboardOccupied) {
      LOG_DEBUG(kTarget, "Failed to get clipboard formats, clipboard is occupied, retrying... {}",
                attempt);
      clock_.sleep(std::chrono::milliseconds(33));
      if (attempt == kAttempts) {
        read = base::make_error(
            fmt::format("Failed to get clipboard formats, clipboard is occupied, {} retries failed",
                        kAttempts));
      }
      continue;
    }
    LOG_ERROR(kTarget, "Failed to get clipboard formats, {}", read.error().message());
    break;
  }
  if (!read) {
    access.unlock();
    LOG_ERROR(kTarget, "Failed to get clipboard content. {}", read.error().message());
    return std::nullopt;
  }
  std::vector<ClipboardEntry> entries;
  for (auto& entry : *read) {
    if (!std::holds_alternative<AbsentEntry>(entry)) entries.push_back(std::move(entry));
  }
  if (!include_own && holds_own_marker(entries)) return std::nullopt;
  std::erase_if(entries, [](const ClipboardEntry& entry) {
    if (auto* s = std::get_if<SpecialEntry>(&entry)) return s->name == kOwnerFormat;
    if (auto* t = std::get_if<TextEntry>(&entry)) return t->text.empty();
    return false;
  });
  access.unlock();
  ClipboardContent content;
  for (const auto& entry : entries) {
    if (auto message = entry_to_message(entry)) {
      content.clipboards.clipboards.push_back(std::move(*message));
    }
  }
  // A clipboard holding nothing but a file list sends nothing either.
  if (content.clipboards.clipboards.empty()) return std::nullopt;
  content.message.set_multi_clipboards(content.clipboards);
  return content;
}

void ClipboardAccess::update_clipboard(const std::vector<vqz::Clipboard>& clipboards,
                                       bool is_client) {
  std::vector<ClipboardEntry> entries;
  // A few KB of compressed entries can unpack to gigabytes: all of them share one budget, and
  // those that would pass it are left out.
  std::size_t budget = kUpdateUnpackBudget;
  std::size_t over_budget = 0;
  for (const auto& clipboard : clipboards) {
    auto raw = raw_bytes_within(clipboard, budget);
    if (!raw) {
      ++over_budget;
      continue;
    }
    if (auto entry = entry_of(clipboard, std::move(*raw))) entries.push_back(std::move(*entry));
  }
  if (over_budget > 0) {
    LOG_WARN(kTarget,
             "Skipped {} received clipboard entries: the update unpacks to more than {} bytes",
             over_budget, kUpdateUnpackBudget);
  }
  if (entries.empty()) return;
  std::lock_guard context_lock(context_mutex_);
  if (!context_) {
    auto opened = create_clipboard_context();
    if (!opened) {
      LOG_ERROR(kTarget, "Failed to create clipboard context: {}", opened.error().message());
      return;
    }
    context_ = std::move(*opened);
  }
  entries.push_back(
      SpecialEntry{std::string(kOwnerFormat), {is_client ? kOwnerClient : kOwnerHost}});
  std::lock_guard access(access_mutex_);
  auto written = context_->write(std::move(entries), Selection::kClipboard);
  if (written) {
    LOG_DEBUG(kTarget, "{} updated on {}", "clipboard", is_client ? "client" : "host");
  } else {
    LOG_DEBUG(kTarget, "Failed to set clipboard: {}", written.error().message());
  }
}

void ClipboardAccess::prune_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(injections_, [now](const Injection& r) { return now - r.at > kInjectionAge; });
  while (injections_.size() > kMaxInjections) injections_.pop_front();
}

bool ClipboardAccess::set_clipboard_content(std::string_view text) {
  std::optional<Injection> recorded;
  if (is_wayland_) {
    std::string fingerprint = text_fingerprint(text);
    if (!fingerprint.empty()) {
      auto now = clock_.now();
      std::lock_guard lock(injections_mutex_);
      prune_locked(now);
      injections_.push_back({now, fingerprint});
      recorded = Injection{now, std::move(fingerprint)};
    }
  }
  base::Result<void> outcome;
  {
    std::lock_guard context_lock(context_mutex_);
    if (!context_) {
      auto opened = create_clipboard_context();
      if (opened) {
        context_ = std::move(*opened);
      } else {
        outcome = std::unexpected(opened.error());
      }
    }
    if (context_) {
      std::vector<ClipboardEntry> entries = {TextEntry{std::string(text)},
                                             SpecialEntry{std::string(kOwnerFormat), {kOwnerHost}}};
      std::lock_guard access(access_mutex_);
      outcome = context_->write(entries, Selection::kClipboard);
      if (outcome) {
        auto primary = context_->write(std::move(entries), Selection::kPrimary);
        if (!primary) {
          LOG_WARN(kTarget, "Failed to set PRIMARY clipboard with owner marker: {}",
                   primary.error().message());
        }
      }
    }
  }
  if (!outcome) {
    LOG_ERROR(kInputTarget, "set_clipboard_content: failed to set clipboard with owner marker: {}",
              outcome.error().message());
    if (recorded) {
      std::lock_guard lock(injections_mutex_);
      prune_locked(clock_.now());
      for (auto it = injections_.rbegin(); it != injections_.rend(); ++it) {
        if (it->at == recorded->at && it->fingerprint == recorded->fingerprint) {
          injections_.erase(std::next(it).base());
          break;
        }
      }
    }
    return false;
  }
  clock_.sleep(std::chrono::milliseconds(50));
  return true;
}

bool ClipboardAccess::is_recent_wayland_injection(const vqz::Clipboard& clipboard) {
  if (clipboard.format != vqz::ClipboardFormat::Text) return false;
  auto raw = raw_bytes(clipboard);
  std::string_view all(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto text = window_text(all.substr(0, std::min(all.size(), kInjectionWindowBytes)));
  if (!text || text->empty() || !is_wayland_) return false;
  std::string fingerprint = text_fingerprint(*text);
  if (fingerprint.empty()) return false;
  std::lock_guard lock(injections_mutex_);
  prune_locked(clock_.now());
  for (const auto& record : injections_) {
    if (record.fingerprint == fingerprint) return true;
  }
  return false;
}

}  // namespace libquorvane::clipboard
