#pragma once

// How clipboard entries are named on a Wayland desktop. The names are those of the X11 layer, so
// that content passes unchanged between Wayland and X11 programs: text as
// "text/plain;charset=utf-8" (also "text/plain", "UTF8_STRING", "STRING" and "TEXT"), HTML
// "text/html", RTF "text/rtf", PNG "image/png", SVG "image/svg+xml", special formats under their
// own name. A picture is offered and read only as PNG: a received RGBA image goes out as
// "image/png", never beside a PNG of the same content. File lists ("text/uri-list") are neither
// read nor offered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/clipboard/clipboard_access.h"

namespace libquorvane::clipboard {

// Largest content taken from another program; larger content counts as absent.
inline constexpr std::size_t kWaylandReadLimit = 64u * 1024 * 1024;
// MIME types kept of one offer, and the longest one kept; the rest of a larger offer is ignored.
inline constexpr std::size_t kOfferMimeLimit = 256;
inline constexpr std::size_t kMimeLengthLimit = 1024;

// The MIME types another program offers for one selection, as they arrive one by one.
class OfferedMimes {
 public:
  // Keeps `mime` unless it is empty, too long, already known or the list is full.
  void add(std::string_view mime);
  const std::vector<std::string>& list() const { return mimes_; }

 private:
  std::vector<std::string> mimes_;
};

// The offered type to ask for `request`, best first; none when the offer has no form of it (and
// always none for RGBA: pictures are read as PNG).
std::optional<std::string> choose_read_mime(const FormatRequest& request,
                                            std::span<const std::string> offered);

// The entry made of the bytes received for `request`: absent when a text form is not UTF-8.
ClipboardEntry entry_from_bytes(const FormatRequest& request, std::vector<std::uint8_t> bytes);

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
struct OfferedFormat {
  std::string mime;
  SharedBytes data;
};
using PngEncoder = std::function<std::optional<std::vector<std::uint8_t>>(const RgbaEntry&)>;

// The types and bytes to offer for `entries`, each type once (a later entry of the same type
// replaces an earlier one; a PNG is never replaced by an encoded RGBA image). Special entries
// whose name cannot be a MIME type on the wire (empty, too long, holding a NUL) are left out.
std::vector<OfferedFormat> offer_for_entries(std::vector<ClipboardEntry> entries,
                                             const PngEncoder& encode_png);

}  // namespace libquorvane::clipboard
