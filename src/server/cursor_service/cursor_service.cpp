#include "src/server/cursor_service/cursor_service.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>

#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::cursor_service {
namespace {

class XfixesCursorSource final : public CursorSource {
 public:
  ~XfixesCursorSource() override {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  std::optional<CursorImage> read() override {
    if (!tried_) {
      tried_ = true;
      open();
    }
    if (connection_ == nullptr) return std::nullopt;
    auto* reply = xcb_xfixes_get_cursor_image_reply(
        connection_, xcb_xfixes_get_cursor_image(connection_), nullptr);
    if (reply == nullptr) return std::nullopt;
    CursorImage image;
    image.serial = reply->cursor_serial;
    image.width = reply->width;
    image.height = reply->height;
    image.hotx = reply->xhot;
    image.hoty = reply->yhot;
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
    const std::size_t expected = std::size_t{reply->width} * reply->height;
    if (n >= 0 && static_cast<std::size_t>(n) >= expected) {
      image.argb.assign(pixels, pixels + expected);
    } else {
      image.width = image.height = 0;  // a short reply carries no usable image
    }
    std::free(reply);
    return image;
  }

 private:
  void open() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (ext == nullptr || !ext->present) {
      xcb_disconnect(c);
      return;
    }
    auto* version = xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr);
    if (version == nullptr) {
      xcb_disconnect(c);
      return;
    }
    std::free(version);
    connection_ = c;
  }

  bool tried_ = false;
  xcb_connection_t* connection_ = nullptr;
};

// The service thread's state between periods with subscribers. The framework drops it in the
// first period without subscribers; dropping it is the reset: the cache is emptied and the keys
// peers left pressed are released.
struct CursorLoop {
  CursorCache* cache = nullptr;
  std::function<void()> release_pressed_keys;
  std::uint64_t last_serial = 0;
  service::MessagePtr last_message = std::make_shared<const vqz::Message>();
  std::unordered_map<std::uint64_t, service::MessagePtr> by_serial;

  ~CursorLoop() {
    cache->clear();
    if (release_pressed_keys) release_pressed_keys();
  }
};

void put_le32(std::uint8_t* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  out[0] = static_cast<std::uint8_t>(u);
  out[1] = static_cast<std::uint8_t>(u >> 8);
  out[2] = static_cast<std::uint8_t>(u >> 16);
  out[3] = static_cast<std::uint8_t>(u >> 24);
}

}  // namespace

std::unique_ptr<CursorSource> xfixes_cursor_source() {
  return std::make_unique<XfixesCursorSource>();
}

std::uint64_t cursor_id_hash(std::int32_t width, std::int32_t height, std::int32_t hotx,
                             std::int32_t hoty, std::span<const std::uint8_t> rgba) {
  std::uint8_t header[16];
  put_le32(header, width);
  put_le32(header + 4, height);
  put_le32(header + 8, hotx);
  put_le32(header + 12, hoty);
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, header, sizeof header);
  if (!rgba.empty()) XXH3_64bits_update(state, rgba.data(), rgba.size());
  const std::uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return hash & 0x1FFFFFFFFFFFFFull;
}

std::vector<std::uint8_t> cursor_rgba(std::span<const std::uint32_t> argb) {
  std::vector<std::uint8_t> rgba(argb.size() * 4, 0);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint32_t p = argb[i];
    const auto a = static_cast<std::uint8_t>(p >> 24);
    if (a == 0) continue;
    rgba[i * 4] = static_cast<std::uint8_t>(p >> 16);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
    rgba[i * 4 + 3] = a;
  }
  return rgba;
}

service::MessagePtr CursorCache::get(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

service::MessagePtr CursorCache::insert(service::MessagePtr message) {
  if (!message || !message->has_cursor_data()) return message;
  const auto& data = message->cursor_data();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(data.id, message);
  if (inserted) total_ += data.colors.size();
  return it->second;
}

void CursorCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  total_ = 0;
}

std::size_t CursorCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t CursorCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void cursor_subscriber_send(service::CachedSubscriber& entry, const service::MessagePtr& message) {
  if (!message || !message->has_cursor_data()) {
    entry.subscriber.send(message);
    return;
  }
  const std::uint64_t id = message->cursor_data().id;
  if (auto it = entry.cache.find(id); it != entry.cache.end()) {
    entry.subscriber.send(it->second);
    return;
  }
  entry.subscriber.send(message);
  vqz::Message short_form;
  short_form.set_cursor_id(id);
  entry.cache.emplace(id, std::make_shared<const vqz::Message>(std::move(short_form)));
}

service::CachedBody cursor_service_body(CursorServiceDeps deps) {
  // The thread's source lives as long as the body, made on the first period with subscribers.
  auto source = std::make_shared<std::unique_ptr<CursorSource>>();
  auto opened = std::make_shared<bool>(false);
  return [deps = std::move(deps), source, opened](service::CachedServiceHandle self,
                                                  std::any& state) -> base::Result<void> {
    if (!state.has_value()) {
      auto loop = std::make_shared<CursorLoop>();
      loop->cache = deps.cache;
      loop->release_pressed_keys = deps.release_pressed_keys;
      state = loop;
    }
    auto& loop = *std::any_cast<std::shared_ptr<CursorLoop>&>(state);
    if (!*opened) {
      *opened = true;
      if (deps.open_source) *source = deps.open_source();
    }
    CursorCache& cache = *deps.cache;

    std::optional<CursorImage> first = *source ? (*source)->read() : std::nullopt;
    if (first && first->serial != loop.last_serial) {
      const std::uint64_t serial = first->serial;
      service::MessagePtr current;
      if (auto it = loop.by_serial.find(serial); it != loop.by_serial.end()) {
        current = it->second;
        LOG_TRACE(kCursorServiceTarget, "Cursor data cached, hcursor: {}", serial);
      } else {
        std::optional<CursorImage> image = (*source)->read();
        if (!image || image->serial != serial) {
          return base::make_error(fmt::format("Failed to get cursor image of {}", serial));
        }
        std::vector<std::uint8_t> rgba = cursor_rgba(image->argb);
        const std::uint64_t id =
            cursor_id_hash(image->width, image->height, image->hotx, image->hoty, rgba);
        current = cache.get(id);
        if (!current) {
          vqz::Message message;
          auto& data = message.mut_cursor_data();
          data.id = id;
          data.hotx = image->hotx;
          data.hoty = image->hoty;
          data.width = image->width;
          data.height = image->height;
          if (!rgba.empty()) {
            data.colors = base::proto::Bytes::from_vector(vqz_common::compress::compress(rgba));
          }
          current = cache.insert(std::make_shared<const vqz::Message>(std::move(message)));
        }
        if (loop.by_serial.size() > kCursorSerialLimit || cache.total_bytes() > kCursorByteLimit) {
          loop.by_serial.clear();
          cache.clear();
          cache.insert(current);
        }
        loop.by_serial[serial] = current;
        LOG_TRACE(kCursorServiceTarget, "Cursor data updated, hcursor: {}", serial);
      }
      loop.last_serial = serial;
      if (current != loop.last_message) {
        self.send_to_all(current);
        loop.last_message = current;
      }
    }
    const service::MessagePtr last = loop.last_message;
    return self.snapshot([last](service::SnapshotHandle<service::CachedSubscriber>& snap) {
      snap.send_to_pending(last);
      return base::Result<void>{};
    });
  };
}

}  // namespace libquorvane::server::cursor_service
