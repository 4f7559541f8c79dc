#include "src/port_forward_mux/frames.h"

#include <fmt/format.h>

#include <utility>

namespace libquorvane::port_forward_mux {
namespace {

vqz::Message wrap(vqz::PortForwardChannel channel) {
  vqz::Message message;
  message.set_port_forward_channel(std::move(channel));
  return message;
}

}  // namespace

vqz::Message build_channel_open(std::int32_t channel_id, const std::string& host, std::int32_t port,
                                std::uint32_t window) {
  vqz::PortForwardOpen open;
  open.channel_id = channel_id;
  open.host = host;
  open.port = port;
  open.window = window;
  vqz::PortForwardChannel channel;
  channel.set_open(std::move(open));
  return wrap(std::move(channel));
}

vqz::Message build_channel_opened(std::int32_t channel_id, bool success, const std::string& message,
                                  std::uint32_t window) {
  vqz::PortForwardOpened opened;
  opened.channel_id = channel_id;
  opened.success = success;
  opened.message = message;
  opened.window = window;
  vqz::PortForwardChannel channel;
  channel.set_opened(std::move(opened));
  return wrap(std::move(channel));
}

vqz::Message build_channel_data(std::int32_t channel_id, std::span<const std::uint8_t> data) {
  vqz::PortForwardData frame;
  frame.channel_id = channel_id;
  frame.data = base::proto::Bytes(data);
  vqz::PortForwardChannel channel;
  channel.set_data(std::move(frame));
  return wrap(std::move(channel));
}

vqz::Message build_channel_close(std::int32_t channel_id) {
  vqz::PortForwardClose close;
  close.channel_id = channel_id;
  vqz::PortForwardChannel channel;
  channel.set_close(std::move(close));
  return wrap(std::move(channel));
}

vqz::Message build_channel_window_update(std::int32_t channel_id, std::uint32_t add) {
  vqz::PortForwardWindowUpdate update;
  update.channel_id = channel_id;
  update.add = add;
  vqz::PortForwardChannel channel;
  channel.set_window_update(std::move(update));
  return wrap(std::move(channel));
}

std::string target_unreachable_text(const std::string& target) {
  return fmt::format("Failed to access remote {}. Please make sure it is reachable/open.", target);
}

}  // namespace libquorvane::port_forward_mux
