#pragma once

// The batch receivers of a KCP socket's receive loop. The endpoint keeps the in-order segments
// of a received batch where they lie until its reader takes them, so a batch is received into
// again only once nobody else holds it.

#include <cstddef>
#include <memory>
#include <vector>

#include "libs/vqz_common/transport/udp_batch.h"

namespace libquorvane::kcp_stream {

class KcpReceivePool {
 public:
  // Batches of `capacity` datagrams of up to `max_size` bytes, coalesced `slots` pieces per call
  // where the kernel lets socket `fd` coalesce; at most `limit` of them lent out at once.
  KcpReceivePool(int fd, std::size_t capacity, std::size_t max_size, std::size_t slots,
                 std::size_t limit);
  KcpReceivePool(const KcpReceivePool&) = delete;
  KcpReceivePool& operator=(const KcpReceivePool&) = delete;

  bool coalescing() const { return spare_.coalescing(); }

  struct Batch {
    vqz_common::transport::BatchReceiver& receiver;
    // Keeps the receiver's datagrams alive for whoever holds on to them; null for the spare,
    // whose datagrams must be copied, since it is received into again at the next call.
    std::shared_ptr<const void> keep;
  };
  // The receiver for the next receive: one that nobody else holds, a new one while fewer than
  // `limit` exist, and the spare when all of them are held (a reader that does not read pins no
  // more than `limit` batches). Call it again for every receive; release `keep` before.
  Batch next();

  // Receivers made to be lent out so far, besides the spare.
  std::size_t made() const { return kept_.size(); }

 private:
  std::unique_ptr<vqz_common::transport::BatchReceiver> make() const;

  int fd_;
  std::size_t capacity_;
  std::size_t max_size_;
  std::size_t slots_;
  std::size_t limit_;
  vqz_common::transport::BatchReceiver spare_;
  std::vector<std::shared_ptr<vqz_common::transport::BatchReceiver>> kept_;
  std::size_t last_ = 0;
};

}  // namespace libquorvane::kcp_stream
