// What another X client puts in our property for a read: the TARGETS conversion, then one
// conversion for each format a read asks for, each a first reply and, after INCR, chunks. The
// input names the read limit (u24 LE; 0 stands for the real one) and then holds records:
//   type (u8: 0 INCR, 1 ATOM, 2 STRING, 3 UTF8_STRING, 4 TARGETS, 5 None, 6 image/png, else an
//   atom of its own), format (u8), flags (u8: bit 0 bytes left out, bit 1 repeated, bit 2
//   filled), count (u8), length (u32 LE), then `length` bytes. A repeated chunk is fed 1 + count
//   times, so that transfers reach the real limit. A filled record holds 1 + count bytes that are
//   repeated up to `length`, at most one byte past the limit (an owner appending to its property
//   can make a value that large).
// A record as large as one X request may carry (16 MiB) fits the input. A finished conversion
// holds exactly the bytes fed, never more than the limit; "content too large" only when they
// would pass it or the X server left bytes out; atoms come only from format 32 and are never
// None; entries are of the kind asked for, texts always UTF-8, pictures and special data the
// bytes unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "src/clipboard/x11_clipboard.h"
#include "src/clipboard/x11_selection_reply.h"

namespace {

using namespace libquorvane::clipboard;

constexpr std::uint32_t kIncr = 600;
constexpr std::uint32_t kUtf8String = 601;
constexpr std::uint32_t kTargets = 602;
constexpr std::uint32_t kPngAtom = 603;
constexpr std::size_t kFedBudget = 2 * kX11ReadLimit;  // bytes fed in one run, at most

void check(bool ok) {
  if (!ok) std::abort();
}

struct Record {
  X11Property property;
  unsigned times = 1;
  std::vector<std::uint8_t> filled;  // the bytes of a filled record
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // A small limit in the first three bytes, the real one where they are all 0.
  std::size_t take_limit() {
    if (size_ < 3) return kX11ReadLimit;
    std::size_t small = data_[0] | (std::size_t{data_[1]} << 8) | (std::size_t{data_[2]} << 16);
    at_ = 3;
    std::size_t limit = small == 0 ? kX11ReadLimit : small;
    fill_limit_ = limit + 1;
    return limit;
  }
  bool next(Record& out) {
    if (size_ - at_ < 8) return false;
    const std::uint8_t* h = data_ + at_;
    static constexpr std::uint32_t kTypes[] = {kIncr,    kX11AtomAtom, kX11AtomString, kUtf8String,
                                               kTargets, kX11AtomNone, kPngAtom};
    std::uint32_t type = h[0] < 7 ? kTypes[h[0]] : 1000u + h[0];
    std::uint32_t length = 0;
    std::memcpy(&length, h + 4, 4);
    at_ += 8;
    const bool filled = h[2] & 4;
    std::size_t n = std::min<std::size_t>(filled ? 1u + h[3] : length, size_ - at_);
    std::span<const std::uint8_t> bytes{data_ + at_, n};
    if (filled && n > 0) {
      out.filled.resize(std::min<std::size_t>(length, fill_limit_));
      std::size_t done = std::min(n, out.filled.size());
      if (done > 0) std::memcpy(out.filled.data(), bytes.data(), done);
      while (done < out.filled.size()) {  // doubling what is there
        std::size_t more = std::min(done, out.filled.size() - done);
        std::memcpy(out.filled.data() + done, out.filled.data(), more);
        done += more;
      }
      bytes = out.filled;
    }
    out.property = {type, h[1], bytes,
                    (h[2] & 1) ? static_cast<std::uint32_t>(bytes.size() + 1) : 0};
    out.times = (h[2] & 2) && !filled ? 1u + h[3] : 1u;
    at_ += n;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t fill_limit_ = kX11ReadLimit + 1;
};

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One conversion fed from the input, checked against what was fed. None when the input ran out
// or the transfer failed.
std::optional<X11Value> convert(Input& input, std::size_t limit, std::size_t& fed, bool& ran_out) {
  Record record;
  if (!input.next(record)) {
    ran_out = true;
    return std::nullopt;
  }
  X11Transfer transfer(kIncr, limit);
  // Reasons the transfer may call the content too large.
  bool left_out = record.property.bytes_after > 0;
  bool over = record.property.bytes.size() > limit;
  std::vector<std::uint8_t> expected(record.property.bytes.begin(), record.property.bytes.end());
  std::size_t total = 0;  // of the chunks
  // The value's type and format: the reply's, or those of the first chunk.
  std::uint32_t type = record.property.type;
  std::uint8_t format = record.property.format;
  bool chunked = record.property.type == kIncr;
  bool first_chunk = true;
  if (chunked) {
    expected.clear();
    if (record.property.format == 32 && record.property.bytes.size() >= 4) {
      std::uint32_t announced = 0;
      std::memcpy(&announced, record.property.bytes.data(), 4);
      over = over || announced > limit;
    }
  }
  fed += record.property.bytes.size();
  auto state = transfer.begin(record.property);
  check(transfer.next_request_length() >= 1);
  while (state && *state == X11Transfer::State::kMoreChunks) {
    if (!input.next(record)) {
      ran_out = true;
      return std::nullopt;
    }
    for (unsigned i = 0; i < record.times && state && *state == X11Transfer::State::kMoreChunks &&
                         fed <= kFedBudget;
         ++i) {
      left_out = left_out || record.property.bytes_after > 0;
      if (first_chunk) {
        type = record.property.type;
        format = record.property.format;
        first_chunk = false;
      }
      total += record.property.bytes.size();
      fed += record.property.bytes.size();
      if (total <= limit && record.property.bytes_after == 0) {
        expected.insert(expected.end(), record.property.bytes.begin(), record.property.bytes.end());
      }
      state = transfer.add_chunk(record.property);
      // What is left to ask for never falls below one unit past the limit.
      if (state) check(transfer.next_request_length() * std::size_t{4} > limit - expected.size());
    }
    if (fed > kFedBudget) {
      ran_out = true;
      return std::nullopt;
    }
  }
  if (!state) {
    check(state.error().message() == "content too large");
    check(left_out || over || total > limit);
    return std::nullopt;
  }
  X11Value value = transfer.take();
  check(!left_out && !over && value.bytes.size() <= limit);
  check(value.bytes == expected);
  check(value.type == type && value.format == format && (!chunked || !first_chunk));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::size_t limit = input.take_limit();
  std::size_t fed = 0;
  bool ran_out = false;

  auto targets = convert(input, limit, fed, ran_out);
  if (ran_out) return 0;
  if (targets) {
    auto atoms = parse_targets(*targets);
    if (!atoms) {
      check(targets->format != 32 && !targets->bytes.empty());
      check(atoms.error().message() == "the owner sent a bad target list");
      return 0;  // the read fails as a whole
    }
    check(atoms->size() <= targets->bytes.size() / 4);
    std::size_t nonzero = 0;
    for (std::size_t at = 0; at + 4 <= targets->bytes.size(); at += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, targets->bytes.data() + at, 4);
      nonzero += atom != kX11AtomNone;
    }
    check(atoms->size() == nonzero);
    for (auto atom : *atoms) check(atom != kX11AtomNone);
  }

  for (const auto& request : clipboard_read_formats()) {
    auto value = convert(input, limit, fed, ran_out);
    if (ran_out) return 0;
    if (!value) continue;  // absent
    const std::uint32_t type = value->type;
    const std::vector<std::uint8_t> bytes = value->bytes;
    const bool text_kind = request.kind == ReadFormat::kText || request.kind == ReadFormat::kHtml ||
                           request.kind == ReadFormat::kRtf || request.kind == ReadFormat::kSvg;
    const bool utf8 = text_kind && base::utf8_valid(text_of(bytes));
    ClipboardEntry entry = x11_entry_from_value(request, std::move(*value));
    auto check_text = [&](const std::string& text) {
      check(base::utf8_valid(text));
      if (type == kX11AtomString && !utf8) {
        std::size_t high = 0;
        for (auto b : bytes) high += b >= 0x80;
        check(text.size() == bytes.size() + high);
      } else {
        check(text == text_of(bytes));
      }
    };
    bool absent = std::holds_alternative<AbsentEntry>(entry);
    switch (request.kind) {
      case ReadFormat::kText:
        if (absent)
          check(!utf8 && type != kX11AtomString);
        else
          check_text(std::get<TextEntry>(entry).text);
        break;
      case ReadFormat::kHtml:
        if (absent)
          check(!utf8 && type != kX11AtomString);
        else
          check_text(std::get<HtmlEntry>(entry).html);
        break;
      case ReadFormat::kRtf:
        if (absent)
          check(!utf8 && type != kX11AtomString);
        else
          check_text(std::get<RtfEntry>(entry).rtf);
        break;
      case ReadFormat::kSvg:
        if (absent)
          check(!utf8 && type != kX11AtomString);
        else
          check_text(std::get<SvgEntry>(entry).svg);
        break;
      case ReadFormat::kRgba:
        check(absent);
        break;
      case ReadFormat::kPng:
        check(std::get<PngEntry>(entry).bytes == bytes);
        break;
      case ReadFormat::kSpecial: {
        const auto& special = std::get<SpecialEntry>(entry);
        check(special.name == request.special_name && special.data == bytes);
        break;
      }
    }
  }
  return 0;
}
