#pragma once

// The peer's session options applied to its connection: its choices recorded in the record,
// the services that depend on them subscribed or left, quality handed to the video quality
// controller, privacy mode for older peers, the local input blocked or freed, and the overlay
// that draws the peer's cursor here. A field left NotSet changes nothing.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "proto/message.pb.h"
#include "src/server/connection/connection.h"
#include "src/server/interfaces/video.h"

namespace libquorvane::server::connection {

inline constexpr const char* kShowMyCursorTitle = "Show my cursor";
inline constexpr const char* kShowMyCursorUnsupported =
    "This feature is not supported on native Wayland, please install XWayland or switch to X11.";
inline constexpr const char* kNoPermission = "No permission";

// The image-quality choice the options carry: Low, Balanced and Best as they are; with NotSet
// and a positive custom quality, bits 8 to 19 of it times 2 / 100 as a ratio held to 0.2-40.0.
// None when the options leave the quality alone.
std::optional<interfaces::ImageQualityChoice> image_quality_choice(
    const vqz::OptionMessage& options);

// Applies the options to the connection (on its task).
asio::awaitable<void> update_options(Connection& conn, const vqz::OptionMessage& options);

}  // namespace libquorvane::server::connection
