#pragma once

// The write-behind of FrameConnection: large frames written on the writer thread while the
// caller seals the next.

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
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
// Who writes a frame is chosen frame by frame. While the writer thread keeps up (it starts on
// what it was woken for before the queue is full), the sender hands each frame over and goes on
// sealing: its own cost per frame is the sealing and a share of a wake-up. A writer that starts
// late (a busy machine gives it a core after a while) still takes the frames queued meanwhile,
// so the work stays on two threads, each with its own share of the cores. A writer that was woken
// and has not started by the time the queue is full lags (it gets no core): the sender, which
// would wait for it, then writes the queue itself, without blocking, under `mutex`, and goes
// on writing inline for a run of frames (kInlineRunFirst, doubled after each lag up to
// kInlineRunMost) before it tries the writer again, so a pipeline whose helper cannot run never
// falls below writing inline. While writing inline, the writer is woken only for what the socket
// would not take. An idle writer is woken once per kWakeBatch frames handed over: the frames
// before wait in the queue, and are woken for as soon as the caller's thread returns to its
// runtime (a task posted there), waits for the writer, or closes the connection, whichever comes
// first; a wake-up costs the sender about a tenth of sealing a 64 KiB frame, so the queue holds
// twice a batch and the writer takes the next batch while it writes this one. A batch ends early
// once its frames hold kWakeBytes, so that larger frames (upload blocks) do not fill the queue on
// the frame that wakes the writer, which would leave them to the sender. The writer writes
// everything queued with one gathering write, so a writer that wakes late costs one system call for
// the frames that piled up, not one each. Waking the writer allocates nothing: the one wake-up that
// can be pending lives in `wake_slot`.
// Waking a sleeping thread costs the waker several microseconds of system time (on a virtual
// machine most of all), a tenth of a frame's sealing per batch. So a writer that has just written
// the queue out does not wait to be woken: it looks at the queue again after kLookAgain on a
// timer of its own thread (`looking`), and goes idle only once it finds nothing there. Meanwhile
// it counts as woken and not started: the sender queues without waking it, and a sender whose
// thread returns to its runtime, waits for the writer or closes the connection wakes it at once
// for what is queued. Should the queue fill before the look comes, the sender writes what the
// socket takes and wakes the writer for any rest in the look's place; a writer waiting for its
// own look does not lag, so no run of inline writes follows.
struct WriteBehind : CallerWaits, std::enable_shared_from_this<WriteBehind> {
  static constexpr std::size_t kQueuedFrames = 8;
  static constexpr std::size_t kQueuedBytes = 512 * 1024;
  // What a buffer keeps for reuse once a larger frame has gone out of it.
  static constexpr std::size_t kKeptCapacity = 256 * 1024;
  // Frames written inline after the writer lagged, before it is tried again; each lag in a row
  // doubles the run.
  static constexpr std::size_t kInlineRunFirst = 8;
  static constexpr std::size_t kInlineRunMost = 512;
  // Frames handed to an idle writer per wake-up, or fewer once they hold kWakeBytes.
  static constexpr std::size_t kWakeBatch = 4;
  static constexpr std::size_t kWakeBytes = kQueuedBytes / 2;
  // How long a writer that has just written the queue out waits before it looks at the queue
  // again on its own, while frames keep coming: about three 64 KiB frames' sealing, well inside
  // the time the sender takes to fill the queue.
  static constexpr auto kLookAgain = std::chrono::microseconds(100);

  // Storage for the one wake-up of the writer that can be pending at a time (a frame wakes the
  // writer only when it is idle): the runtime's record of it needs no allocation.
  struct WakeSlot {
    alignas(std::max_align_t) std::byte storage[256];
    std::atomic<bool> used{false};
  };
  template <class T>
  struct WakeAllocator {
    using value_type = T;
    WakeSlot* slot;
    explicit WakeAllocator(WakeSlot* s) : slot(s) {}
    template <class U>
    WakeAllocator(const WakeAllocator<U>& other) : slot(other.slot) {}  // NOLINT
    T* allocate(std::size_t n) {
      if (n * sizeof(T) <= sizeof(slot->storage) && !slot->used.exchange(true)) {
        return reinterpret_cast<T*>(slot->storage);
      }
      return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
      if (reinterpret_cast<std::byte*>(p) == slot->storage) {
        slot->used.store(false);
        return;
      }
      std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WakeAllocator<U>& other) const {
      return slot == other.slot;
    }
  };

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

  // `writer_socket` runs on `writer_context`, the writer thread's runtime.
  WriteBehind(boost::asio::ip::tcp::socket writer_socket, boost::asio::io_context& writer_context)
      : socket(std::move(writer_socket)),
        timer(socket.get_executor()),
        look_timer(socket.get_executor()),
        writer(writer_context.get_executor()),
        done(socket.get_executor()) {}

  // Caller's side: the filled spare buffer joins the queue, and the writer is woken if it is
  // idle; or, while the writer lags or a run of inline frames is under way, the caller writes the
  // queue itself without blocking and wakes the writer only for what the socket did not take. A
  // queue that fills while the writer waits for its own look is written the same way once, and the
  // writer is woken in the look's place for what is left, with no inline run.
  // Never while an error is pending (the caller reclaims the queue first).
  // Returns true when the frame waits for the next one to wake the writer: the caller then posts
  // wake_held() to its own runtime.
  bool enqueue(std::uint64_t timeout_ms);

  // Caller's side: wakes the writer for frames held for a batch (see enqueue), if any are still
  // waiting. Under `mutex` it returns whether the writer must be posted begin().
  void wake_held();
  bool wake_held_locked();

  // Caller's side, under `mutex`, before it waits for room or for the queue to drain: a writer
  // woken but not started gets no core, so the caller writes what the socket takes itself.
  // Frames held for a batch go out the same way, and the writer is woken for what the socket
  // did not take: returns whether the writer must be posted begin().
  bool write_if_lagging_locked();
  // Posts begin() to the writer thread (no allocation).
  void post_begin();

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

  // The queue is written out: the writer looks at it again after kLookAgain (under `mutex`, it
  // counts as woken meanwhile), or goes idle for a write that ended the connection.
  void look_again();
  void looked(std::uint64_t round);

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
  boost::asio::steady_timer look_timer;
  std::uint64_t look_round = 0;  // a look of an earlier round no longer counts
  // The writer thread's runtime itself: unlike the socket's type-erased executor it builds a
  // posted wake-up in the storage the handler's allocator gives (wake_slot).
  boost::asio::io_context::executor_type writer;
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
  bool writing = false;         // the writer thread works on the queue (or is woken to)
  bool woken = false;           // the writer was woken and has not started yet
  bool looking = false;         // the writer looks at the queue on its timer (it counts as woken)
  std::size_t inline_left = 0;  // frames still to write inline before a hand-off
  std::size_t inline_run = kInlineRunFirst;  // the run that follows the next lag
  std::size_t held = 0;                      // frames queued for an idle writer, not woken
  std::uint64_t handed_off = 0;              // frames given to the writer (for tests)
  std::uint64_t written_inline = 0;          // frames whose write the caller began (for tests)
  std::uint64_t caller_bytes = 0;            // bytes the caller's own writes took
  std::optional<base::Error> error;
  bool closed = false;  // the connection was closed or dropped: a caller's wait ends
  // Asio's buffered channel served here first: a wait cut by a deadline left it refusing the next
  // wake-up while nobody waited, and the last frame written just as the next flush began to wait
  // left that flush waiting for good.
  runtime::Doorbell done;

  // Caller's side.
  FrameBuffer spare{0};
  // Writer thread's side once posted, caller's side while free.
  WakeSlot wake_slot;
  // A task that wakes the writer for held frames is posted to the caller's runtime.
  std::atomic<bool> held_wake_posted{false};
};

}  // namespace vqz_common::transport
