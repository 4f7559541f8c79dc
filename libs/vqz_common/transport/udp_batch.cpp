#include "libs/vqz_common/transport/udp_batch.h"

#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace vqz_common::transport {
namespace {

// Messages per sendmmsg call; the kernel takes at most UIO_MAXIOV (1024).
constexpr std::size_t kSendChunk = 128;
// Buffers per sendmmsg call, shared by its messages: a run of datagrams that lie back to back
// takes one, so the runs of a large flush are cut only by the kernel's bounds on one segmented
// send, not where a call's share of datagrams ends.
constexpr std::size_t kSendBuffers = 1024;
// Bounds of one segmented send: the kernel's segment count (older kernels take no more) and a
// UDP payload below 64 KiB over IPv4 and IPv6 alike.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kSegmentControlSize = CMSG_SPACE(sizeof(std::uint16_t));
// Room for the segment size a coalesced piece comes with.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(int));

boost::system::error_code errno_code(int err) { return {err, boost::system::system_category()}; }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

void DatagramBatch::push(std::span<const std::uint8_t> datagram) {
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  ends_.push_back(bytes_.size());
}

std::size_t DatagramBatch::append(const DatagramBatch& other, std::size_t limit) {
  if (size() >= limit || other.empty()) return 0;
  const std::size_t n = std::min(other.size(), limit - size());
  const std::size_t end = other.ends_[n - 1];
  const std::size_t base = bytes_.size();
  bytes_.insert(bytes_.end(), other.bytes_.begin(),
                other.bytes_.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::size_t i = 0; i < n; ++i) ends_.push_back(base + other.ends_[i]);
  return n;
}

void DatagramBatch::clear_and_trim(std::size_t max_bytes) {
  // Only once the traffic has calmed down (this use was small): a run of large batches keeps
  // its memory.
  const bool small = bytes_.size() <= max_bytes / 4;
  clear();
  if (small && bytes_.capacity() > max_bytes) {
    std::vector<std::uint8_t>().swap(bytes_);
    std::vector<std::size_t>().swap(ends_);
  }
}

BatchReceiver::BatchReceiver(std::size_t capacity, std::size_t max_size)
    : max_size_(std::max<std::size_t>(max_size, 1)),
      slot_size_(max_size_),
      storage_(std::max<std::size_t>(capacity, 1) * max_size_),
      iov_(std::max<std::size_t>(capacity, 1)),
      headers_(iov_.size()) {
  for (std::size_t i = 0; i < iov_.size(); ++i) {
    iov_[i].iov_base = storage_.data() + i * slot_size_;
    iov_[i].iov_len = slot_size_;
  }
  received_.reserve(iov_.size());
}

bool BatchReceiver::enable_coalescing(int fd, std::size_t slots) {
  const int on = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return false;
  coalescing_ = true;
  slots = std::max<std::size_t>(slots, 1);
  slot_size_ = std::max(kCoalescedSlotSize, max_size_);
  std::vector<std::uint8_t>(slots * slot_size_).swap(storage_);
  std::vector<std::uint8_t>(slots * kControlSize).swap(control_);
  iov_.assign(slots, iovec{});
  headers_.assign(slots, mmsghdr{});
  for (std::size_t i = 0; i < slots; ++i) {
    iov_[i].iov_base = storage_.data() + i * slot_size_;
    iov_[i].iov_len = slot_size_;
  }
  received_.clear();
  received_.reserve(slots * kMaxSegmentsPerPiece);
  pieces_ = 0;
  return true;
}

// recvmmsg into headers[first..]; the count read, or -1 with errno.
int BatchReceiver::receive_into(int fd, std::size_t first) {
  for (std::size_t i = first; i < headers_.size(); ++i) {
    std::memset(&headers_[i], 0, sizeof headers_[i]);
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    if (coalescing_) {
      headers_[i].msg_hdr.msg_control = control_.data() + i * kControlSize;
      headers_[i].msg_hdr.msg_controllen = kControlSize;
    }
  }
  int n;
  do {
    n = ::recvmmsg(fd, headers_.data() + first, static_cast<unsigned>(headers_.size() - first),
                   MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Adds the datagrams of one received slot: the piece itself, or the segments of a coalesced one.
void BatchReceiver::take(std::size_t slot) {
  const std::uint8_t* data = storage_.data() + slot * slot_size_;
  const std::size_t length = std::min<std::size_t>(headers_[slot].msg_len, slot_size_);
  std::size_t segment = 0;
  if (coalescing_) {
    msghdr& h = headers_[slot].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
  }
  if (segment == 0 || segment >= length) {
    received_.emplace_back(data, std::min(length, max_size_));
    return;
  }
  for (std::size_t at = 0, n = 0; at < length && n < kMaxSegmentsPerPiece; at += segment, ++n) {
    received_.emplace_back(data + at, std::min({segment, length - at, max_size_}));
  }
}

std::size_t BatchReceiver::receive(int fd, boost::system::error_code& ec) {
  ec.clear();
  received_.clear();
  pieces_ = 0;
  const int n = receive_into(fd, 0);
  if (n < 0) {
    ec = would_block(errno) ? boost::system::error_code(boost::asio::error::would_block)
                            : errno_code(errno);
    return 0;
  }
  pieces_ = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < pieces_; ++i) take(i);
  return received_.size();
}

std::size_t BatchReceiver::receive_more(int fd, std::size_t first_size,
                                        boost::system::error_code& ec) {
  ec.clear();
  received_.clear();
  received_.emplace_back(storage_.data(), std::min(first_size, max_size_));
  pieces_ = 1;
  if (headers_.size() == 1) return received_.size();
  const int n = receive_into(fd, 1);
  if (n < 0) {
    if (!would_block(errno)) ec = errno_code(errno);
    return received_.size();
  }
  for (std::size_t i = 1; i <= static_cast<std::size_t>(n); ++i) take(i);
  pieces_ += static_cast<std::size_t>(n);
  return received_.size();
}

namespace {

// How many datagrams from the one at `at` (at most `limit`) one segmented send can carry: all of
// the first one's size, the last possibly shorter, within the kernel's bounds on a segmented send.
template <class Datagrams>
std::size_t segment_run(const Datagrams& datagrams, std::size_t at, std::size_t limit) {
  const std::size_t size = datagrams[at].size();
  if (size == 0) return 1;
  std::size_t n = 1;
  std::size_t bytes = size;
  limit = std::min(limit, kMaxSegments);
  while (n < limit) {
    const std::size_t next = datagrams[at + n].size();
    if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
    ++n;
    bytes += next;
    if (next < size) break;
  }
  return n;
}

// Errors by which the kernel refuses a segmented send it cannot do, where single datagrams would
// go.
bool segmentation_refused(int err) {
  return err == EINVAL || err == EIO || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// Sends datagrams[first, end) as send_batch does. The datagrams of a segmented send that follow
// each other in memory go to the kernel as one buffer, which it copies from faster than from
// one buffer per datagram.
template <class Datagrams>
std::size_t send_datagrams(int fd, const Datagrams& datagrams, std::size_t first, std::size_t end,
                           boost::system::error_code& ec, SendOffload* offload) {
  ec.clear();
  std::array<mmsghdr, kSendChunk> headers;
  std::array<iovec, kSendBuffers> iov;
  std::array<std::size_t, kSendChunk> per_message;  // datagrams per message
  alignas(cmsghdr) std::array<std::uint8_t, kSendChunk * kSegmentControlSize> control;
  std::size_t sent = 0;
  while (first + sent < end) {
    const bool segment = offload != nullptr && offload->segmentation;
    std::size_t messages = 0;
    std::size_t taken = 0;
    std::size_t buffers = 0;
    // A datagram takes at most one buffer, so a run of `limit` always fits.
    while (first + sent + taken < end && messages < kSendChunk && buffers < kSendBuffers) {
      const std::size_t at = first + sent + taken;
      const std::size_t run =
          segment ? segment_run(datagrams, at, std::min(end - at, kSendBuffers - buffers)) : 1;
      const std::size_t first_buffer = buffers;
      for (std::size_t i = 0; i < run; ++i) {
        const auto d = datagrams[at + i];
        auto* data = const_cast<std::uint8_t*>(d.data());
        if (i > 0 &&
            static_cast<std::uint8_t*>(iov[buffers - 1].iov_base) + iov[buffers - 1].iov_len ==
                data) {
          iov[buffers - 1].iov_len += d.size();
        } else {
          iov[buffers++] = {data, d.size()};
        }
      }
      mmsghdr& h = headers[messages];
      std::memset(&h, 0, sizeof h);
      h.msg_hdr.msg_iov = &iov[first_buffer];
      h.msg_hdr.msg_iovlen = buffers - first_buffer;
      if (run > 1) {
        std::uint8_t* buffer = control.data() + messages * kSegmentControlSize;
        std::memset(buffer, 0, kSegmentControlSize);
        h.msg_hdr.msg_control = buffer;
        h.msg_hdr.msg_controllen = kSegmentControlSize;
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(datagrams[at].size());
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      per_message[messages++] = run;
      taken += run;
    }
    int r;
    do {
      r = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (per_message[0] > 1 && segmentation_refused(errno)) {
        // Refused as a segmented send: single datagrams from here on, this run included.
        offload->segmentation = false;
        continue;
      }
      ec = would_block(errno) ? boost::system::error_code(boost::asio::error::would_block)
                              : errno_code(errno);
      return sent;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(r); ++i) sent += per_message[i];
    // Fewer than offered: the next call reports why (a full buffer, or the error of the first
    // datagram left).
  }
  return sent;
}

}  // namespace

std::size_t send_batch(int fd, const DatagramBatch& batch, std::size_t first, std::size_t count,
                       boost::system::error_code& ec, SendOffload* offload) {
  const std::size_t end =
      first >= batch.size() ? first : first + std::min(count, batch.size() - first);
  return send_datagrams(fd, batch, first, end, ec, offload);
}

std::size_t send_batch(int fd, std::span<const std::span<const std::uint8_t>> datagrams,
                       boost::system::error_code& ec, SendOffload* offload) {
  return send_datagrams(fd, datagrams, 0, datagrams.size(), ec, offload);
}

}  // namespace vqz_common::transport
