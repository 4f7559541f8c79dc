#include "libs/vqz_common/transport/udp_batch.h"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace vqz_common::transport {
namespace {

// Datagrams per sendmmsg call; the kernel takes at most UIO_MAXIOV (1024).
constexpr std::size_t kSendChunk = 128;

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
      storage_(std::max<std::size_t>(capacity, 1) * max_size_),
      iov_(std::max<std::size_t>(capacity, 1)),
      headers_(iov_.size()),
      received_(iov_.size()) {
  for (std::size_t i = 0; i < iov_.size(); ++i) {
    iov_[i].iov_base = storage_.data() + i * max_size_;
    iov_[i].iov_len = max_size_;
  }
}

namespace {

// recvmmsg into headers[first..]; the count read, or -1 with errno.
int receive_into(int fd, std::vector<mmsghdr>& headers, std::vector<iovec>& iov,
                 std::size_t first) {
  for (std::size_t i = first; i < headers.size(); ++i) {
    std::memset(&headers[i], 0, sizeof headers[i]);
    headers[i].msg_hdr.msg_iov = &iov[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(fd, headers.data() + first, static_cast<unsigned>(headers.size() - first),
                   MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

std::size_t BatchReceiver::receive(int fd, boost::system::error_code& ec) {
  ec.clear();
  count_ = 0;
  const int n = receive_into(fd, headers_, iov_, 0);
  if (n < 0) {
    ec = would_block(errno) ? boost::system::error_code(boost::asio::error::would_block)
                            : errno_code(errno);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    received_[count_] = {storage_.data() + count_ * max_size_, headers_[count_].msg_len};
    ++count_;
  }
  return count_;
}

std::size_t BatchReceiver::receive_more(int fd, std::size_t first_size,
                                        boost::system::error_code& ec) {
  ec.clear();
  received_[0] = {storage_.data(), std::min(first_size, max_size_)};
  count_ = 1;
  if (headers_.size() == 1) return count_;
  const int n = receive_into(fd, headers_, iov_, 1);
  if (n < 0) {
    if (!would_block(errno)) ec = errno_code(errno);
    return count_;
  }
  for (int i = 0; i < n; ++i) {
    received_[count_] = {storage_.data() + count_ * max_size_, headers_[count_].msg_len};
    ++count_;
  }
  return count_;
}

std::size_t send_batch(int fd, const DatagramBatch& batch, std::size_t first, std::size_t count,
                       boost::system::error_code& ec) {
  ec.clear();
  const std::size_t end =
      first >= batch.size() ? first : first + std::min(count, batch.size() - first);
  std::array<mmsghdr, kSendChunk> headers;
  std::array<iovec, kSendChunk> iov;
  std::size_t sent = 0;
  while (first + sent < end) {
    const std::size_t n = std::min(kSendChunk, end - first - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = batch[first + sent + i];
      iov[i].iov_base = const_cast<std::uint8_t*>(d.data());
      iov[i].iov_len = d.size();
      std::memset(&headers[i], 0, sizeof headers[i]);
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int r;
    do {
      r = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      ec = would_block(errno) ? boost::system::error_code(boost::asio::error::would_block)
                              : errno_code(errno);
      return sent;
    }
    sent += static_cast<std::size_t>(r);
    // Fewer than offered: the next call reports why (a full buffer, or the error of the first
    // datagram left).
  }
  return sent;
}

}  // namespace vqz_common::transport
