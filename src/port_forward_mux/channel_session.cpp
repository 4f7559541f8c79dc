#include "src/port_forward_mux/channel_session.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/port_forward_mux/frames.h"

namespace libquorvane::port_forward_mux {
namespace {

constexpr const char* kTarget = "libquorvane::port_forward_mux";

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

boost::asio::awaitable<void> emit_on_change(
    WatchReceiver stop, std::shared_ptr<boost::asio::cancellation_signal> signal) {
  co_await stop.wait_changed();
  signal->emit(boost::asio::cancellation_type::terminal);
}

// Ends a task's pending socket operation once its stop signal changes. Every read or write is
// bound to one cancellation slot, which a small task of the same strand emits on the change: racing
// each chunk's operation against the signal instead cost two coroutines, their cancellation and a
// post per chunk, on the path every byte of the channel takes. The caller checks `changed()` right
// before each operation (on the strand, so the change is seen either there or by the emit).
class StopCancellation {
 public:
  StopCancellation(const WatchReceiver& stop, const boost::asio::any_io_executor& strand)
      : signal_(std::make_shared<boost::asio::cancellation_signal>()) {
    boost::asio::co_spawn(strand, emit_on_change(stop.clone(strand), signal_),
                          boost::asio::detached);
  }
  StopCancellation(const StopCancellation&) = delete;
  StopCancellation& operator=(const StopCancellation&) = delete;
  // Once the operation has ended: nothing is left in the slot for a later emit to reach.
  ~StopCancellation() { signal_->slot().clear(); }

  auto token() {
    return boost::asio::bind_cancellation_slot(signal_->slot(), as_tuple(use_awaitable));
  }
  void finished() { signal_->slot().clear(); }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// The channel's tasks read and write the local socket directly while it has data or room, and
// wait for it through the runtime only when it has none: a chunk then costs no trip through the
// runtime and the strand, the largest share of a round trip of credit after the crypto. False
// when the socket cannot be put in that mode.
bool direct_io(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  return !ec;
}

// Chunks written to the local socket with one gathering write.
constexpr std::size_t kWriteBatch = 16;

// Credit for one chunk written whole; the `window_update` once a batch is due. False: the
// tunnel is gone.
bool credit_written(std::size_t length, ReceiveWindow& window, ChannelSink& sink,
                    std::int32_t channel_id) {
  if (auto add = window.consume(length)) {
    if (!sink.send_control(build_channel_window_update(channel_id, *add))) return false;
  }
  return true;
}

// Writes the chunks in order, several per system call, unless stopped first; returns the credit
// of each chunk once it is written whole. None: all written, go on.
boost::asio::awaitable<std::optional<ChannelEnd>> write_chunks(
    std::deque<ChannelData>& chunks, boost::asio::ip::tcp::socket& socket, ReceiveWindow& window,
    ChannelSink& sink, const WatchReceiver& stop, StopCancellation& cancellation,
    std::int32_t channel_id) {
  std::array<boost::asio::const_buffer, kWriteBatch> buffers;
  while (!chunks.empty()) {
    if (stop.changed()) co_return ChannelEnd::Cancelled;
    std::size_t count = 0;
    for (const auto& chunk : chunks) {
      if (count == kWriteBatch) break;
      buffers[count++] = boost::asio::buffer(chunk.bytes.data() + chunk.written,
                                             chunk.bytes.size() - chunk.written);
    }
    boost::system::error_code ec;
    std::size_t done =
        socket.write_some(std::span<const boost::asio::const_buffer>(buffers.data(), count), ec);
    if (would_block(ec)) {
      auto [waited] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                                 cancellation.token());
      cancellation.finished();
      if (waited && stop.changed()) co_return ChannelEnd::Cancelled;
      if (waited) co_return ChannelEnd::LocalEof;
      continue;
    }
    if (ec) co_return ChannelEnd::LocalEof;
    while (done > 0) {
      ChannelData& front = chunks.front();
      const std::size_t rest = front.bytes.size() - front.written;
      if (done < rest) {
        front.written += done;
        break;
      }
      done -= rest;
      const std::size_t length = front.bytes.size();
      chunks.pop_front();
      if (!credit_written(length, window, sink, channel_id)) co_return ChannelEnd::TunnelGone;
    }
  }
  co_return std::nullopt;
}

// What the writer shares with the frame handler that writes for it while it is idle.
struct DirectWrites {
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  std::shared_ptr<ReceiveWindow> window;
  std::shared_ptr<ChannelSink> sink;
  std::shared_ptr<Doorbell> wakeup;
  // The writer's stop: once it changed, chunks are dropped here as the writer drops its queue.
  std::optional<WatchReceiver> stop;
  std::int32_t channel_id = 0;
  // How a write done here ended the writer; set once, then every later chunk is dropped.
  std::atomic<int> ended{-1};

  void end(ChannelEnd how) {
    ended.store(static_cast<int>(how));
    wakeup->ring();
  }
};

// A chunk the frame handler hands over while the writer waits on an empty queue: written here,
// on the handler's thread, while the socket takes it, and its credit returned from here too, so
// that a chunk costs no wake-up of the writer's thread. What the socket does not take goes back
// to the writer's queue (false). Only `Data` is taken.
bool write_directly(DirectWrites& direct, ChannelCommand& command) {
  if (direct.ended.load() >= 0) return true;  // the writer is ending: dropped, as its queue is
  auto* data = std::get_if<ChannelData>(&command);
  if (!data) return false;
  // Stopped before its wake-up reached the writer: nothing more goes to the local socket.
  if (direct.stop->changed()) return true;
  const int fd = direct.socket->native_handle();
  while (data->written < data->bytes.size()) {
    // The socket's own descriptor, not the socket object: the reader uses that at the same time.
    const ssize_t n = ::send(fd, data->bytes.data() + data->written,
                             data->bytes.size() - data->written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data->written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    direct.end(ChannelEnd::LocalEof);
    return true;
  }
  if (!credit_written(data->bytes.size(), *direct.window, *direct.sink, direct.channel_id))
    direct.end(ChannelEnd::TunnelGone);
  return true;
}

boost::asio::awaitable<ChannelEnd> writer_body(std::vector<base::proto::Bytes>& pending,
                                               std::shared_ptr<boost::asio::ip::tcp::socket> local,
                                               CommandReceiver& commands,
                                               std::shared_ptr<ReceiveWindow> receive_window,
                                               std::shared_ptr<ChannelSink> channel_sink,
                                               const WatchReceiver& stop, std::int32_t channel_id) {
  auto& socket = *local;
  auto& window = *receive_window;
  auto& sink = *channel_sink;
  const boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
  StopCancellation cancellation(stop, strand);
  if (!direct_io(socket)) co_return ChannelEnd::LocalEof;
  std::deque<ChannelData> chunks;
  for (auto& chunk : pending) chunks.emplace_back(std::move(chunk));
  pending.clear();
  if (auto end =
          co_await write_chunks(chunks, socket, window, sink, stop, cancellation, channel_id))
    co_return *end;
  stop.listen(commands.wakeup());
  auto direct = std::make_shared<DirectWrites>();
  direct->socket = local;
  direct->window = receive_window;
  direct->sink = channel_sink;
  direct->wakeup = commands.wakeup();
  direct->stop.emplace(stop.clone(strand));
  direct->channel_id = channel_id;
  const auto taker = std::make_shared<const std::function<bool(ChannelCommand&)>>(
      [direct](ChannelCommand& command) { return write_directly(*direct, command); });
  std::optional<ChannelCommand> held;
  for (;;) {
    if (const int ended = direct->ended.load(); ended >= 0)
      co_return static_cast<ChannelEnd>(ended);
    const bool stop_first = random_start(2) == 0;
    if (stop_first && stop.changed()) co_return ChannelEnd::Cancelled;
    // Every `Data` queued now goes out in one write; a `Close` or `Overrun` behind them waits
    // for them.
    bool closed = false;
    while (!held && chunks.size() < kWriteBatch) {
      std::optional<ChannelCommand> command;
      const auto poll = commands.try_pop(command);
      if (poll == CommandReceiver::Poll::kClosed) closed = true;
      if (poll != CommandReceiver::Poll::kItem) break;
      if (auto* data = std::get_if<ChannelData>(&*command)) {
        chunks.push_back(std::move(*data));
      } else {
        held = std::move(command);
      }
    }
    if (!chunks.empty()) {
      if (!stop_first && stop.changed()) co_return ChannelEnd::Cancelled;
      if (auto end =
              co_await write_chunks(chunks, socket, window, sink, stop, cancellation, channel_id))
        co_return *end;
      continue;
    }
    if (held) {
      co_return std::holds_alternative<ChannelClose>(*held) ? ChannelEnd::PeerClosed
                                                            : ChannelEnd::Violation;
    }
    if (closed) co_return ChannelEnd::TunnelGone;
    if (!stop_first && stop.changed()) co_return ChannelEnd::Cancelled;
    co_await commands.wait_taking_directly(taker);
  }
}

// How long bytes the program still sends after the channel's end are read and dropped before
// the local socket is closed.
constexpr std::chrono::milliseconds kDrainBeforeClose{1000};

// A socket closed while the program's bytes wait unread in it resets the connection, and the
// reset throws away what the program had not yet read of ours: after the peer's close, with all
// its data written, the program's bytes are read and dropped until it ends its side or the
// limit passes (on the socket's strand).
boost::asio::awaitable<void> drain_before_close(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  auto read_to_end =
      [](std::shared_ptr<boost::asio::ip::tcp::socket> s) -> boost::asio::awaitable<void> {
    std::array<char, 16384> dropped;
    for (;;) {
      auto [ec, n] =
          co_await s->async_read_some(boost::asio::buffer(dropped), as_tuple(use_awaitable));
      if (ec) co_return;
    }
  };
  (void)co_await vqz_common::runtime::timeout_future(kDrainBeforeClose.count(),
                                                     read_to_end(socket));
}

// The outcome of one task, filled by its completion on whatever thread it ends.
struct Outcome {
  std::mutex mutex;
  std::optional<ChannelEnd> end;
  void set(ChannelEnd value) {
    std::lock_guard lock(mutex);
    end = value;
  }
  std::optional<ChannelEnd> get() {
    std::lock_guard lock(mutex);
    return end;
  }
};

}  // namespace

bool accept_channel_data(const vqz::PortForwardData& data, ReceiveWindow& receive_window,
                         CommandSender& commands, std::string_view target) {
  // A data frame carries at least one byte. An empty one would cost no window yet take a place
  // in the writer's queue (or the pre-connect buffer), so a peer could pile them up without bound.
  if (data.data.empty()) {
    LOG_DEBUG(target, "dropping empty port forward data for channel {}", data.channel_id);
    return true;
  }
  if (!receive_window.charge_incoming(data.data.size())) {
    LOG_WARN(target, "port forward channel {} overran its window", data.channel_id);
    commands.send(ChannelOverrun{});
    return false;
  }
  return commands.send(ChannelData{data.data});
}

std::string_view channel_end_name(ChannelEnd end) {
  switch (end) {
    case ChannelEnd::LocalEof:
      return "LocalEof";
    case ChannelEnd::PeerClosed:
      return "PeerClosed";
    case ChannelEnd::Violation:
      return "Violation";
    case ChannelEnd::Cancelled:
      return "Cancelled";
    case ChannelEnd::TunnelGone:
      return "TunnelGone";
  }
  return "Cancelled";
}

bool close_due(ChannelEnd first, ChannelEnd second) {
  if (first == ChannelEnd::LocalEof || first == ChannelEnd::Violation)
    return second != ChannelEnd::PeerClosed && second != ChannelEnd::TunnelGone;
  if (first == ChannelEnd::Cancelled)
    return second == ChannelEnd::LocalEof || second == ChannelEnd::Violation;
  return false;
}

boost::asio::awaitable<ChannelEnd> mux_reader_task(
    std::vector<std::uint8_t> initial_bytes, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
    std::shared_ptr<SendWindow> window, std::shared_ptr<ChannelSink> sink, WatchReceiver stop,
    std::int32_t channel_id) {
  std::size_t initial_offset = 0;
  const boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
  StopCancellation cancellation(stop, strand);
  if (!direct_io(*socket)) co_return ChannelEnd::LocalEof;
  stop.listen(window->wakeup());
  for (;;) {
    // Credit first, so that nothing is read that may not be sent.
    std::optional<std::uint32_t> credit;
    for (;;) {
      const bool stop_first = random_start(2) == 0;
      if (stop_first && stop.changed()) co_return ChannelEnd::Cancelled;
      credit = window->try_acquire(static_cast<std::uint32_t>(READ_CHUNK_SIZE));
      if (credit) break;
      if (!stop_first && stop.changed()) co_return ChannelEnd::Cancelled;
      co_await window->wakeup()->wait();
    }
    const std::uint32_t t = *credit;
    // The bytes are read straight into the frame that carries them.
    DataFrameBuffer frame_buffer;
    std::uint8_t* const room = frame_buffer.room().data();
    std::size_t n = 0;
    if (initial_offset < initial_bytes.size()) {
      n = std::min<std::size_t>(t, initial_bytes.size() - initial_offset);
      std::memcpy(room, initial_bytes.data() + initial_offset, n);
      initial_offset += n;
    } else {
      if (stop.changed()) {
        window->add(t);
        co_return ChannelEnd::Cancelled;
      }
      boost::system::error_code ec;
      std::size_t read = 0;
      for (;;) {
        read = socket->read_some(boost::asio::buffer(room, t), ec);
        if (!would_block(ec)) break;
        auto [waited] = co_await socket->async_wait(boost::asio::ip::tcp::socket::wait_read,
                                                    cancellation.token());
        cancellation.finished();
        if (stop.changed()) {
          window->add(t);
          co_return ChannelEnd::Cancelled;
        }
        if (waited) {
          ec = waited;
          break;
        }
      }
      if (ec) read = 0;
      n = read;
    }
    if (n == 0) {
      window->add(t);
      co_return ChannelEnd::LocalEof;
    }
    const std::uint32_t cost = charge(n);
    if (t > cost) window->add(t - cost);
    auto frame = frame_buffer.finish(channel_id, n);
    OutgoingFrame outgoing{std::move(frame.message), std::move(frame.encoded)};
    auto sent = co_await sink->send_frame(std::move(outgoing));
    if (!sent) co_return ChannelEnd::TunnelGone;
  }
}

boost::asio::awaitable<ChannelEnd> mux_writer_task(
    std::vector<base::proto::Bytes> pending_chunks,
    std::shared_ptr<boost::asio::ip::tcp::socket> socket, CommandReceiver commands,
    std::shared_ptr<ReceiveWindow> window, std::shared_ptr<ChannelSink> sink, WatchReceiver stop,
    std::int32_t channel_id) {
  std::optional<ChannelEnd> end;
  try {
    end = co_await writer_body(pending_chunks, socket, commands, window, sink, stop, channel_id);
  } catch (...) {
  }
  // Releasing the write half: the peer of the local socket sees the end of our data.
  boost::system::error_code ignored;
  socket->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  if (!end) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return *end;
}

boost::asio::awaitable<void> mux_session_task(
    std::vector<std::uint8_t> initial_bytes, std::vector<base::proto::Bytes> pending_chunks,
    boost::asio::ip::tcp::socket socket, std::shared_ptr<SendWindow> send_window,
    std::shared_ptr<ReceiveWindow> receive_window, CommandReceiver commands,
    std::shared_ptr<ChannelSink> sink, WatchReceiver shutdown, std::int32_t channel_id,
    std::optional<boost::asio::any_io_executor> strand_of) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(strand_of ? *strand_of : socket.get_executor());
  auto local = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
  WatchSender stop;
  auto wakeup = std::make_shared<Doorbell>(executor);
  shutdown.listen(wakeup);
  auto reader_end = std::make_shared<Outcome>();
  auto writer_end = std::make_shared<Outcome>();
  auto completion = [wakeup](std::shared_ptr<Outcome> outcome) {
    return [wakeup, outcome](std::exception_ptr error, ChannelEnd end) {
      outcome->set(error ? ChannelEnd::Cancelled : end);
      wakeup->ring();
    };
  };
  boost::asio::co_spawn(strand,
                        mux_reader_task(std::move(initial_bytes), local, send_window, sink,
                                        stop.subscribe(strand), channel_id),
                        completion(reader_end));
  boost::asio::co_spawn(strand,
                        mux_writer_task(std::move(pending_chunks), local, std::move(commands),
                                        receive_window, sink, stop.subscribe(strand), channel_id),
                        completion(writer_end));

  enum class First { kReader, kWriter, kShutdown };
  std::optional<First> first;
  while (!first) {
    const std::size_t start = random_start(3);
    for (std::size_t i = 0; i < 3 && !first; ++i) {
      switch ((start + i) % 3) {
        case 0:
          if (reader_end->get()) first = First::kReader;
          break;
        case 1:
          if (writer_end->get()) first = First::kWriter;
          break;
        default:
          if (shutdown.changed()) first = First::kShutdown;
          break;
      }
    }
    if (!first) co_await wakeup->wait();
  }
  stop.change();
  while (!reader_end->get() || !writer_end->get()) co_await wakeup->wait();

  const ChannelEnd f = *(*first == First::kWriter ? writer_end : reader_end)->get();
  const ChannelEnd s = *(*first == First::kWriter ? reader_end : writer_end)->get();
  if (close_due(f, s)) {
    vqz::Message close = build_channel_close(channel_id);
    auto sent = co_await sink->send(std::move(close));
    if (!sent)
      LOG_DEBUG(kTarget, "port forward channel {} close not sent: {}", channel_id,
                sent.error().message());
  }
  LOG_DEBUG(kTarget, "port forward channel {} ended: {} / {}", channel_id, channel_end_name(f),
            channel_end_name(s));
  // Only a writer that delivered everything (the peer's close) has data of ours to protect;
  // a program that already ended its side has nothing left to send.
  const ChannelEnd writer = *writer_end->get();
  const ChannelEnd reader = *reader_end->get();
  if (writer == ChannelEnd::PeerClosed && reader != ChannelEnd::LocalEof) {
    co_await boost::asio::co_spawn(strand, drain_before_close(local), use_awaitable);
  }
  boost::system::error_code ignored;
  local->close(ignored);
}

}  // namespace libquorvane::port_forward_mux
