#pragma once

// What a connection watches: another display or camera, several displays at once, the video
// service of a source that does not run yet, and the window-automation worker's capture
// requests for a display the connection watches. Video services are named by their source word
// and index ("monitor0", "camera1"); a service counts as a video service when its name begins
// with "monitor" or "camera".

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proto/message.pb.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/shared_ops.h"
#include "src/server/interfaces/server_port.h"
#include "src/server/interfaces/video.h"

namespace libquorvane::server::connection {

// The source word and the index: "monitor3", "camera0".
std::string video_service_name(ScreenKind kind, std::size_t index);

// Cameras for a camera view, displays otherwise; fixed for the connection's life.
ScreenKind video_source_of(const Connection& conn);

// The number of sources of that kind: the camera list, or the displays of the display service.
std::size_t source_count(Connection& conn, ScreenKind kind);

// Switches the connection's video to source `index` of its kind: an index beyond the sources is
// refused with a warning; otherwise, under the server's write lock, the source's video service
// is started when it is missing, a peer older than 1.2.4 leaves the current source, the
// connection subscribes to the new one and `current_display` becomes `index`. False when refused
// or when the server is gone.
bool switch_display_to(Connection& conn, std::int32_t index);

// For every video service of the table (callers hold the server's lock): subscribes the
// subscriber when the service is listed and `subscribe_listed`, unsubscribes it when it is not
// listed and `unsubscribe_unlisted`. Missing services are not created.
void update_video_subscriptions(interfaces::ServiceMap& services,
                                const service::ServiceSubscriber& subscriber, ScreenKind kind,
                                const std::vector<std::size_t>& indices, bool subscribe_listed,
                                bool unsubscribe_unlisted);

// The video services that have this connection as a subscriber (under the read lock); 0 when
// the server is gone.
std::size_t count_video_subscriptions(interfaces::ServerPort& server, service::ConnectionId id);

// Enters the service into the table under its own name (callers hold the write lock).
void register_service(interfaces::ServiceMap& services, std::shared_ptr<service::Service> service);

// Widens the peer's indices; a negative one becomes an index that names no source.
std::vector<std::size_t> indices_of(const std::vector<std::int32_t>& indices);

// Hands the worker's capture request to the video service of (kind, index) when that service
// runs and the connection watches it, then asks the service for a complete frame. Otherwise
// (or when the server is gone) the reply channel is dropped, so the requester sees it closed
// without an answer, and the result is false.
bool forward_capture_request(const std::weak_ptr<interfaces::ServerPort>& server,
                             interfaces::Video& video, service::ConnectionId conn_id,
                             ScreenKind kind, std::size_t index, interfaces::CaptureRequest request,
                             interfaces::CaptureReplySender reply);

// The peer's `switch_display`: nothing for the current display; otherwise the switch, the
// resolution it asks for (not in a camera view), and the display information of the current
// display for the peer.
asio::awaitable<void> handle_switch_display(Connection& conn, const vqz::SwitchDisplay& request);

// The peer's `capture_displays`: one of its lists (`add`, else `sub`, else `set`), without the
// indices beyond the sources, applied to the connection's video subscriptions; the multi-display
// flag and the window-focus subscription follow.
void handle_capture_displays(Connection& conn, const vqz::CaptureDisplays& request);

}  // namespace libquorvane::server::connection
