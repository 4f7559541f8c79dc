#pragma once

// Many datagrams per system call on a connected UDP socket: recvmmsg into buffers that a
// BatchReceiver keeps, sendmmsg out of a DatagramBatch. Neither allocates per datagram once its
// buffers have grown to the traffic. Both calls never wait; the caller waits through Asio.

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
// into a buffer of that size would cut it. The buffers are allocated once, by the constructor.
class BatchReceiver {
 public:
  BatchReceiver(std::size_t capacity, std::size_t max_size);
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;

  std::size_t capacity() const { return headers_.size(); }
  // The first slot's buffer, for a datagram the caller receives by other means (a receive that
  // waits) before taking the rest with receive_more().
  std::span<std::uint8_t> first_slot() { return {storage_.data(), max_size_}; }

  // Reads what the socket holds now into all slots; returns how many datagrams were read.
  // would_block in `ec` when nothing was waiting, another error is the socket's.
  std::size_t receive(int fd, boost::system::error_code& ec);
  // The first slot holds a datagram of `first_size` bytes; reads what the socket holds now into
  // the others. Returns the datagrams now held (at least that first one); `ec` tells an error of
  // the socket other than would_block.
  std::size_t receive_more(int fd, std::size_t first_size, boost::system::error_code& ec);
  // The datagrams of the last receive; valid until the next one.
  std::span<const std::span<const std::uint8_t>> datagrams() const {
    return {received_.data(), count_};
  }

 private:
  std::size_t max_size_;
  std::vector<std::uint8_t> storage_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> headers_;
  std::vector<std::span<const std::uint8_t>> received_;
  std::size_t count_ = 0;
};

// Sends up to `count` datagrams from batch[first] on a connected socket without waiting and
// returns how many went out. Stops early with `ec` set: would_block when the socket's send buffer
// is full, another error for datagram first + returned value (the caller decides whether to skip
// it).
std::size_t send_batch(int fd, const DatagramBatch& batch, std::size_t first, std::size_t count,
                       boost::system::error_code& ec);

}  // namespace vqz_common::transport
