#pragma once

// The cursor shape service "mouse_cursor": reads the X cursor image through XFixes while anyone
// subscribes, gives each distinct image a content id, sends the full image the first time a
// connection needs it and only the id afterwards, and keeps the compressed images in a
// process-wide cache from which a connection answers a peer's request by id. When the last
// subscriber leaves, the images are forgotten and every key peers left pressed is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/server/service/service.h"

namespace libquorvane::server::cursor_service {

inline constexpr std::string_view kCursorServiceTarget = "libquorvane::server::cursor_service";

// One cursor image as XFixes delivers it: ARGB words, premultiplied by alpha.
struct CursorImage {
  std::uint64_t serial = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotx = 0;
  std::int32_t hoty = 0;
  std::vector<std::uint32_t> argb;
};

// Where the service reads the cursor; the real one is the thread's own display connection.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The current image; none without a connection or an image.
  virtual std::optional<CursorImage> read() = 0;
};

// XFixes on the default display, opened on the first read and kept (also when opening failed:
// then it never answers).
std::unique_ptr<CursorSource> xfixes_cursor_source();

// The content id: the low 53 bits of XXH3-64 (seed 0) over width, height, hotx, hoty as 32-bit
// little-endian integers followed by the RGBA bytes.
std::uint64_t cursor_id_hash(std::int32_t width, std::int32_t height, std::int32_t hotx,
                             std::int32_t hoty, std::span<const std::uint8_t> rgba);
// RGBA bytes of ARGB words: pixels of alpha 0 become four zero bytes.
std::vector<std::uint8_t> cursor_rgba(std::span<const std::uint32_t> argb);

// The compressed full-form messages by id, with the running total of their compressed bytes.
class CursorCache {
 public:
  service::MessagePtr get(std::uint64_t id) const;
  // A message that is not a full-form cursor message is returned unchanged and not stored; an
  // id already cached gives the cached message; otherwise it is stored and returned.
  service::MessagePtr insert(service::MessagePtr message);
  void clear();
  std::size_t total_bytes() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, service::MessagePtr> entries_;
  std::size_t total_ = 0;
};

// Sends one message to one subscriber: a full-form message whose id the subscriber has seen goes
// as the short form (the id alone).
void cursor_subscriber_send(service::CachedSubscriber& entry, const service::MessagePtr& message);

// Serial entries and compressed bytes above which both are dropped.
inline constexpr std::size_t kCursorSerialLimit = 4095;
inline constexpr std::size_t kCursorByteLimit = 0x1FFFFFF;

struct CursorServiceDeps {
  // Made once per service thread, on its first period with subscribers.
  std::function<std::unique_ptr<CursorSource>()> open_source = xfixes_cursor_source;
  // The server's one cache (it outlives the service's threads).
  CursorCache* cache = nullptr;
  // Releases every key still recorded as pressed, with force.
  std::function<void()> release_pressed_keys;
};

// The service body (run every 33 ms by the framework, with cursor_subscriber_send as the entry
// send).
service::CachedBody cursor_service_body(CursorServiceDeps deps);

}  // namespace libquorvane::server::cursor_service
