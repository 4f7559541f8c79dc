#pragma once

// Small operations that several of a connection's handlers share, free of the connection
// record: the single-clipboard fallback for peers that take one clipboard at a time, switching
// one service subscription, the privacy-off notice, the display under the peer's cursor, the
// video refresh and the record of a file-transfer log notice.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/server/interfaces/displays.h"
#include "src/server/service/service.h"

namespace libquorvane::server::connection {

// The server's running services by name; callers hold the server's lock around each call.
using ServiceMap = std::unordered_map<std::string, std::shared_ptr<service::Service>>;

// Whether the peer takes several clipboard formats in one message: version 1.3.0 or later,
// never on iOS or an empty platform, and on Android from 1.3.3.
bool is_support_multi_clipboard(std::string_view peer_version, std::string_view peer_platform);

// For a peer that takes one clipboard at a time: a Message carrying a copy of the first text
// entry; none when the peer takes several or no entry is text.
std::optional<vqz::Message> single_clipboard_fallback(std::string_view peer_version,
                                                      std::string_view peer_platform,
                                                      const vqz::MultiClipboards& clipboards);

// Subscribes (`on`) or unsubscribes the subscriber's connection at the named service; an unknown
// name, or a subscription already as asked, changes nothing. Whether it changed anything.
bool server_subscribe_service(ServiceMap& services, std::string_view name,
                              const service::ServiceSubscriber& subscriber, bool on);

// The outcome of turning privacy mode off: none when it cannot be turned off here.
using PrivacyOffResult = std::optional<base::Result<void>>;

// A Misc back notification with `impl_key`: PrvOffSucceeded on success, PrvOffFailed with the
// error's text, or with "Not supported" when there was nothing to turn off. An error is logged.
vqz::Message privacy_off_notice(const PrivacyOffResult& result, std::string_view impl_key);

// The display the peer should follow for a cursor at (x, y): the first display, in list order,
// with x >= its x, y >= its y, (x - its x) * scale < width and (y - its y) * scale < height,
// when it is not `current_display`; none while the connection watches several displays.
std::optional<std::int32_t> follow_cursor_display_target(
    bool multi_display, const std::vector<interfaces::DisplayRect>& displays,
    std::int32_t current_display, std::int32_t x, std::int32_t y);

enum class ScreenKind { kDisplay, kCamera };

// Sets the option "refresh" to "1" on the video services: every "monitor…" and "camera…"
// service without a source, only "monitor<index>" or "camera<index>" with one. Other services
// are never touched.
void refresh_video_services(ServiceMap& services, std::optional<ScreenKind> source,
                            std::uint32_t index);

// The compact record {"id":…,"connId":…,"path":…,"dir":…} of a file-transfer log notice, keys in
// that order. Bytes of the path that are not UTF-8 become U+FFFD.
std::string transfer_log_json(std::int32_t id, std::int32_t conn_id, std::string_view path,
                              bool dir);

}  // namespace libquorvane::server::connection
