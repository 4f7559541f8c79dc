#include "libs/base/proto/unknown_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "libs/base/proto/wire.h"

namespace base::proto {
namespace {

// Position of a wire type among the groups of one number: fixed32, fixed64, varint, then
// length-delimited.
constexpr uint32_t rank_of(uint32_t wire_type) {
  switch (wire_type) {
    case 5:
      return 0;
    case 1:
      return 1;
    case 0:
      return 2;
    default:
      return 3;
  }
}

// The written order sorts by this key (31 bits: the number has at most 29).
inline uint32_t key_of(const UnknownFields::Value& v) {
  return (v.number() << 2) | rank_of(v.wire_type());
}

}  // namespace

void UnknownFields::append(uint32_t number, uint32_t wire_type, uint64_t value, uint32_t length) {
  Value& v = values_.emplace_back();
  v.value = value;
  v.tag = (number << 3) | wire_type;
  v.length = length;
  uint32_t key = key_of(v);
  if (key < last_key_) in_written_order_ = false;
  last_key_ = key;
  uint64_t payload = 0;
  switch (wire_type) {
    case 0:
      payload = varint_size(value);
      break;
    case 1:
      payload = 8;
      break;
    case 5:
      payload = 4;
      break;
    default:
      payload = varint_size(length) + uint64_t{length};
      break;
  }
  encoded_size_ += tag_size(number) + payload;
}

void UnknownFields::add_varint(uint32_t number, uint64_t value) { append(number, 0, value, 0); }
void UnknownFields::add_fixed32(uint32_t number, uint32_t value) { append(number, 5, value, 0); }
void UnknownFields::add_fixed64(uint32_t number, uint64_t value) { append(number, 1, value, 0); }

void UnknownFields::add_length_delimited(uint32_t number, std::string_view value) {
  // The wire carries these lengths as 32-bit varints, so only a caller could pass a longer one.
  if (value.size() > UINT32_MAX) {
    std::fprintf(stderr, "unknown field %u: a value of %zu bytes cannot be encoded\n", number,
                 value.size());
    std::abort();
  }
  uint64_t at = bytes_.size();
  bytes_.append(value);
  append(number, 2, at, static_cast<uint32_t>(value.size()));
}

void UnknownFields::clear() { *this = UnknownFields(); }

std::vector<uint64_t> UnknownFields::written_order() const {
  // Each item is (key << 32) | arrival index: sorting the items sorts by key and, among equal
  // keys, by arrival, and reads the values only once.
  const size_t n = values_.size();
  std::vector<uint64_t> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = (uint64_t{key_of(values_[i])} << 32) | i;
  if (n < 256) {
    std::sort(items.begin(), items.end());
    return items;
  }
  std::vector<uint64_t> scratch(n);
  // Keys within a range not much wider than the set (as in a frame of many numbers, one after
  // the other): one counting pass and one placing pass, whose writes run in order.
  auto [low, high] = std::minmax_element(items.begin(), items.end());
  const uint64_t first_key = *low >> 32;
  const uint64_t range = (*high >> 32) - first_key + 1;
  if (range <= 8 * uint64_t{n}) {
    std::vector<uint32_t> start(range + 1);
    for (uint64_t item : items) ++start[(item >> 32) - first_key + 1];
    for (uint64_t k = 0; k < range; ++k) start[k + 1] += start[k];
    for (uint64_t item : items) scratch[start[(item >> 32) - first_key]++] = item;
    return scratch;
  }
  // Otherwise least significant digit first, 11 bits a pass: three stable passes cover the
  // 31-bit key.
  constexpr int kBits = 11;
  constexpr uint32_t kMask = (1u << kBits) - 1;
  std::vector<size_t> start(kMask + 2);
  for (int shift = 32; shift < 64; shift += kBits) {
    std::fill(start.begin(), start.end(), 0);
    for (uint64_t item : items) ++start[((item >> shift) & kMask) + 1];
    // A digit every key shares sorts nothing.
    if (std::find(start.begin() + 1, start.end(), n) != start.end()) continue;
    for (uint32_t b = 0; b <= kMask; ++b) start[b + 1] += start[b];
    for (uint64_t item : items) scratch[start[(item >> shift) & kMask]++] = item;
    items.swap(scratch);
  }
  return items;
}

std::vector<UnknownFields::Field> UnknownFields::fields() const {
  std::vector<Field> out;
  for_each_in_written_order([&](const Value& v, std::string_view bytes) {
    if (out.empty() || out.back().number != v.number()) out.emplace_back().number = v.number();
    Field& f = out.back();
    switch (v.wire_type()) {
      case 0:
        f.varint.push_back(v.value);
        break;
      case 1:
        f.fixed64.push_back(v.value);
        break;
      case 5:
        f.fixed32.push_back(static_cast<uint32_t>(v.value));
        break;
      default:
        f.length_delimited.emplace_back(bytes);
        break;
    }
  });
  return out;
}

std::optional<UnknownFields::Field> UnknownFields::find(uint32_t number) const {
  std::optional<Field> found;
  for (const Value& v : values_) {
    if (v.number() != number) continue;
    if (!found) found.emplace().number = number;
    switch (v.wire_type()) {
      case 0:
        found->varint.push_back(v.value);
        break;
      case 1:
        found->fixed64.push_back(v.value);
        break;
      case 5:
        found->fixed32.push_back(static_cast<uint32_t>(v.value));
        break;
      default:
        found->length_delimited.emplace_back(bytes_of(v));
        break;
    }
  }
  return found;
}

bool operator==(const UnknownFields& a, const UnknownFields& b) {
  if (a.values_.size() != b.values_.size() || a.encoded_size_ != b.encoded_size_) return false;
  // Both in written order, value by value: equal exactly when every number's four lists are.
  auto same = [&](const UnknownFields::Value& x, const UnknownFields::Value& y) {
    if (x.tag != y.tag) return false;
    if (x.wire_type() != 2) return x.value == y.value;
    return a.bytes_of(x) == b.bytes_of(y);
  };
  const size_t n = a.values_.size();
  if (a.in_written_order_ && b.in_written_order_) {
    for (size_t i = 0; i < n; ++i) {
      if (!same(a.values_[i], b.values_[i])) return false;
    }
    return true;
  }
  std::vector<uint64_t> order_a;
  std::vector<uint64_t> order_b;
  if (!a.in_written_order_) order_a = a.written_order();
  if (!b.in_written_order_) order_b = b.written_order();
  for (size_t i = 0; i < n; ++i) {
    const auto& x = a.values_[order_a.empty() ? i : static_cast<uint32_t>(order_a[i])];
    const auto& y = b.values_[order_b.empty() ? i : static_cast<uint32_t>(order_b[i])];
    if (!same(x, y)) return false;
  }
  return true;
}

}  // namespace base::proto
