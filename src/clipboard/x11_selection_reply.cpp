#include "src/clipboard/x11_selection_reply.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "libs/base/utf8_text.h"
#include "src/clipboard/wayland_mime.h"

namespace libquorvane::clipboard {
namespace {

constexpr std::string_view kTooLarge = "content too large";

bool text_form(ReadFormat kind) {
  return kind == ReadFormat::kText || kind == ReadFormat::kHtml || kind == ReadFormat::kRtf ||
         kind == ReadFormat::kSvg;
}

std::vector<std::uint8_t> latin1_to_utf8(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) base::utf8_append(text, b);
  return {text.begin(), text.end()};
}

}  // namespace

X11Transfer::X11Transfer(std::uint32_t incr_atom, std::size_t limit)
    : incr_atom_(incr_atom), limit_(limit) {}

std::uint32_t X11Transfer::next_request_length() const {
  std::size_t left = limit_ - std::min(limit_, value_.bytes.size());
  std::size_t units = left / 4 + 1;
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(units, std::numeric_limits<std::uint32_t>::max()));
}

base::Result<X11Transfer::State> X11Transfer::begin(const X11Property& property) {
  if (phase_ != Phase::kStart) return base::make_error("the conversion has begun already");
  phase_ = Phase::kDone;
  if (property.bytes_after > 0 || property.bytes.size() > limit_) {
    return base::make_error(std::string(kTooLarge));
  }
  if (property.type == incr_atom_) {
    // The value is a lower bound of the size to come: past the limit, nothing need be fetched.
    if (property.format == 32 && property.bytes.size() >= 4) {
      std::uint32_t announced = 0;
      std::memcpy(&announced, property.bytes.data(), 4);
      if (announced > limit_) return base::make_error(std::string(kTooLarge));
    }
    phase_ = Phase::kChunks;
    return State::kMoreChunks;
  }
  value_.type = property.type;
  value_.format = property.format;
  value_.bytes.assign(property.bytes.begin(), property.bytes.end());
  return State::kComplete;
}

base::Result<X11Transfer::State> X11Transfer::add_chunk(const X11Property& chunk) {
  if (phase_ != Phase::kChunks) return base::make_error("no INCR transfer is under way");
  if (chunk.bytes_after > 0 || chunk.bytes.size() > limit_ - value_.bytes.size()) {
    phase_ = Phase::kDone;
    return base::make_error(std::string(kTooLarge));
  }
  if (!typed_) {
    value_.type = chunk.type;
    value_.format = chunk.format;
    typed_ = true;
  }
  if (chunk.bytes.empty()) {
    phase_ = Phase::kDone;
    return State::kComplete;
  }
  value_.bytes.insert(value_.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
  return State::kMoreChunks;
}

base::Result<std::vector<std::uint32_t>> parse_targets(const X11Value& value) {
  std::vector<std::uint32_t> atoms;
  if (value.bytes.empty()) return atoms;  // an owner that offers nothing
  if (value.format != 32) return base::make_error("the owner sent a bad target list");
  atoms.reserve(value.bytes.size() / 4);
  for (std::size_t at = 0; at + 4 <= value.bytes.size(); at += 4) {
    std::uint32_t atom = 0;
    std::memcpy(&atom, value.bytes.data() + at, 4);
    if (atom != kX11AtomNone) atoms.push_back(atom);
  }
  return atoms;
}

ClipboardEntry x11_entry_from_value(const FormatRequest& request, X11Value value) {
  if (request.kind == ReadFormat::kRgba) return AbsentEntry{};
  if (value.type == kX11AtomString && text_form(request.kind) &&
      !base::utf8_valid(std::string_view(reinterpret_cast<const char*>(value.bytes.data()),
                                         value.bytes.size()))) {
    value.bytes = latin1_to_utf8(value.bytes);
  }
  return entry_from_bytes(request, std::move(value.bytes));
}

}  // namespace libquorvane::clipboard
