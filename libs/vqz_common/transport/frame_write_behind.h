#pragma once

// The write-behind of FrameConnection: large frames written on the writer thread while the
// caller seals the next.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/frame_io_threads.h"

namespace vqz_common::transport {

// Sealed frames queued for the writer thread, at most kQueuedFrames or kQueuedBytes of them, so
// that a sender goes on sealing while the frames before are written. The queue, its flags and
// `error` are shared under `mutex`; the writer thread owns `socket`, `timer` and the bookkeeping
// of the write under way, which always starts at the front of the queue; the caller owns `spare`,
// the buffer it seals the next frame into. Written buffers come back through `free` for the next
// frames: no storage per frame. `done` wakes a caller that waits for room or for the queue to
// drain.
//
// A sender that finds the writer idle writes its frame itself, without blocking, and wakes the
// writer only when the socket would not take all of it: while the peer keeps up, a frame costs
// one system call and no hand-off, and its buffer stays in the sender's cache for the next one.
// The writer writes everything queued with one gathering write, so a writer that wakes late
// costs one system call for the frames that piled up, not one each. A sender that finds the
// writer woken but not yet started (it has had no core since the frame before was queued: the
// machine is busy) writes the queue itself, without blocking, under `mutex`: a pipeline whose
// helper cannot run never falls below writing inline.
struct WriteBehind : CallerWaits, std::enable_shared_from_this<WriteBehind> {
  static constexpr std::size_t kQueuedFrames = 4;
  static constexpr std::size_t kQueuedBytes = 512 * 1024;
  // What a buffer keeps for reuse once a larger frame has gone out of it.
  static constexpr std::size_t kKeptCapacity = 256 * 1024;

  struct Job {
    FrameBuffer buffer{0};
    std::uint64_t timeout_ms = 0;
  };

  // The queued frames, oldest first, in a fixed ring: queuing a frame allocates nothing. A sender
  // queues only once there is room (full_locked), so kQueuedFrames slots always suffice.
  class Jobs {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    Job& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    Job& front() { return slots_[head_]; }
    void push_back(Job job) {
      slots_[(head_ + count_) % slots_.size()] = std::move(job);
      ++count_;
    }
    void pop_front() {
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    void clear() {
      while (!empty()) pop_front();
    }

   private:
    std::array<Job, kQueuedFrames> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  explicit WriteBehind(boost::asio::ip::tcp::socket writer_socket)
      : socket(std::move(writer_socket)),
        timer(socket.get_executor()),
        done(socket.get_executor()) {}

  // Caller's side: the filled spare buffer joins the queue. With the writer idle the caller
  // writes it at once without blocking and wakes the writer only for what the socket did not
  // take; while a wake-up is still pending it writes the queue itself too. Never while an error
  // is pending (the caller reclaims the queue first).
  void enqueue(std::uint64_t timeout_ms);

  bool full_locked() const { return queue.size() >= kQueuedFrames || queued_bytes >= kQueuedBytes; }

  // Caller's side: whether frames are still to be written (not held back by a failed write).
  bool writes_pending();

  // Caller's side: the connection is closed or dropped. A send waiting for room or a flush
  // waiting for the queue ends now (the queued frames are still written, by release()).
  void close_from_caller();

  void cancel_waits() override { done.cancel(); }

  // Writer thread from here on: starts the write of what is queued, bounded by the deadline of
  // the front frame.
  void begin();

  void arm(std::chrono::steady_clock::time_point deadline);

  void write_some();

  void written(boost::system::error_code ec, std::size_t n);

  // Writing stops; the unwritten rest of the front and the frames behind it stay queued for the
  // caller, who reclaims them with the error.
  void fail(base::Error outcome);

  // Only once the connection was closed or dropped: the peer sees the end as soon as the last
  // frame is out, whatever other descriptors of the connection are still open.
  void close_socket();

  // The connection was closed or dropped: the queued frames are written to their end (each
  // within its deadline, all within kLingerMs), then the writer's descriptor goes too.
  void release();

  // Under `mutex`: `n` bytes of the front of the queue went out; finished buffers go back to
  // `free`. Returns how many frames were finished.
  std::size_t consume_locked(std::size_t n);
  // Under `mutex`, caller's side, while the writer is idle or woken but not started: one write of
  // the queue that does not wait; what the socket does not take (or an error) is left to the
  // writer.
  void write_inline_locked();

  // Writer thread.
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  // The buffers of the write under way; the frames stay put while the caller queues behind them.
  std::array<boost::asio::const_buffer, kQueuedFrames> gathered;
  std::size_t gathered_count = 0;
  bool active = false;  // a write is under way
  std::uint64_t generation = 0;
  bool timed_out = false;
  bool released = false;
  std::chrono::steady_clock::time_point linger_deadline;

  // Shared.
  std::mutex mutex;
  Jobs queue;
  std::vector<FrameBuffer> free;
  std::size_t queued_bytes = 0;
  bool writing = false;  // the writer thread works on the queue (or is woken to)
  bool woken = false;    // the writer was woken and has not started yet
  std::optional<base::Error> error;
  bool closed = false;  // the connection was closed or dropped: a caller's wait ends
  // Asio's buffered channel served here first: a wait cut by a deadline left it refusing the next
  // wake-up while nobody waited, and the last frame written just as the next flush began to wait
  // left that flush waiting for good.
  runtime::Doorbell done;

  // Caller's side.
  FrameBuffer spare{0};
};

}  // namespace vqz_common::transport
