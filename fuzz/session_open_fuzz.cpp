// Sealed frames as a peer may send them: real seals of the sender, seals with a byte changed, and
// frames the sender never sealed, in any order and of any size. The receiver must open exactly the
// real seals whose sequence number it has reached, to the bytes that were sealed; every other
// frame of 2 bytes or more fails with "decryption error" and uses up a sequence number; frames of
// 0 or 1 bytes are skipped. The three ways of opening (moved, in place, two at once beside a
// helper) must agree frame for frame.
//
// Input: frames of [length: 2 bytes, little-endian][kind: 1 byte][length bytes]. Kind bit 0: seal
// the bytes with the sender; bit 1 with bit 0: then change the byte at (kind >> 2) mod size; bit 0
// clear: send the bytes as they are.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "libs/vqz_common/runtime/beside.h"
#include "libs/vqz_common/transport/session_encryption.h"

using vqz_common::transport::Key;
using vqz_common::transport::SessionEncryption;

namespace {

struct Frame {
  std::vector<std::uint8_t> wire;
  // The plain text when the frame is an untouched seal, with the sequence number it was sealed at.
  std::optional<std::vector<std::uint8_t>> plain;
  std::uint64_t sequence = 0;
};

Key key_of(std::uint8_t fill) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// What a receive at sequence `at` must make of `frame`: nothing (skipped), the plain text, or
// a failure; advances `at` as the receiver does.
enum class Want { kSkipped, kOpened, kFailed };
Want want_of(const Frame& frame, std::uint64_t& at) {
  if (frame.wire.size() < 2) return Want::kSkipped;
  const bool opens = frame.plain && frame.sequence == at;
  ++at;
  return opens ? Want::kOpened : Want::kFailed;
}

void check(const base::Result<std::optional<std::span<std::uint8_t>>>& got, const Frame& frame,
           Want want) {
  switch (want) {
    case Want::kSkipped:
      if (!got || *got) std::abort();
      return;
    case Want::kFailed:
      if (got) std::abort();
      return;
    case Want::kOpened:
      if (!got || !*got) std::abort();
      if (!std::equal((*got)->begin(), (*got)->end(), frame.plain->begin(), frame.plain->end()))
        std::abort();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vqz_common::runtime::BesideHelpers helpers;
  auto sender = SessionEncryption::direction_keys(key_of(1), key_of(101));
  std::vector<Frame> frames;
  while (size >= 3) {
    const std::size_t length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 3);
    const std::uint8_t kind = data[2];
    std::span<const std::uint8_t> bytes(data + 3, length);
    data += 3 + length;
    size -= 3 + length;
    Frame frame;
    if (kind & 1) {
      frame.sequence = sender.send_sequence();
      frame.wire = sender.seal_payload(bytes);
      if (kind & 2) {
        frame.wire[(kind >> 2) % frame.wire.size()] ^= 0x5A;
      } else {
        frame.plain.emplace(bytes.begin(), bytes.end());
      }
    } else {
      frame.wire.assign(bytes.begin(), bytes.end());
    }
    frames.push_back(std::move(frame));
  }

  // Moved out: open_received leaves the plain text as the whole vector.
  {
    auto receiver = SessionEncryption::direction_keys(key_of(101), key_of(1));
    std::uint64_t at = 0;
    for (const Frame& frame : frames) {
      const Want want = want_of(frame, at);
      std::vector<std::uint8_t> bytes = frame.wire;
      auto got = receiver.open_received(bytes);
      if (want == Want::kSkipped && (!got || *got)) std::abort();
      if (want == Want::kFailed && got) std::abort();
      if (want == Want::kOpened && (!got || !*got || bytes != *frame.plain)) std::abort();
      if (receiver.receive_sequence() != at) std::abort();
    }
  }
  // In place, one at a time and two at once.
  for (const bool pairs : {false, true}) {
    auto receiver = SessionEncryption::direction_keys(key_of(101), key_of(1));
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < frames.size();) {
      if (pairs && i + 1 < frames.size()) {
        std::vector<std::uint8_t> first = frames[i].wire, second = frames[i + 1].wire;
        const Want want_first = want_of(frames[i], at);
        const Want want_second = want_of(frames[i + 1], at);
        auto [a, b] = receiver.open_two_received_in_place(first, second, helpers);
        check(a, frames[i], want_first);
        check(b, frames[i + 1], want_second);
        i += 2;
      } else {
        std::vector<std::uint8_t> bytes = frames[i].wire;
        const Want want = want_of(frames[i], at);
        check(receiver.open_received_in_place(bytes), frames[i], want);
        ++i;
      }
      if (receiver.receive_sequence() != at) std::abort();
    }
  }
  return 0;
}
