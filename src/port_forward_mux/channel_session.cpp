#include "src/port_forward_mux/channel_session.h"

#include <algorithm>
#include <array>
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
#include <exception>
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

// Writes one chunk unless stopped first; then returns its credit. None: go on.
boost::asio::awaitable<std::optional<ChannelEnd>> write_chunk(
    const base::proto::Bytes& chunk, boost::asio::ip::tcp::socket& socket, ReceiveWindow& window,
    ChannelSink& sink, const WatchReceiver& stop, StopCancellation& cancellation,
    std::int32_t channel_id) {
  for (std::size_t done = 0; done < chunk.size();) {
    if (stop.changed()) co_return ChannelEnd::Cancelled;
    boost::system::error_code ec;
    done += socket.write_some(boost::asio::buffer(chunk.data() + done, chunk.size() - done), ec);
    if (would_block(ec)) {
      auto [waited] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                                 cancellation.token());
      cancellation.finished();
      if (waited && stop.changed()) co_return ChannelEnd::Cancelled;
      if (waited) co_return ChannelEnd::LocalEof;
      continue;
    }
    if (ec) co_return ChannelEnd::LocalEof;
  }
  if (auto add = window.consume(chunk.size())) {
    if (!sink.send_control(build_channel_window_update(channel_id, *add)))
      co_return ChannelEnd::TunnelGone;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<ChannelEnd> writer_body(std::vector<base::proto::Bytes>& pending,
                                               boost::asio::ip::tcp::socket& socket,
                                               CommandReceiver& commands, ReceiveWindow& window,
                                               ChannelSink& sink, const WatchReceiver& stop,
                                               std::int32_t channel_id) {
  const boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
  StopCancellation cancellation(stop, strand);
  if (!direct_io(socket)) co_return ChannelEnd::LocalEof;
  for (const auto& chunk : pending) {
    if (auto end =
            co_await write_chunk(chunk, socket, window, sink, stop, cancellation, channel_id))
      co_return *end;
  }
  pending.clear();
  stop.listen(commands.wakeup());
  for (;;) {
    std::optional<ChannelCommand> command;
    bool closed = false;
    const bool stop_first = random_start(2) == 0;
    if (stop_first && stop.changed()) co_return ChannelEnd::Cancelled;
    switch (commands.try_pop(command)) {
      case CommandReceiver::Poll::kItem:
        break;
      case CommandReceiver::Poll::kClosed:
        closed = true;
        break;
      case CommandReceiver::Poll::kEmpty:
        if (!stop_first && stop.changed()) co_return ChannelEnd::Cancelled;
        co_await commands.wakeup()->wait();
        continue;
    }
    if (closed) co_return ChannelEnd::TunnelGone;
    if (auto* data = std::get_if<ChannelData>(&*command)) {
      if (auto end = co_await write_chunk(data->bytes, socket, window, sink, stop, cancellation,
                                          channel_id))
        co_return *end;
    } else if (std::holds_alternative<ChannelClose>(*command)) {
      co_return ChannelEnd::PeerClosed;
    } else {
      co_return ChannelEnd::Violation;
    }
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
  std::vector<std::uint8_t> buffer(READ_CHUNK_SIZE);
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
    std::size_t n = 0;
    if (initial_offset < initial_bytes.size()) {
      n = std::min<std::size_t>(t, initial_bytes.size() - initial_offset);
      std::memcpy(buffer.data(), initial_bytes.data() + initial_offset, n);
      initial_offset += n;
    } else {
      if (stop.changed()) {
        window->add(t);
        co_return ChannelEnd::Cancelled;
      }
      boost::system::error_code ec;
      std::size_t read = 0;
      for (;;) {
        read = socket->read_some(boost::asio::buffer(buffer.data(), t), ec);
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
    const std::span<const std::uint8_t> bytes(buffer.data(), n);
    vqz::Message frame = build_channel_data(channel_id, bytes);
    auto sent = co_await sink->send(std::move(frame));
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
    end = co_await writer_body(pending_chunks, *socket, commands, *window, *sink, stop, channel_id);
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
    std::shared_ptr<ChannelSink> sink, WatchReceiver shutdown, std::int32_t channel_id) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(socket.get_executor());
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
