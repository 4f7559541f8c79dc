#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "proto/message.pb.h"

namespace libquorvane::port_forward_mux {

// Each channel frame is one `Message` holding `port_forward_channel`.
vqz::Message build_channel_open(std::int32_t channel_id, const std::string& host, std::int32_t port,
                                std::uint32_t window);
vqz::Message build_channel_opened(std::int32_t channel_id, bool success, const std::string& message,
                                  std::uint32_t window);
vqz::Message build_channel_data(std::int32_t channel_id, std::span<const std::uint8_t> data);
vqz::Message build_channel_close(std::int32_t channel_id);
vqz::Message build_channel_window_update(std::int32_t channel_id, std::uint32_t add);

// The refusal text of a target that could not be reached in time.
std::string target_unreachable_text(const std::string& target);

}  // namespace libquorvane::port_forward_mux
