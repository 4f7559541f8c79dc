#pragma once

// The input service as a connection reaches it: the per-connection input thread that injects
// the peer's input, the items queued for it, and the screen lock.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "libs/vqz_common/runtime/handoff_queue.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"
#include "src/server/service/service.h"

namespace libquorvane::server::interfaces {

// The peer's name as the mouse items carry it: one immutable string shared by every item of the
// connection (no copy per event); empty when none is set.
class PeerName {
 public:
  PeerName() = default;
  explicit PeerName(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  const std::string& str() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  operator const std::string&() const { return str(); }
  friend bool operator==(const PeerName& a, std::string_view b) { return a.str() == b; }

 private:
  std::shared_ptr<const std::string> text_;
};

// A mouse event with the context the injection needs.
struct MouseInput {
  vqz::MouseEvent event;
  std::int32_t conn_id = 0;
  PeerName peer_name;
  std::uint32_t conn_value = 0;
  bool input_allowed = false;
  bool show_pointer = false;
};
struct KeyInput {
  vqz::KeyEvent event;
  bool press = false;
};
struct PointerInput {
  vqz::PointerDeviceEvent event;
  std::int32_t conn_id = 0;
};
struct BlockInput {
  bool on = false;
};
using InputItem = std::variant<MouseInput, KeyInput, PointerInput, BlockInput>;

// The connection's input queue: its own handlers queue through the writer without a lock;
// every other source (helpers on threads of their own, the held-key registry) through a sender.
// One order for all of them. Nothing is refused: the connection holds the peer back instead
// while a backlog waits for the input thread.
using InputWriter = vqz_common::runtime::HandoffWriter<InputItem>;
using InputSender = vqz_common::runtime::HandoffSender<InputItem>;
using InputReceiver = vqz_common::runtime::HandoffReceiver<InputItem>;
using InputQueue = vqz_common::runtime::HandoffQueue<InputItem>;
// `room_bell` rings when the input thread takes an item after the connection found a backlog
// (`InputWriter::backlog_at`).
inline InputQueue make_input_queue(
    std::shared_ptr<vqz_common::runtime::Doorbell> room_bell = nullptr) {
  return vqz_common::runtime::make_handoff_queue<InputItem>(std::move(room_bell));
}
using OutboundSender = vqz_common::runtime::ChannelSender<service::QueuedMessage>;

class Input {
 public:
  virtual ~Input() = default;
  // Starts the connection's input thread (detached) with its input receiver and a sender of
  // the connection's outbound channel; the thread ends when every input sender is gone.
  virtual void start_input_thread(InputReceiver input, OutboundSender outbound) = 0;
  // Locks the desktop session; returns once that is done.
  virtual boost::asio::awaitable<void> lock_screen() = 0;
  // Sets the flag that keeps the process-wide cursor-position recorder running and starts the
  // recorder when the flag was clear (a remote-desktop session subscribed to its services).
  virtual void start_cursor_recorder() = 0;
  // Clears the flag that keeps the process-wide cursor-position recorder running (no
  // remote-desktop session is left).
  virtual void stop_cursor_recorder() = 0;
  // The number of the input layer's named key that a key event's code stands for, or -1 when
  // it stands for a key that carries a character or a raw code.
  virtual std::int32_t key_number(std::uint32_t code) = 0;
};

// Not built yet: the input thread takes the items and drops them; the lock does nothing; no
// code stands for a named key.
class ProgramInput final : public Input {
 public:
  void start_input_thread(InputReceiver input, OutboundSender outbound) override;
  boost::asio::awaitable<void> lock_screen() override;
  void start_cursor_recorder() override;
  void stop_cursor_recorder() override;
  std::int32_t key_number(std::uint32_t code) override;
};

}  // namespace libquorvane::server::interfaces
