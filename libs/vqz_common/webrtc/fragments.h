#pragma once

// The fragment format of the data channel. A frame of the session is cut into fragments of at
// most 60,000 payload bytes, each one binary data-channel message that begins with one header
// byte: FRAG_END (0) for the fragment that completes the message, FRAG_MORE (1) for the others.
// No length or sequence travels with a fragment: the channel is ordered and reliable, and one
// message is written at a time.
//
// Contract for hostile input (FragmentReassembler): every fragment sequence a peer can send
// either yields messages of at most `max_message_size` bytes or a clear error, and after an error
// or the end of the channel nothing of the broken message is kept. Memory stays bounded by
// `max_message_size` plus one fragment.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"

namespace vqz_common::webrtc {

inline constexpr std::uint8_t kFragEnd = 0x00;
inline constexpr std::uint8_t kFragMore = 0x01;
inline constexpr std::size_t kFragmentPayload = 60'000;
// The largest payload of the frame codec, and so the largest message either side sends or
// accepts (a stream may lower what it accepts).
inline constexpr std::size_t kMaxWebRtcMessage = 0x3FFF'FFFF;

// ceil(length / 60,000) fragments, and one for an empty message.
std::size_t fragment_count(std::size_t length);

// "Overflow" (invalid input) for a message longer than kMaxWebRtcMessage; nothing is sent then.
base::Result<void> check_sendable(std::size_t length);

// Fragment `index` of `message`: its header byte, then the message bytes it carries. One
// allocation of exactly the fragment's size; each message byte is copied once.
std::vector<std::uint8_t> make_fragment(std::span<const std::uint8_t> message, std::size_t index);

// Sends `message` fragment by fragment through `write` (a callable taking the fragment's bytes
// and returning base::Result<void>). On a failed write `partial` tells whether fragments had
// already gone out: the peer then holds the start of a message that will never be completed.
template <class Write>
base::Result<void> write_fragments(std::span<const std::uint8_t> message, bool& partial,
                                   Write&& write) {
  if (auto sendable = check_sendable(message.size()); !sendable) return sendable;
  const std::size_t count = fragment_count(message.size());
  for (std::size_t index = 0; index < count; ++index) {
    auto written = write(make_fragment(message, index));
    if (!written) {
      partial = index > 0;
      return written;
    }
  }
  return {};
}

// The fixed texts of the reader's failures.
inline constexpr const char* kFragMoreWithoutPayload =
    "WebRTC FRAG_MORE fragment carries no payload";
inline constexpr const char* kReassembledTooLarge =
    "WebRTC reassembled message exceeded maximum frame size";
inline constexpr const char* kDataChannelEnded =
    "WebRTC data channel ended (reset or empty message)";
std::string bad_fragment_header_text(std::uint8_t header);

// Joins the fragments of one message after another.
class FragmentReassembler {
 public:
  enum class Step {
    // A FRAG_MORE fragment was kept; the message goes on.
    kMore,
    // A message made of several fragments is complete: take_message() hands it out.
    kJoined,
    // A message of one fragment: its bytes are the fragment's after the header (the caller may
    // hand them out without copying).
    kSingle,
    // A zero-length data-channel message: the channel ended (reset or empty message).
    kEnd,
  };

  explicit FragmentReassembler(std::uint64_t max_message_size = kMaxWebRtcMessage)
      : max_message_size_(max_message_size) {}

  // Errors (kind kInvalidData): a header other than 0 or 1, a FRAG_MORE fragment without payload,
  // a message growing past max_message_size (exactly at the limit is accepted). After an error
  // and at kEnd the message under way is dropped, so the next fragment starts a new message.
  base::Result<Step> push(std::span<const std::uint8_t> fragment);

  // The joined message after kJoined; the buffer is empty afterwards. Its storage comes from, and
  // once the last holder lets it go returns to, a small process-wide pool of joined messages: a
  // stream of large frames reuses memory already mapped instead of faulting in fresh pages for
  // every frame.
  base::proto::Bytes take_message();
  // Drops the message under way.
  void reset();

  // Payload bytes held for the message under way.
  std::size_t pending() const { return joined_.size(); }
  std::uint64_t max_message_size() const { return max_message_size_; }
  void set_max_message_size(std::uint64_t limit) { max_message_size_ = limit; }

 private:
  std::uint64_t max_message_size_;
  std::vector<std::uint8_t> joined_;
};

}  // namespace vqz_common::webrtc
