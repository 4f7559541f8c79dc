/*
 * Converts between a SegmentHeader and its wire bytes with shifts, so the layout does not depend
 * on the host's byte order. encode_header and decode_header must keep identical field offsets, and
 * datagram_conv goes through decode_header so that the same checks apply.
 */
#include "libs/vqz_common/kcp/kcp_segment.h"

namespace vqz_common::kcp {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  // Bytes are widened before shifting: as a plain int, a top byte of 0x80 or more would reach the
  // sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void encode_header(const SegmentHeader& h, std::uint8_t* out) {
  put_u32(out, h.conv);
  out[4] = static_cast<std::uint8_t>(h.cmd);
  out[5] = h.frg;
  put_u16(out + 6, h.wnd);
  put_u32(out + 8, h.ts);
  put_u32(out + 12, h.sn);
  put_u32(out + 16, h.una);
  put_u32(out + 20, h.len);
}

std::optional<SegmentHeader> decode_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t cmd = p[4];
  // The enumerators are consecutive, so two comparisons cover them all before the cast below.
  if (cmd < static_cast<std::uint8_t>(Command::kPush) ||
      cmd > static_cast<std::uint8_t>(Command::kWindowTell)) {
    return std::nullopt;
  }
  SegmentHeader h;
  h.conv = get_u32(p);
  h.cmd = static_cast<Command>(cmd);
  h.frg = p[5];
  h.wnd = get_u16(p + 6);
  h.ts = get_u32(p + 8);
  h.sn = get_u32(p + 12);
  h.una = get_u32(p + 16);
  h.len = get_u32(p + 20);
  return h;
}

std::optional<std::uint32_t> datagram_conv(std::span<const std::uint8_t> datagram) {
  auto h = decode_header(datagram);
  if (!h) return std::nullopt;
  return h->conv;
}

}  // namespace vqz_common::kcp
