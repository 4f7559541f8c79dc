#pragma once

// One KCP conversation on the Asio runtime: the engine, its timer, and the byte-stream side that
// KcpStream exposes. Datagrams come in through a KcpInputSender and leave through a KcpOutput,
// both a batch at a time; the I/O loop (kcp_stream.h) moves them between those and the UDP
// socket. The endpoint itself never touches a socket, so tests can wire two endpoints together
// directly.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/kcp/kcp_engine.h"
#include "libs/vqz_common/transport/udp_batch.h"

namespace libquorvane::kcp_stream {

namespace kcp = vqz_common::kcp;
using kcp::KcpConfig;
using kcp::KcpEngine;

namespace asio = boost::asio;
using boost::system::error_code;

using Datagram = std::vector<std::uint8_t>;
using vqz_common::transport::DatagramBatch;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// Which side opens the conversation: the connecting side chooses the conversation number and
// asks the peer for its window until an answer comes; the accepting side takes the number from
// the first valid segment it receives.
enum class KcpRole { kConnect, kAccept };

inline constexpr const char* kCreateFailed = "Failed to create KcpStream";

class KcpEndpoint;

// The datagrams the engine wants sent, handed over a batch at a time: the endpoint adds what a
// flush produced in one go, the socket side takes everything queued in one go. While the socket
// side has nothing queued or in hand, it may let the endpoint send a flush's datagrams itself,
// straight from where they are (see set_direct_send()); what that leaves is queued as before.
// Outlives the endpoint; closed with it.
class KcpOutput {
 public:
  // Datagrams waiting for the socket; beyond this the engine's output counts as lost.
  static constexpr std::size_t kCapacity = 4096;
  // What a batch buffer keeps of its memory between uses (a burst may grow it further).
  static constexpr std::size_t kKeepBytes = 256 << 10;
  // The fewest datagrams of a flush that go out directly: fewer wait in the queue, where the
  // socket side gathers those of several flushes into one batch (acks and a few segments each,
  // as a window kept full by its acks releases them).
  static constexpr std::size_t kDirectMin = 32;

  using Datagrams = std::span<const std::span<const std::uint8_t>>;
  // Sends datagrams from the front of the list without waiting; returns how many went out. It
  // sets `stop` on an error the socket side should deal with: it is not asked again until the
  // socket side has taken what was queued behind and comes back for more.
  using DirectSend = std::function<std::size_t(Datagrams, bool& stop)>;

  explicit KcpOutput(const asio::any_io_executor& executor);

  // Waits until datagrams are queued and swaps them all into `batch` (what it held is dropped).
  // False once the output is closed. The socket side is busy with `batch` until it calls again.
  asio::awaitable<bool> next(DatagramBatch& batch);
  // Queues the datagrams of `batch` and empties it; what does not fit is lost. Nothing once
  // closed.
  void publish(DatagramBatch& batch);
  // The datagrams of one flush, in order. Sent at once through the direct sender when there is
  // one and the socket side has nothing queued or in hand (so that the order on the wire stays
  // the order of the flushes); the rest are copied into the queue as publish() does.
  void hand_over(Datagrams datagrams);
  // Installs (or with nullptr removes) the direct sender; called by the socket side, which stops
  // it before it ends.
  void set_direct_send(DirectSend send);
  void close();

 private:
  using Doorbell = asio::experimental::concurrent_channel<void(error_code)>;

  std::mutex mutex_;
  DatagramBatch queued_;
  DirectSend direct_;
  bool taken_ = false;  // the socket side is sending what it took last
  // The direct sender asked to stop; asked again once the socket side comes back for more.
  bool direct_paused_ = false;
  bool closed_ = false;
  Doorbell doorbell_;  // rung when datagrams arrive in an empty queue, closed with the output
};

// The endpoint's datagram input. Cheap to copy; stays valid after the endpoint is gone.
class KcpInputSender {
 public:
  KcpInputSender() = default;
  explicit KcpInputSender(std::weak_ptr<KcpEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  // False once the endpoint is closed or dropped: the input is closed.
  bool send(std::span<const std::uint8_t> datagram) const;
  // Several datagrams in order, under one lock of the endpoint and with one flush after them.
  bool send(std::span<const std::span<const std::uint8_t>> datagrams) const;

 private:
  std::weak_ptr<KcpEndpoint> endpoint_;
};

class KcpEndpoint : public std::enable_shared_from_this<KcpEndpoint> {
 public:
  static constexpr std::size_t kOutputCapacity = KcpOutput::kCapacity;
  static constexpr std::size_t kMaxBuffers = 16;

  static std::shared_ptr<KcpEndpoint> create(asio::any_io_executor executor,
                                             const KcpConfig& config, KcpRole role);
  ~KcpEndpoint();
  KcpEndpoint(const KcpEndpoint&) = delete;
  KcpEndpoint& operator=(const KcpEndpoint&) = delete;

  asio::any_io_executor get_executor() const { return executor_; }
  // The datagrams the engine wants sent; nullptr once taken.
  std::shared_ptr<KcpOutput> take_output_receiver();
  KcpInputSender input_sender() { return KcpInputSender(weak_from_this()); }

  // Completes once the peer has answered (connect) or spoken first (accept); fails with
  // "Failed to create KcpStream" when the endpoint is closed or the link dies first. Unbounded:
  // the caller sets the deadline.
  asio::awaitable<base::Result<void>> open();

  // Byte-stream operations (one read and one write at a time). A read completes with at least one
  // byte; a write takes at least one byte, waiting while the send queue is full. Both support
  // per-operation cancellation, losing nothing. After the link died they fail with timed_out,
  // after close() with operation_aborted.
  void start_read(std::span<const asio::mutable_buffer> buffers, IoHandler handler);
  void start_write(std::span<const asio::const_buffer> buffers, IoHandler handler);

  void close();
  bool input(std::span<const std::uint8_t> datagram);
  bool input(std::span<const std::span<const std::uint8_t>> datagrams);
  bool is_open() const;
  bool dead() const;
  std::uint32_t conv() const;

 private:
  // Built around its handler: asio's any_completion_handler must never be move-assigned (its
  // move assignment recurses without end in this Asio version).
  template <class Buffer>
  struct Pending {
    explicit Pending(IoHandler h) : handler(std::move(h)) {}
    std::array<Buffer, kMaxBuffers> buffers{};
    std::size_t count = 0;
    IoHandler handler;
    asio::any_io_executor work;  // keeps the runtime busy while the operation waits
    std::uint64_t id = 0;
  };

  KcpEndpoint(asio::any_io_executor executor, const KcpConfig& config, KcpRole role);
  void start_timer_locked();
  void on_timer(error_code ec);
  void schedule_flush_locked();
  void repost_flush_locked();
  // After a write took bytes: a flush, which a writer still adding bytes may hold back a little.
  void wrote_locked();
  void after_activity_locked();
  void input_locked(std::span<const std::uint8_t> datagram);
  // Hands what the last flush produced to the output; after every flush, before the engine is
  // used again (a kept datagram lives in a segment that the next input may release).
  void hand_over_locked();
  void service_read_locked();
  void service_write_locked();
  void fail_pending_locked(error_code ec);
  void complete(IoHandler handler, asio::any_io_executor work, error_code ec, std::size_t n);
  void cancel_read(std::uint64_t id);
  void cancel_write(std::uint64_t id);
  std::size_t read_into_locked(const Pending<asio::mutable_buffer>& read);
  std::size_t write_from_locked(const Pending<asio::const_buffer>& write);

  asio::any_io_executor executor_;
  const KcpRole role_;
  mutable std::mutex mutex_;
  KcpEngine engine_;
  asio::steady_timer timer_;
  std::shared_ptr<KcpOutput> output_;
  DatagramBatch staged_;  // the current flush's datagrams, published when it is done
  // The current flush's datagrams in order: a full segment where the engine keeps it (data set),
  // or the index of one copied into staged_ (data null).
  struct Made {
    const std::uint8_t* data;
    std::size_t size;  // or the index into staged_
  };
  std::vector<Made> kept_;
  std::vector<std::span<const std::uint8_t>> outgoing_;  // kept_ resolved, for hand_over
  bool output_taken_ = false;
  bool opened_ = false;
  bool closed_ = false;
  bool dead_logged_ = false;
  bool flush_posted_ = false;
  bool written_while_posted_ = false;  // a write took bytes after the posted flush was asked for
  int flush_deferrals_ = 0;
  std::uint64_t next_id_ = 1;
  std::optional<Pending<asio::mutable_buffer>> read_;
  std::optional<Pending<asio::const_buffer>> write_;
};

}  // namespace libquorvane::kcp_stream
