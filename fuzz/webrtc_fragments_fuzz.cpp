// Data-channel fragments as a peer sends them, into the FragmentReassembler: each message the
// reader hands out stays within the stream's limit, and after an error or the channel's end no
// byte of a broken message is kept.
//
// The first four bytes (big-endian) set max_message_size, kept at or below 64 MiB so that the
// run stays inside the fuzzer's memory limit; the rest is a list of fragments, each a length of
// two bytes plus one (1 to 65,536, the reader's window; 0 marks a zero-length channel message),
// a fill mode byte and then, in raw mode, the fragment's bytes from the input; in fill mode the
// fragment is a header byte followed by the fill byte repeated, so that a short input describes
// fragments and messages as large as a peer may send. Last, the rest of the input is sent as one
// message through write_fragments and must join back unchanged.
// Inputs run up to fuzz_webrtc_fragments.max_len (1 MiB).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "libs/vqz_common/webrtc/fragments.h"

namespace webrtc = vqz_common::webrtc;
using Step = webrtc::FragmentReassembler::Step;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Reader in{{data, size}};
  const std::uint64_t limit = std::min<std::uint64_t>(in.number(4), 64u << 20);
  webrtc::FragmentReassembler reassembler(limit);
  const std::size_t ops = in.number(1);
  for (std::size_t op = 0; op < ops * 16 && !in.empty(); ++op) {
    const std::uint32_t length = in.number(2);
    const std::uint32_t mode = in.number(1);
    std::vector<std::uint8_t> fragment;
    if (length != 0) {
      if (mode & 1) {
        fragment = in.take(length + 1);
      } else {
        fragment.assign(length + 1, static_cast<std::uint8_t>(mode >> 1));
        fragment[0] = static_cast<std::uint8_t>(mode >> 7);
      }
    }
    auto step = reassembler.push(fragment);
    if (!step || *step == Step::kEnd) {
      if (reassembler.pending() != 0) std::abort();
      continue;
    }
    if (reassembler.pending() > limit) std::abort();
    if (*step == Step::kJoined) {
      if (reassembler.take_message().size() > limit || reassembler.pending() != 0) std::abort();
    } else if (*step == Step::kSingle && fragment.size() - 1 > limit) {
      std::abort();
    }
  }
  const std::vector<std::uint8_t> message(in.data.begin(), in.data.end());
  webrtc::FragmentReassembler joiner;
  bool partial = false;
  std::vector<std::uint8_t> joined;
  auto sent = webrtc::write_fragments(message, partial, [&](std::vector<std::uint8_t> fragment) {
    auto step = joiner.push(fragment);
    if (!step) std::abort();
    if (*step == Step::kJoined) joined = joiner.take_message().to_vector();
    if (*step == Step::kSingle) joined.assign(fragment.begin() + 1, fragment.end());
    return base::Result<void>();
  });
  if (!sent || joined != message) std::abort();
  return 0;
}
