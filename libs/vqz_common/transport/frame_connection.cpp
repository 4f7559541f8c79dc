#include "libs/vqz_common/transport/frame_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace vqz_common::transport {

namespace asio = boost::asio;

namespace {

base::Error io_error(const boost::system::error_code& ec) {
  const bool cancelled = ec == asio::error::operation_aborted;
  return base::Error(ec.message(), cancelled ? base::ErrorKind::kCancelled : base::ErrorKind::kIo);
}

// A thread of background I/O for the process: one carries large writes while their senders seal
// the next frame, one reads sealed streams ahead while their receivers open the last frame. A
// write or a read costs a fraction of the sealing beside it, so one thread keeps up with several
// streams. Never destroyed: its work for the streams of a caller's runtime that is destroyed at
// exit, before or after it, ends by itself (CallerWaits), and it never has to be joined under it.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

asio::io_context& writer_context() {
  static IoThread& writer = *new IoThread;
  return writer.context();
}

asio::io_context& reader_context() {
  static IoThread& reader = *new IoThread;
  return reader.context();
}

// A descriptor of the connection of `stream` of its own, on `context`: its operations and their
// waits never touch the caller's socket or runtime. std::nullopt when the stream is no open TCP
// socket or no descriptor is left.
std::optional<asio::ip::tcp::socket> duplicate_socket(AnyStream& stream,
                                                      asio::io_context& context) {
  auto* socket = stream.get_if<asio::ip::tcp::socket>();
  if (!socket || !socket->is_open()) return std::nullopt;
  boost::system::error_code ec;
  const auto protocol = socket->local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const int fd = ::dup(socket->native_handle());
  if (fd < 0) return std::nullopt;
  asio::ip::tcp::socket copy(context);
  copy.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return copy;
}

// The connection's TCP socket ends in both directions, or only for reading while its writer still
// has frames to write: this reaches the duplicates of the descriptor too, so the peer sees the
// end at once and every read waiting on any of them ends.
void shut_down(int fd, bool writes_pending) {
  (void)::shutdown(fd, writes_pending ? SHUT_RD : SHUT_RDWR);
}

}  // namespace

// A state of the background threads that a caller waits on, through a channel of the state: a
// background thread that ends such a wait hands the caller's coroutine to the caller's executor.
// So before the caller's runtime goes, its waits must end (CallerWaitsService): it then takes
// their coroutines as it takes every other completion still pending, and destroys them with it.
struct CallerWaits {
  virtual ~CallerWaits() = default;
  // Ends every wait of the caller on this state (a cancelled wait: nothing is lost).
  virtual void cancel_waits() = 0;

  std::mutex tracked_mutex;
  // The runtime whose end ends the waits on this state (the caller's; it never changes while a
  // wait is under way).
  asio::execution_context* tracked_by = nullptr;
};

namespace {

// The states of the background threads a caller's runtime has waited on. It is destroyed with
// the runtime, after each of its services was shut down; its own shutdown comes before the
// runtime's queue of completions is destroyed (services shut down from the last created), so the
// cancelled waits are queued there and destroyed with everything else pending. Once shut down,
// nothing of the runtime waits on a state any more: no background thread reaches it again.
class CallerWaitsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CallerWaitsService(asio::execution_context& context) : service(context) {}

  void track(std::weak_ptr<CallerWaits> state) {
    std::lock_guard lock(mutex_);
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const std::weak_ptr<CallerWaits>& s) { return s.expired(); });
      prune_at_ = std::max<std::size_t>(kFirstPrune, 2 * states_.size());
    }
    states_.push_back(std::move(state));
  }

 private:
  static constexpr std::size_t kFirstPrune = 64;

  void shutdown() override {
    std::vector<std::weak_ptr<CallerWaits>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (auto& weak : states) {
      auto state = weak.lock();
      if (!state) continue;
      {
        std::lock_guard lock(state->tracked_mutex);
        if (state->tracked_by != &context()) continue;
        state->tracked_by = nullptr;
      }
      state->cancel_waits();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CallerWaits>> states_;
  std::size_t prune_at_ = kFirstPrune;
};

// Caller's side, before it waits on `state` on a runtime of `context`: the runtime ends that wait
// when it goes.
void track_waits(asio::execution_context& context, const std::shared_ptr<CallerWaits>& state) {
  {
    std::lock_guard lock(state->tracked_mutex);
    if (state->tracked_by == &context) return;
    state->tracked_by = &context;
  }
  asio::use_service<CallerWaitsService>(context).track(state);
}

}  // namespace

// Sealed frames queued for the writer thread, at most kQueuedFrames or kQueuedBytes of them, so
// that a sender goes on sealing while the frames before are written, and a late wake-up of the
// writer does not stall it. The queue, its flags and `error` are shared under `mutex`; the writer
// thread owns `socket`, `timer` and the bookkeeping of the write under way, which is always the
// front of the queue; the caller owns `spare`, the buffer it seals the next frame into. Written
// buffers come back through `free` for the next frames: no storage per frame. `done` wakes a
// caller that waits for room or for the queue to drain.
//
// Waking a sleeping thread from another core costs the waker several microseconds on a virtual
// machine, a tenth of sealing a 64 KiB frame, and the writer is idle again long before the next
// frame is sealed. So while frames keep coming the writer looks at the queue on a short timer of
// its own (`polling`), and a sender that finds it polling only queues its frame; after
// kIdlePolls empty looks the writer sleeps until a sender wakes it.
struct WriteBehind : CallerWaits, std::enable_shared_from_this<WriteBehind> {
  static constexpr std::size_t kQueuedFrames = 4;
  static constexpr std::size_t kQueuedBytes = 512 * 1024;
  // What a buffer keeps for reuse once a larger frame has gone out of it.
  static constexpr std::size_t kKeptCapacity = 256 * 1024;
  static constexpr auto kPollPeriod = std::chrono::microseconds(40);
  static constexpr int kIdlePolls = 5;

  struct Job {
    FrameBuffer buffer;
    std::uint64_t timeout_ms;
  };

  explicit WriteBehind(asio::ip::tcp::socket writer_socket)
      : socket(std::move(writer_socket)),
        timer(writer_context()),
        poll_timer(writer_context()),
        done(writer_context().get_executor()) {}

  // Caller's side: the filled spare buffer joins the queue; the writer starts on it unless it is
  // busy. Never while an error is pending (the caller reclaims the queue first).
  void enqueue(std::uint64_t timeout_ms) {
    FrameBuffer next{0};
    bool start = false;
    {
      std::lock_guard lock(mutex);
      queued_bytes += spare.size();
      queue.push_back(Job{std::move(spare), timeout_ms});
      if (!free.empty()) {
        next = std::move(free.back());
        free.pop_back();
      }
      // After a failed write the queue waits for the caller to reclaim it with the error; a
      // polling writer finds the frame by itself.
      start = !writing && !error && !polling;
      if (start) writing = true;
    }
    spare = std::move(next);
    if (start) asio::post(writer_context(), [self = shared_from_this()] { self->begin(); });
  }

  bool full_locked() const { return queue.size() >= kQueuedFrames || queued_bytes >= kQueuedBytes; }

  // Caller's side: whether frames are still to be written (not held back by a failed write).
  bool writes_pending() {
    std::lock_guard lock(mutex);
    return !queue.empty() && !error;
  }

  // Caller's side: the connection is closed or dropped. A send waiting for room or a flush
  // waiting for the queue ends now (the queued frames are still written, by release()).
  void close_from_caller() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    done.ring();
  }

  void cancel_waits() override { done.cancel(); }

  // Writer thread from here on: starts the write of the front of the queue.
  void begin() {
    std::uint64_t timeout_ms = 0;
    {
      std::lock_guard lock(mutex);
      current = &queue.front().buffer;  // stays put while the caller adds behind it
      timeout_ms = queue.front().timeout_ms;
    }
    ++generation;
    timed_out = false;
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (timeout_ms > 0) deadline = runtime::deadline_after(timeout_ms);
    if (released) deadline = std::min(deadline, linger_deadline);
    if (deadline != std::chrono::steady_clock::time_point::max()) arm(deadline);
    write_some();
  }

  void arm(std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), g = generation](boost::system::error_code ec) {
      if (ec || g != self->generation) return;
      self->timed_out = true;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void write_some() {
    socket.async_write_some(asio::buffer(current->data(), current->size()),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->written(ec, n); });
  }

  void written(boost::system::error_code ec, std::size_t n) {
    current->consume(n);
    {
      std::lock_guard lock(mutex);
      queued_bytes -= std::min(queued_bytes, n);
    }
    // A write that got through stands, whatever the deadline did meanwhile.
    if (!ec && current->empty()) return frame_written();
    if (timed_out) return fail(runtime::timeout_error());
    if (ec) return fail(io_error(ec));
    if (n == 0) return fail(base::Error(kWriteZero, base::ErrorKind::kIo));
    write_some();
  }

  void frame_written() {
    ++generation;  // the timer of this write no longer counts
    timer.cancel();
    bool more = false;
    {
      std::lock_guard lock(mutex);
      FrameBuffer written = std::move(queue.front().buffer);
      queue.pop_front();
      current = nullptr;
      written.clear();
      written.release_if_larger(kKeptCapacity);
      if (free.size() < kQueuedFrames) free.push_back(std::move(written));
      more = !queue.empty();
      writing = more;
      polling = !more && !released;
    }
    done.ring();
    if (more) return begin();
    if (released) return close_socket();
    idle_polls = 0;
    arm_poll();
  }

  void arm_poll() {
    poll_timer.expires_after(kPollPeriod);
    poll_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->poll();
    });
  }

  void poll() {
    bool start = false;
    bool again = false;
    {
      std::lock_guard lock(mutex);
      if (!polling) return;
      if (!queue.empty() && !error) {
        polling = false;
        writing = start = true;
      } else if (++idle_polls >= kIdlePolls || error) {
        polling = false;
      } else {
        again = true;
      }
    }
    if (start) return begin();
    if (again) arm_poll();
  }

  // Writing stops; the unwritten rest of the front and the frames behind it stay queued for the
  // caller, who reclaims them with the error.
  void fail(base::Error outcome) {
    ++generation;
    timer.cancel();
    {
      std::lock_guard lock(mutex);
      error = std::move(outcome);
      current = nullptr;
      writing = false;
    }
    done.ring();
    if (released) close_socket();
  }

  // Only once the connection was closed or dropped: the peer sees the end as soon as the last
  // frame is out, whatever other descriptors of the connection are still open.
  void close_socket() {
    shut_down(socket.native_handle(), false);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // The connection was closed or dropped: the queued frames are written to their end (each
  // within its deadline, all within kLingerMs), then the writer's descriptor goes too.
  void release() {
    released = true;
    linger_deadline = runtime::deadline_after(FrameConnection::kLingerMs);
    poll_timer.cancel();
    bool busy = false;
    {
      std::lock_guard lock(mutex);
      // A frame queued for the polling writer is still to be written.
      if (polling && !queue.empty() && !error) writing = true;
      polling = false;
      busy = writing;
    }
    if (busy && !current) return begin();
    if (!busy) return close_socket();
    if (timer.expiry() > linger_deadline || timer.expiry() <= std::chrono::steady_clock::now()) {
      arm(linger_deadline);
    }
  }

  // Writer thread.
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  asio::steady_timer poll_timer;
  int idle_polls = 0;
  FrameBuffer* current = nullptr;
  std::uint64_t generation = 0;
  bool timed_out = false;
  bool released = false;
  std::chrono::steady_clock::time_point linger_deadline;

  // Shared.
  std::mutex mutex;
  std::deque<Job> queue;
  std::vector<FrameBuffer> free;
  std::size_t queued_bytes = 0;
  bool writing = false;  // the writer thread works on the front of the queue
  bool polling = false;  // the writer looks at the queue on its timer
  std::optional<base::Error> error;
  bool closed = false;  // the connection was closed or dropped: a caller's wait ends
  // Asio's buffered channel served here first: a wait cut by a deadline left it refusing the next
  // wake-up while nobody waited, and the last frame written just as the next flush began to wait
  // left that flush waiting for good.
  runtime::Doorbell done;

  // Caller's side.
  FrameBuffer spare{0};
};

// Frames read and decoded ahead of the caller on the reader thread, at most kAheadFrames or
// kAheadBytes of them, so that reading the next frame overlaps opening the last. The reader
// thread owns `socket`, `codec`, `input` and `eof`; the queue and its flags are shared under
// `mutex`; `ready` wakes a caller waiting for the queue.
struct ReadAhead : CallerWaits, std::enable_shared_from_this<ReadAhead> {
  using Item = base::Result<std::optional<Payload>>;
  static constexpr std::size_t kAheadFrames = 16;
  static constexpr std::size_t kAheadBytes = 2 * 1024 * 1024;

  ReadAhead(asio::ip::tcp::socket reader_socket, BytesCodec reader_codec, FrameBuffer buffered)
      : socket(std::move(reader_socket)),
        codec(reader_codec),
        input(std::move(buffered)),
        ready(reader_context().get_executor()) {
    if (input.capacity() < kInitialBufferCapacity) input.reserve(kInitialBufferCapacity);
  }

  // Reader thread: decodes what is buffered and reads on until the queue is full, the stream
  // ended or failed, or the reader was released.
  void pump() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopped) return;
        if (frames.size() >= kAheadFrames || queued_bytes >= kAheadBytes) {
          paused = true;
          return;
        }
      }
      const std::size_t limit = max_payload.load(std::memory_order_relaxed);
      codec.set_max_payload_length(limit);
      auto decoded = codec.decode_frame(input);
      if (!decoded) {
        switch (hold_over_limit(decoded.error(), limit)) {
          case OverLimit::kHold:
            return;
          case OverLimit::kDecodeAgain:
            continue;
          case OverLimit::kDeliver:
            return deliver(std::move(decoded), true);
        }
      }
      if (*decoded) {
        deliver(std::move(decoded), false);
        continue;
      }
      if (eof) {
        if (!input.empty() || codec.awaiting_payload()) {
          return deliver(base::make_error(kBytesRemaining, base::ErrorKind::kIo), true);
        }
        return deliver(std::optional<Payload>(), true);
      }
      return read_some();
    }
  }

  // A frame over the limit before the caller has come for it: the caller may still raise the
  // limit while it works on the frames before (a peer whose login was accepted sends larger
  // frames right after the answer), so the frame is judged once the caller asks for more with
  // nothing queued before it (take()).
  // A caller that asked just after raising the limit, while this frame was being judged under the
  // old one, gets it decoded again under the new one.
  enum class OverLimit { kHold, kDecodeAgain, kDeliver };
  OverLimit hold_over_limit(const base::Error& error, std::size_t decoded_with) {
    if (error.message() != kTooBigPacket) return OverLimit::kDeliver;
    std::lock_guard lock(mutex);
    if (judge || (frames.empty() && asked)) {
      judge = false;
      // The caller stores a new limit before it takes the lock to ask, so it is seen here.
      if (max_payload.load(std::memory_order_relaxed) > decoded_with)
        return OverLimit::kDecodeAgain;
      return OverLimit::kDeliver;
    }
    held = true;
    return OverLimit::kHold;
  }

  void read_some() {
    // As the caller's own reads: no further than the end of a payload that is arriving.
    std::size_t limit = static_cast<std::size_t>(-1);
    if (auto awaited = codec.awaited_length(); awaited && *awaited > input.size()) {
      limit = *awaited - input.size();
    }
    auto room = input.prepare(1, limit);
    socket.async_read_some(asio::buffer(room.data(), room.size()),
                           [self = shared_from_this()](boost::system::error_code ec,
                                                       std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    input.commit(n);
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      eof = true;
    } else if (ec) {
      return deliver(std::unexpected(io_error(ec)), true);
    }
    pump();
  }

  void deliver(Item item, bool last) {
    {
      std::lock_guard lock(mutex);
      if (item && *item) queued_bytes += (*item)->size();
      frames.push_back(std::move(item));
      judge = false;
      if (last) stopped = true;
    }
    ready.ring();
  }

  // Caller's side: the connection is closed or dropped. A receive waiting for a frame ends now,
  // and the reader queues nothing more.
  void close_from_caller() {
    {
      std::lock_guard lock(mutex);
      closed = stopped = true;
    }
    ready.ring();
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  void cancel_waits() override { ready.cancel(); }

  // Reader thread: the connection was closed or dropped.
  void release() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Caller's side: the next queued item, if any. Taking from a full queue lets the reader go on
  // once half of it is gone (one wake-up of the reader for several frames).
  // The front item; with `min_size`, only a payload of that many bytes or more while at least
  // `min_queued` items are queued.
  std::optional<Item> take(std::size_t min_size = 0, std::size_t min_queued = 0) {
    std::unique_lock lock(mutex);
    if (frames.empty() && min_size == 0) {
      asked = true;
      if (held && !stopped) {
        held = false;
        judge = true;
        lock.unlock();
        asio::post(reader_context(), [self = shared_from_this()] { self->pump(); });
      }
      return std::nullopt;
    }
    if (frames.empty() || frames.size() < min_queued) return std::nullopt;
    if (min_size > 0 &&
        (!frames.front() || !*frames.front() || (*frames.front())->size() < min_size)) {
      return std::nullopt;
    }
    Item item = std::move(frames.front());
    frames.pop_front();
    asked = false;
    if (item && *item) queued_bytes -= (*item)->size();
    const bool resume =
        paused && !stopped && frames.size() <= kAheadFrames / 2 && queued_bytes <= kAheadBytes / 2;
    if (resume) paused = false;
    lock.unlock();
    if (resume) asio::post(reader_context(), [self = shared_from_this()] { self->pump(); });
    return item;
  }

  asio::ip::tcp::socket socket;
  BytesCodec codec;
  // The caller may change the largest accepted frame while the reader runs.
  std::atomic<std::size_t> max_payload{codec.max_payload_length()};
  FrameBuffer input;
  bool eof = false;

  std::mutex mutex;
  std::deque<Item> frames;
  std::size_t queued_bytes = 0;
  bool paused = false;   // the reader waits for the caller to take frames
  bool held = false;     // the reader waits at a frame over the limit (hold_over_limit)
  bool judge = false;    // the caller came for the held frame: the limit now in force decides
  bool asked = false;    // the caller found the queue empty and waits for the next frame
  bool stopped = false;  // the last item is queued, or the reader was released
  bool closed = false;   // the connection was closed or dropped: a caller's wait ends
  // Asio's buffered channel served here first: a receive cancelled by a deadline left it refusing
  // the next wake-up while nobody waited, and a frame queued just then was handed out only with
  // the one after it.
  runtime::Doorbell ready;
};

FrameConnection::FrameConnection(AnyStream stream, BytesCodec codec)
    : stream_(std::move(stream)), codec_(codec) {}

FrameConnection& FrameConnection::operator=(FrameConnection&& other) noexcept {
  if (this != &other) {
    end_background();
    stream_ = std::move(other.stream_);
    codec_ = other.codec_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    behind_ = std::move(other.behind_);
    ahead_ = std::move(other.ahead_);
    write_error_ = std::move(other.write_error_);
    broken_ = std::move(other.broken_);
    eof_ = other.eof_;
    finished_ = other.finished_;
  }
  return *this;
}

FrameConnection::~FrameConnection() { end_background(); }

void FrameConnection::end_background() {
  if (!behind_ && !ahead_) return;
  // The duplicates of the descriptor would keep the connection open after the caller's own is
  // closed, and a read on them would wait on.
  if (auto* socket = stream_.get_if<asio::ip::tcp::socket>(); socket && socket->is_open()) {
    shut_down(socket->native_handle(), behind_ && behind_->writes_pending());
  }
  release_behind();
  release_ahead();
}

void FrameConnection::release_behind() {
  if (!behind_) return;
  behind_->close_from_caller();
  asio::post(writer_context(), [state = std::move(behind_)] { state->release(); });
}

void FrameConnection::close() {
  end_background();
  stream_.close();
}

bool FrameConnection::write_behind_ready() {
  if (behind_) return true;
  // Without a descriptor of its own (no descriptor left) frames are written by the caller, as on
  // any other stream.
  auto writer_socket = duplicate_socket(stream_, writer_context());
  if (!writer_socket) return false;
  behind_ = std::make_shared<WriteBehind>(std::move(*writer_socket));
  return true;
}

void FrameConnection::set_max_payload_length(std::size_t max) {
  codec_.set_max_payload_length(max);
  if (ahead_) ahead_->max_payload.store(max, std::memory_order_relaxed);
}

bool FrameConnection::start_read_ahead() {
  if (ahead_) return true;
  if (finished_ || eof_) return false;
  auto reader_socket = duplicate_socket(stream_, reader_context());
  if (!reader_socket) return false;
  // The reader goes on from where the caller's reads stopped: the bytes buffered so far and the
  // codec half-way through a frame.
  ahead_ = std::make_shared<ReadAhead>(std::move(*reader_socket), codec_, std::move(input_));
  input_ = FrameBuffer(0);
  asio::post(reader_context(), [state = ahead_] { state->pump(); });
  return true;
}

void FrameConnection::release_ahead() {
  if (!ahead_) return;
  ahead_->close_from_caller();
  asio::post(reader_context(), [state = std::move(ahead_)] { state->release(); });
}

asio::awaitable<base::Result<std::optional<Payload>>> FrameConnection::next_ahead() {
  // Held across the wait, which a close or drop meanwhile ends; the connection is not touched
  // after that.
  auto state = ahead_;
  bool tracked = false;
  for (;;) {
    if (state->is_closed()) co_return std::unexpected(io_error(asio::error::operation_aborted));
    if (auto item = state->take()) {
      if (!*item || !**item) finished_ = true;
      co_return std::move(*item);
    }
    if (!tracked) {
      track_waits(asio::query(co_await asio::this_coro::executor, asio::execution::context), state);
      tracked = true;
    }
    // A wake-up only: the frames stay queued, so a wait cut by a deadline loses none.
    boost::system::error_code ec;
    try {
      co_await state->ready.wait();
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kCancelled);
  }
}

base::Result<std::span<std::uint8_t>> FrameConnection::prepare_behind(std::size_t size) {
  FrameBuffer& spare = behind_->spare;
  spare.clear();
  std::uint8_t header[4];
  std::size_t header_size = 0;
  if (!codec_.raw()) {
    header_size = BytesCodec::write_header(size, header);
    if (header_size == 0) return base::make_error(transport::kOverflow);
  }
  auto room = spare.extend(header_size + size);
  std::copy_n(header, header_size, room.data());
  return room.subspan(header_size);
}

void FrameConnection::queue_behind() {
  output_.append(behind_->spare.bytes());
  behind_->spare.clear();
}

void FrameConnection::start_behind(std::uint64_t timeout_ms) { behind_->enqueue(timeout_ms); }

asio::awaitable<base::Result<void>> FrameConnection::wait_behind(bool drain) {
  if (!behind_) co_return base::Result<void>();
  // Held across the wait, which a close or drop meanwhile ends (the queue goes on to the writer);
  // the connection is not touched after that.
  auto state = behind_;
  bool tracked = false;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return std::unexpected(io_error(asio::error::operation_aborted));
      if (state->error) {
        write_error_ = std::move(state->error);
        state->error.reset();
        // The unwritten frames go out before anything the caller queued since, the rest of the
        // one that failed first.
        FrameBuffer rest(0);
        for (auto& job : state->queue) rest.append(job.buffer.bytes());
        state->queue.clear();
        state->queued_bytes = 0;
        rest.append(output_.bytes());
        output_ = std::move(rest);
        co_return base::Result<void>();
      }
      if (state->queue.empty() || (!drain && !state->full_locked())) {
        co_return base::Result<void>();
      }
    }
    if (!tracked) {
      track_waits(asio::query(co_await asio::this_coro::executor, asio::execution::context), state);
      tracked = true;
    }
    boost::system::error_code ec;
    try {
      co_await state->done.wait();
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    }
    if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kCancelled);
  }
}

asio::awaitable<base::Result<void>> FrameConnection::settle_write() {
  co_return co_await wait_behind(true);
}

base::Error FrameConnection::write_failed(const boost::system::error_code& ec) {
  base::Error error = io_error(ec);
  if (ec != asio::error::operation_aborted) broken_ = error;
  return error;
}

base::Result<void> FrameConnection::take_write_error() {
  base::Error error = std::move(*write_error_);
  write_error_.reset();
  return std::unexpected(std::move(error));
}

asio::awaitable<base::Result<void>> FrameConnection::bounded_flush(std::uint64_t timeout_ms) {
  if (timeout_ms == 0) co_return co_await flush();
  co_return co_await runtime::timeout_future(timeout_ms, flush());
}

base::Result<std::optional<Payload>> FrameConnection::decode_buffered() {
  auto decoded = codec_.decode_frame(input_);
  if (!decoded) finished_ = true;
  return decoded;
}

base::Result<std::optional<Payload>> FrameConnection::try_next_buffered() {
  if (finished_) return std::optional<Payload>();
  if (ahead_) {
    auto item = ahead_->take();
    if (!item) return std::optional<Payload>();
    if (!*item || !**item) finished_ = true;
    return std::move(*item);
  }
  return decode_buffered();
}

std::optional<Payload> FrameConnection::take_buffered_payload(std::size_t min_size,
                                                              std::size_t min_backlog) {
  if (finished_ || !ahead_ || min_size == 0) return std::nullopt;
  auto item = ahead_->take(min_size, min_backlog);
  if (!item) return std::nullopt;
  return std::move(**item);
}

asio::awaitable<base::Result<std::optional<Payload>>> FrameConnection::next() {
  if (finished_) co_return std::optional<Payload>();
  if (ahead_) co_return co_await next_ahead();
  for (;;) {
    auto decoded = decode_buffered();
    if (!decoded || *decoded) co_return decoded;
    if (eof_) {
      finished_ = true;
      if (!input_.empty() || codec_.awaiting_payload()) {
        co_return base::make_error(kBytesRemaining, base::ErrorKind::kIo);
      }
      co_return std::optional<Payload>();
    }
    // While a payload is arriving, read no further than its end: the payload then leaves with the
    // storage it was read into, and nothing of the next frame has to be copied out of it.
    std::size_t limit = static_cast<std::size_t>(-1);
    if (auto awaited = codec_.awaited_length(); awaited && *awaited > input_.size()) {
      limit = *awaited - input_.size();
    }
    auto room = input_.prepare(1, limit);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    input_.commit(n);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      eof_ = true;
      continue;
    }
    if (ec) {
      // A cancelled read (a receive time-out) leaves the connection as it was.
      if (ec == asio::error::operation_aborted) co_return std::unexpected(io_error(ec));
      finished_ = true;
      co_return std::unexpected(io_error(ec));
    }
  }
}

asio::awaitable<base::Result<void>> FrameConnection::flush() {
  if (broken_) co_return std::unexpected(*broken_);
  auto settled = co_await settle_write();
  if (!settled) co_return settled;
  if (write_error_) co_return take_write_error();
  while (!output_.empty()) {
    auto [ec, n] = co_await stream_.async_write_some(asio::buffer(output_.data(), output_.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    output_.consume(n);
    if (ec) co_return std::unexpected(write_failed(ec));
    if (n == 0) co_return base::make_error(kWriteZero, base::ErrorKind::kIo);
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> FrameConnection::send(std::span<const std::uint8_t> payload) {
  if (broken_) co_return std::unexpected(*broken_);
  auto settled = co_await settle_write();
  if (!settled) co_return settled;
  if (write_error_) {
    auto encoded = codec_.encode_frame(payload, output_);
    if (!encoded) co_return encoded;
    co_return take_write_error();
  }
  if (output_.size() >= kInitialBufferCapacity) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  if (output_.empty() && !codec_.raw() && payload.size() >= kDirectWriteThreshold) {
    co_return co_await send_direct(payload);
  }
  auto encoded = codec_.encode_frame(payload, output_);
  if (!encoded) co_return encoded;
  co_return co_await flush();
}

base::Result<std::span<std::uint8_t>> FrameConnection::append_frame(std::size_t size) {
  std::uint8_t header[4];
  std::size_t header_size = 0;
  if (!codec_.raw()) {
    header_size = BytesCodec::write_header(size, header);
    if (header_size == 0) return base::make_error(transport::kOverflow);
  }
  auto room = output_.extend(header_size + size);
  std::copy_n(header, header_size, room.data());
  return room.subspan(header_size);
}

asio::awaitable<base::Result<void>> FrameConnection::send_direct(
    std::span<const std::uint8_t> payload) {
  std::uint8_t header[4];
  const std::size_t header_size = BytesCodec::write_header(payload.size(), header);
  if (header_size == 0) co_return base::make_error(transport::kOverflow);
  // Header and payload go out as they are, without a copy into the output buffer; whatever a
  // failed or cancelled write leaves unwritten is kept there for the next send.
  std::size_t written = 0;
  const std::size_t total = header_size + payload.size();
  while (written < total) {
    std::array<asio::const_buffer, 2> buffers;
    if (written < header_size) {
      buffers[0] = asio::buffer(header + written, header_size - written);
      buffers[1] = asio::buffer(payload.data(), payload.size());
    } else {
      buffers[0] = asio::buffer(payload.data() + (written - header_size), total - written);
      buffers[1] = asio::const_buffer();
    }
    auto [ec, n] = co_await stream_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    written += n;
    if (ec || n == 0) {
      if (written < header_size) output_.append({header + written, header_size - written});
      const std::size_t from = written > header_size ? written - header_size : 0;
      output_.append(payload.subspan(from));
      if (ec) co_return std::unexpected(write_failed(ec));
      co_return base::make_error(kWriteZero, base::ErrorKind::kIo);
    }
  }
  co_return base::Result<void>();
}

}  // namespace vqz_common::transport
