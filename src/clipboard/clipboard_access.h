#pragma once

// The program's one road to the desktop clipboard: reads turned into session messages, writes of
// received entries with the owner marker, the text that the input path types by pasting, and the
// records that keep such typed text from being sent back on Wayland.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace libquorvane::clipboard {

inline constexpr std::string_view kOwnerFormat = "dyn.com.quorvane.owner";
inline constexpr std::string_view kXmlSpreadsheetFormat = "XML Spreadsheet";
// Marker data byte: written by the controlled side or by set_clipboard_content / by the
// controlling side.
inline constexpr std::uint8_t kOwnerHost = 1;
inline constexpr std::uint8_t kOwnerClient = 2;

struct TextEntry {
  std::string text;
  bool operator==(const TextEntry&) const = default;
};
struct HtmlEntry {
  std::string html;
  bool operator==(const HtmlEntry&) const = default;
};
struct RtfEntry {
  std::string rtf;
  bool operator==(const RtfEntry&) const = default;
};
struct RgbaEntry {
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows without gaps
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RgbaEntry&) const = default;
};
struct PngEntry {
  std::vector<std::uint8_t> bytes;
  bool operator==(const PngEntry&) const = default;
};
struct SvgEntry {
  std::string svg;
  bool operator==(const SvgEntry&) const = default;
};
struct SpecialEntry {
  std::string name;
  std::vector<std::uint8_t> data;
  bool operator==(const SpecialEntry&) const = default;
};
// A file list as the desktop may hold one; never asked for and never written here.
struct FileListEntry {
  std::vector<std::string> paths;
  bool operator==(const FileListEntry&) const = default;
};
// A format that was asked for and that the clipboard does not hold.
struct AbsentEntry {
  bool operator==(const AbsentEntry&) const = default;
};

using ClipboardEntry = std::variant<TextEntry, HtmlEntry, RtfEntry, RgbaEntry, PngEntry, SvgEntry,
                                    SpecialEntry, FileListEntry, AbsentEntry>;

// What a read asks the access layer for, in this order.
enum class ReadFormat { kText, kHtml, kRtf, kRgba, kPng, kSvg, kSpecial };
struct FormatRequest {
  ReadFormat kind = ReadFormat::kText;
  std::string special_name;  // for kSpecial
  bool operator==(const FormatRequest&) const = default;
};
const std::vector<FormatRequest>& clipboard_read_formats();

enum class Selection { kClipboard, kPrimary };

// Error kind of a read that found the clipboard held by another program.
inline constexpr base::ErrorKind kClipboardOccupied = base::ErrorKind::kWouldBlock;

// One open handle of the desktop's clipboard access layer.
class ClipboardContext {
 public:
  virtual ~ClipboardContext() = default;
  // One entry a request, in the order asked (AbsentEntry where the clipboard has none); an error
  // of kind kClipboardOccupied when another program holds the clipboard.
  virtual base::Result<std::vector<ClipboardEntry>> read(
      const std::vector<FormatRequest>& formats) = 0;
  // Takes the entries over and returns; serving them to other programs goes on in the background.
  virtual base::Result<void> write(std::vector<ClipboardEntry> entries, Selection selection) = 0;
};

// Opens contexts of the access layer (X11 or Wayland); fails where there is no display.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual base::Result<std::unique_ptr<ClipboardContext>> open() = 0;
};

// Time as the access code sees it: the monotonic instant and a sleep.
struct ClipboardClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static ClipboardClock system();
};

// Entry to message; Png is never compressed, the rest only when the compressed form is shorter.
// A file list or an absent entry has no message form.
std::optional<vqz::Clipboard> entry_to_message(const ClipboardEntry& entry);
// Message to entry; none when the entry must be skipped (bad UTF-8 text, bad RGBA size, unknown
// format, a special format other than those a read sends).
std::optional<ClipboardEntry> message_to_entry(const vqz::Clipboard& message);

// True when `entries` carry the owner marker with a data byte that has bit 0 or bit 1 set.
bool holds_own_marker(const std::vector<ClipboardEntry>& entries);

struct ClipboardContent {
  vqz::Message message;  // holds multi_clipboards
  vqz::MultiClipboards clipboards;
};

class ClipboardAccess {
 public:
  // `is_wayland`: whether this process runs on a Wayland display (decided once by the caller).
  ClipboardAccess(std::shared_ptr<ClipboardBackend> backend, bool is_wayland,
                  ClipboardClock clock = ClipboardClock::system());

  // Up to 5 attempts, 30·n ms after the n-th failure.
  base::Result<std::unique_ptr<ClipboardContext>> create_clipboard_context();

  // Reads the clipboard into a multi_clipboards message; the context is opened here when empty
  // and stays with the caller. `include_own` also returns content written by this program.
  std::optional<ClipboardContent> get_clipboard_content(std::unique_ptr<ClipboardContext>& context,
                                                        bool include_own);

  // Writes received entries, with the owner marker of the side ("client" or "host"). The
  // compressed entries of one call unpack to 256 MiB together at most; those past it are left out.
  void update_clipboard(const std::vector<vqz::Clipboard>& clipboards, bool is_client);

  // Writes a text for pasting to CLIPBOARD, then PRIMARY; true when CLIPBOARD holds it.
  bool set_clipboard_content(std::string_view text);

  // Whether `clipboard` is a text that set_clipboard_content wrote within the last second.
  bool is_recent_wayland_injection(const vqz::Clipboard& clipboard);

  bool is_wayland() const { return is_wayland_; }

 private:
  struct Injection {
    std::chrono::steady_clock::time_point at;
    std::string fingerprint;
  };
  void prune_locked(std::chrono::steady_clock::time_point now);

  std::shared_ptr<ClipboardBackend> backend_;
  bool is_wayland_;
  ClipboardClock clock_;

  std::mutex context_mutex_;  // before access_mutex_
  std::unique_ptr<ClipboardContext> context_;
  std::mutex access_mutex_;

  std::mutex injections_mutex_;  // never held with the two above
  std::deque<Injection> injections_;
};

// The first 1024 characters of a text (whole UTF-8 sequences).
std::string text_fingerprint(std::string_view text);

}  // namespace libquorvane::clipboard
