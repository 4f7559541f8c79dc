#pragma once

// What another X client puts in our property when we ask it for the clipboard, turned into the
// clipboard's values: the property replies of one conversion (a whole value, or an INCR transfer
// in chunks) into bytes within the read limit, the TARGETS list into atoms, the bytes of a format
// into an entry. Knows no X connection: the access layer fetches the replies and hands them in.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"
#include "src/clipboard/clipboard_access.h"

namespace libquorvane::clipboard {

// Atoms every X server defines with these values.
inline constexpr std::uint32_t kX11AtomNone = 0;
inline constexpr std::uint32_t kX11AtomAtom = 4;
inline constexpr std::uint32_t kX11AtomString = 31;

// One property as the X server returns it: its type atom, its format (8, 16 or 32; 0 when there
// is no such property), its value in bytes, and how many bytes the reply left out.
struct X11Property {
  std::uint32_t type = kX11AtomNone;
  std::uint8_t format = 0;
  std::span<const std::uint8_t> bytes;
  std::uint32_t bytes_after = 0;
};

// The content of one finished conversion: the type and format of the value (those of the first
// chunk for INCR) and all its bytes.
struct X11Value {
  std::uint32_t type = kX11AtomNone;
  std::uint8_t format = 0;
  std::vector<std::uint8_t> bytes;
};

// One conversion's replies as they come: the first property, then, when that announces INCR, one
// chunk a new value of the property until an empty one ends it. Content beyond `limit` bytes
// fails the transfer with "content too large".
class X11Transfer {
 public:
  enum class State { kComplete, kMoreChunks };

  X11Transfer(std::uint32_t incr_atom, std::size_t limit);

  // The property's length to ask the X server for next, in 4-byte units: enough for the rest of
  // the limit and one unit more, so that content over the limit shows.
  std::uint32_t next_request_length() const;

  // The first reply to the conversion (once).
  base::Result<State> begin(const X11Property& property);
  // The next INCR chunk; an empty one completes the transfer. A failure ends the transfer.
  base::Result<State> add_chunk(const X11Property& chunk);

  // The content once complete (moved out).
  X11Value take() { return std::move(value_); }

 private:
  std::uint32_t incr_atom_;
  std::size_t limit_;
  enum class Phase { kStart, kChunks, kDone };
  Phase phase_ = Phase::kStart;
  bool typed_ = false;  // the type and format of an INCR value are known
  X11Value value_;
};

// The atoms of a TARGETS reply: format 32 only (another format is "the owner sent a bad target
// list"); a trailing piece shorter than an atom and None entries are left out.
base::Result<std::vector<std::uint32_t>> parse_targets(const X11Value& value);

// The entry for `request` made of a finished conversion. A value of type STRING that is not
// UTF-8 is Latin-1 and becomes UTF-8 for the text forms; texts that are still not UTF-8 are
// absent, and so is RGBA (pictures are read as PNG).
ClipboardEntry x11_entry_from_value(const FormatRequest& request, X11Value value);

}  // namespace libquorvane::clipboard
