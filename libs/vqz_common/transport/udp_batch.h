#pragma once

// Many datagrams per system call on a connected UDP socket: recvmmsg into buffers that a
// BatchReceiver keeps, sendmmsg out of a DatagramBatch. Neither allocates per datagram once its
// buffers have grown to the traffic. Both calls never wait; the caller waits through Asio.
// Where the kernel offers it, a run of equal datagrams crosses the stack as one piece: the
// sender hands it over segmented (UDP_SEGMENT) and a receiver that asks for it gets what arrives
// coalesced (UDP_GRO); both sides fall back to single datagrams when the kernel refuses.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vqz_common::transport {

// Datagrams packed back to back in one buffer. clear() keeps the memory, so a batch that is
// filled and emptied again and again stops allocating.
class DatagramBatch {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes of all datagrams together.
  std::size_t bytes() const { return bytes_.size(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }

  void push(std::span<const std::uint8_t> datagram);
  // Appends other's datagrams while this batch holds fewer than `limit`; returns how many were
  // taken.
  std::size_t append(const DatagramBatch& other, std::size_t limit);
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  // Empties the batch, and gives its memory back when it has grown beyond `max_bytes` in a burst
  // and this use held no more than a quarter of that, so that a kept batch does not hold on to
  // its largest size once the burst is over.
  void clear_and_trim(std::size_t max_bytes);
  void swap(DatagramBatch& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// Receives up to `capacity` datagrams per call, each cut to `max_size` bytes as a single receive
// into a buffer of that size would cut it. The buffers are allocated by the constructor and by
// enable_coalescing(), never per call.
class BatchReceiver {
 public:
  // The largest coalesced piece: a UDP payload can be no longer.
  static constexpr std::size_t kCoalescedSlotSize = 65535;
  // Datagrams taken from one coalesced piece; the rest of a longer run counts as lost (the
  // kernel makes no longer ones, so only a forged piece has more).
  static constexpr std::size_t kMaxSegmentsPerPiece = 128;

  BatchReceiver(std::size_t capacity, std::size_t max_size);
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;

  // Asks the kernel to hand over runs of datagrams in one piece (UDP_GRO), and takes `slots`
  // pieces per call from then on, each split back into its datagrams (each still cut to
  // max_size). False, and the receiver as it was, when the kernel refuses.
  bool enable_coalescing(int fd, std::size_t slots);
  bool coalescing() const { return coalescing_; }

  // Pieces per call: datagrams, or coalesced runs of them.
  std::size_t capacity() const { return headers_.size(); }
  // The last receive filled every slot: more may be waiting.
  bool filled() const { return pieces_ == headers_.size(); }
  // The first slot's buffer, for a datagram the caller receives by other means (a receive that
  // waits) before taking the rest with receive_more(). Not with coalescing on: a receive of the
  // caller's own cannot tell a coalesced piece from a datagram.
  std::span<std::uint8_t> first_slot() { return {storage_.data(), max_size_}; }

  // Reads what the socket holds now into all slots; returns how many datagrams were read.
  // would_block in `ec` when nothing was waiting, another error is the socket's.
  std::size_t receive(int fd, boost::system::error_code& ec);
  // The first slot holds a datagram of `first_size` bytes; reads what the socket holds now into
  // the others. Returns the datagrams now held (at least that first one); `ec` tells an error of
  // the socket other than would_block.
  std::size_t receive_more(int fd, std::size_t first_size, boost::system::error_code& ec);
  // The datagrams of the last receive; valid until the next one.
  std::span<const std::span<const std::uint8_t>> datagrams() const { return received_; }

 private:
  int receive_into(int fd, std::size_t first);
  void take(std::size_t slot);

  std::size_t max_size_;
  std::size_t slot_size_;
  bool coalescing_ = false;
  std::vector<std::uint8_t> storage_;
  std::vector<std::uint8_t> control_;  // per slot, for the segment size of a coalesced piece
  std::vector<iovec> iov_;
  std::vector<mmsghdr> headers_;
  std::vector<std::span<const std::uint8_t>> received_;
  std::size_t pieces_ = 0;
};

// Whether send_batch may hand runs of equal datagrams to the kernel as one segmented send. On
// until the kernel refuses one on the socket (an old kernel, a route or device that cannot
// segment, checksums turned off): then off for good, and the refused run goes out datagram by
// datagram in the same call, so nothing is lost.
struct SendOffload {
  bool segmentation = true;
};

// Sends up to `count` datagrams from batch[first] on a connected socket without waiting and
// returns how many went out. Stops early with `ec` set: would_block when the socket's send buffer
// is full, another error for datagram first + returned value (the caller decides whether to skip
// it). With `offload` allowing it, runs of datagrams of one size (the last of a run may be
// shorter) go out as segmented sends, each from one buffer (a batch keeps its datagrams back to
// back).
std::size_t send_batch(int fd, const DatagramBatch& batch, std::size_t first, std::size_t count,
                       boost::system::error_code& ec, SendOffload* offload = nullptr);

// Sends datagrams where they lie, as the batch form does with a batch's. Datagrams of a segmented
// send that follow each other in memory are handed to the kernel as one buffer.
std::size_t send_batch(int fd, std::span<const std::span<const std::uint8_t>> datagrams,
                       boost::system::error_code& ec, SendOffload* offload = nullptr);

}  // namespace vqz_common::transport
