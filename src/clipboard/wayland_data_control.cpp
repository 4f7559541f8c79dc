#include "src/clipboard/wayland_data_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/clipboard/ext-data-control-v1-client.h"
#include "src/clipboard/wlr-data-control-unstable-v1-client.h"

namespace libquorvane::clipboard {

// The requests and listeners of one of the two protocols, which differ only in their names.
struct DataControl::Ops {
  const char* name;
  const wl_interface* manager_interface;
  std::uint32_t max_version;
  std::uint32_t primary_since;
  wl_proxy* (*create_source)(wl_proxy* manager);
  wl_proxy* (*get_device)(wl_proxy* manager, wl_seat* seat);
  void (*set_selection)(wl_proxy* device, wl_proxy* source);
  void (*set_primary_selection)(wl_proxy* device, wl_proxy* source);
  void (*source_offer)(wl_proxy* source, const char* mime);
  void (*offer_receive)(wl_proxy* offer, const char* mime, int fd);
  void (*destroy_manager)(wl_proxy*);
  void (*destroy_device)(wl_proxy*);
  void (*destroy_source)(wl_proxy*);
  void (*destroy_offer)(wl_proxy*);
  void (*listen_device)(wl_proxy* device, void* data);
  void (*listen_source)(wl_proxy* source, void* data);
  void (*listen_offer)(wl_proxy* offer, void* data);
};

// Entry points of the listeners; `data` is the DataControl, a Source or an Offer.
struct DataControl::Callbacks {
  static void data_offer(void* data, wl_proxy* offer) {
    auto* self = static_cast<DataControl*>(data);
    self->offers_.push_back({self, offer, {}});
    self->ops_->listen_offer(offer, &self->offers_.back());
  }
  static void selection(void* data, wl_proxy* offer, bool primary) {
    auto* self = static_cast<DataControl*>(data);
    Offer* found = nullptr;
    for (auto& o : self->offers_) {
      if (offer && o.proxy == offer) found = &o;
    }
    self->replace_offer_locked(primary ? self->primary_ : self->selection_, found);
    if (!primary) self->selection_events_.fetch_add(1);
  }
  static void global(void* data, std::uint32_t name, std::string_view interface,
                     std::uint32_t version) {
    auto* self = static_cast<DataControl*>(data);
    if (interface == "wl_seat" && self->seat_name_ == 0) self->seat_name_ = name;
    if (interface == "ext_data_control_manager_v1" && self->ext_name_ == 0) {
      self->ext_name_ = name;
      self->ext_version_ = version;
    }
    if (interface == "zwlr_data_control_manager_v1" && self->wlr_name_ == 0) {
      self->wlr_name_ = name;
      self->wlr_version_ = version;
    }
  }
  static void finished(void* data) {
    auto* self = static_cast<DataControl*>(data);
    self->finished_ = true;
  }
  static void offer_mime(void* data, const char* mime) {
    static_cast<Offer*>(data)->mimes.add(mime ? std::string_view(mime) : std::string_view());
  }
  static void send(void* data, const char* mime, int fd) {
    auto* source = static_cast<Source*>(data);
    DataControl* self = source->owner;
    SharedBytes bytes;
    for (const auto& f : source->formats) {
      if (mime && f.mime == mime) bytes = f.data;
    }
    if (!bytes) {
      ::close(fd);
      return;
    }
    if (self->transfers_.size() >= kTransferLimit) {
      // The reader that took nothing for longest makes room: a new reader is always served.
      auto oldest = std::min_element(
          self->transfers_.begin(), self->transfers_.end(),
          [](const Transfer& a, const Transfer& b) { return a.progress < b.progress; });
      self->end_transfer(static_cast<std::size_t>(oldest - self->transfers_.begin()));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    self->transfers_.push_back({fd, std::move(bytes), 0, std::chrono::steady_clock::now()});
    self->transfer_count_.store(self->transfers_.size());
  }
  static void cancelled(void* data) {
    auto* source = static_cast<Source*>(data);
    DataControl* self = source->owner;
    self->ops_->destroy_source(source->proxy);
    self->sources_.remove_if([&](const Source& s) { return &s == source; });
  }
  static void sync_done(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<DataControl*>(data);
    wl_callback_destroy(callback);
    ++self->syncs_done_;
    self->synced_.notify_all();
  }
};

namespace {

#define PELVANTOR_DATA_CONTROL_OPS(P, NAME, MAX_VERSION, PRIMARY_SINCE)                            \
  DataControl::Ops {                                                                               \
    NAME, &P##_manager_v1_interface, MAX_VERSION, PRIMARY_SINCE,                                   \
        [](wl_proxy* m) {                                                                          \
          return reinterpret_cast<wl_proxy*>(                                                      \
              P##_manager_v1_create_data_source(reinterpret_cast<P##_manager_v1*>(m)));            \
        },                                                                                         \
        [](wl_proxy* m, wl_seat* seat) {                                                           \
          return reinterpret_cast<wl_proxy*>(                                                      \
              P##_manager_v1_get_data_device(reinterpret_cast<P##_manager_v1*>(m), seat));         \
        },                                                                                         \
        [](wl_proxy* d, wl_proxy* s) {                                                             \
          P##_device_v1_set_selection(reinterpret_cast<P##_device_v1*>(d),                         \
                                      reinterpret_cast<P##_source_v1*>(s));                        \
        },                                                                                         \
        [](wl_proxy* d, wl_proxy* s) {                                                             \
          P##_device_v1_set_primary_selection(reinterpret_cast<P##_device_v1*>(d),                 \
                                              reinterpret_cast<P##_source_v1*>(s));                \
        },                                                                                         \
        [](wl_proxy* s, const char* mime) {                                                        \
          P##_source_v1_offer(reinterpret_cast<P##_source_v1*>(s), mime);                          \
        },                                                                                         \
        [](wl_proxy* o, const char* mime, int fd) {                                                \
          P##_offer_v1_receive(reinterpret_cast<P##_offer_v1*>(o), mime, fd);                      \
        },                                                                                         \
        [](wl_proxy* m) { P##_manager_v1_destroy(reinterpret_cast<P##_manager_v1*>(m)); },         \
        [](wl_proxy* d) { P##_device_v1_destroy(reinterpret_cast<P##_device_v1*>(d)); },           \
        [](wl_proxy* s) { P##_source_v1_destroy(reinterpret_cast<P##_source_v1*>(s)); },           \
        [](wl_proxy* o) { P##_offer_v1_destroy(reinterpret_cast<P##_offer_v1*>(o)); },             \
        [](wl_proxy* d, void* data) {                                                              \
          static const P##_device_v1_listener listener = {                                         \
              [](void* data, P##_device_v1*, P##_offer_v1* offer) {                                \
                DataControl::Callbacks::data_offer(data, reinterpret_cast<wl_proxy*>(offer));      \
              },                                                                                   \
              [](void* data, P##_device_v1*, P##_offer_v1* offer) {                                \
                DataControl::Callbacks::selection(data, reinterpret_cast<wl_proxy*>(offer),        \
                                                  false);                                          \
              },                                                                                   \
              [](void* data, P##_device_v1*) { DataControl::Callbacks::finished(data); },          \
              [](void* data, P##_device_v1*, P##_offer_v1* offer) {                                \
                DataControl::Callbacks::selection(data, reinterpret_cast<wl_proxy*>(offer), true); \
              },                                                                                   \
          };                                                                                       \
          P##_device_v1_add_listener(reinterpret_cast<P##_device_v1*>(d), &listener, data);        \
        },                                                                                         \
        [](wl_proxy* s, void* data) {                                                              \
          static const P##_source_v1_listener listener = {                                         \
              [](void* data, P##_source_v1*, const char* mime, std::int32_t fd) {                  \
                DataControl::Callbacks::send(data, mime, fd);                                      \
              },                                                                                   \
              [](void* data, P##_source_v1*) { DataControl::Callbacks::cancelled(data); },         \
          };                                                                                       \
          P##_source_v1_add_listener(reinterpret_cast<P##_source_v1*>(s), &listener, data);        \
        },                                                                                         \
        [](wl_proxy* o, void* data) {                                                              \
          static const P##_offer_v1_listener listener = {                                          \
              [](void* data, P##_offer_v1*, const char* mime) {                                    \
                DataControl::Callbacks::offer_mime(data, mime);                                    \
              },                                                                                   \
          };                                                                                       \
          P##_offer_v1_add_listener(reinterpret_cast<P##_offer_v1*>(o), &listener, data);          \
        },                                                                                         \
  }

const DataControl::Ops kExtOps =
    PELVANTOR_DATA_CONTROL_OPS(ext_data_control, "ext_data_control_v1", 1, 1);
const DataControl::Ops kWlrOps =
    PELVANTOR_DATA_CONTROL_OPS(zwlr_data_control, "zwlr_data_control_v1", 2, 2);

#undef PELVANTOR_DATA_CONTROL_OPS

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
      DataControl::Callbacks::global(data, name, interface ? interface : "", version);
    },
    [](void*, wl_registry*, std::uint32_t) {}};

const wl_callback_listener kSyncListener = {
    [](void* data, wl_callback* callback, std::uint32_t serial) {
      DataControl::Callbacks::sync_done(data, callback, serial);
    }};

constexpr auto kConnectWait = std::chrono::seconds(5);

}  // namespace

base::Result<std::unique_ptr<DataControl>> DataControl::connect() {
  std::unique_ptr<DataControl> dc(new DataControl());
  dc->display_ = wl_display_connect(nullptr);
  if (!dc->display_) {
    return base::make_error(std::string("cannot connect to the Wayland compositor (") +
                            std::strerror(errno) + ")");
  }
  dc->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (dc->wake_fd_ < 0) return base::make_error("cannot make an event descriptor");
  dc->registry_ = wl_display_get_registry(dc->display_);
  wl_registry_add_listener(dc->registry_, &kRegistryListener, dc.get());
  if (!dc->sync(kConnectWait, false)) {
    return base::make_error("the Wayland compositor did not answer: " + dc->broken_reason());
  }
  std::uint32_t manager_name = 0;
  std::lock_guard lock(dc->mutex_);
  if (dc->ext_name_ != 0) {
    dc->ops_ = &kExtOps;
    manager_name = dc->ext_name_;
    dc->manager_version_ = std::min(dc->ext_version_, kExtOps.max_version);
  } else if (dc->wlr_name_ != 0) {
    dc->ops_ = &kWlrOps;
    manager_name = dc->wlr_name_;
    dc->manager_version_ = std::min(dc->wlr_version_, kWlrOps.max_version);
  }
  if (dc->seat_name_ == 0 || !dc->ops_) return base::make_error(kNoDataControl);
  dc->seat_ =
      static_cast<wl_seat*>(wl_registry_bind(dc->registry_, dc->seat_name_, &wl_seat_interface, 1));
  dc->manager_ = static_cast<wl_proxy*>(wl_registry_bind(
      dc->registry_, manager_name, dc->ops_->manager_interface, dc->manager_version_));
  if (!dc->seat_ || !dc->manager_) return base::make_error(kNoDataControl);
  return dc;
}

DataControl::~DataControl() {
  {
    std::lock_guard lock(mutex_);
    for (auto& t : transfers_) ::close(t.fd);
    transfers_.clear();
    for (auto& o : offers_) ops_->destroy_offer(o.proxy);
    offers_.clear();
    for (auto& s : sources_) ops_->destroy_source(s.proxy);
    sources_.clear();
    if (device_) ops_->destroy_device(device_);
    if (manager_) ops_->destroy_manager(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
  }
  if (display_) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

const char* DataControl::protocol_name() const { return ops_ ? ops_->name : ""; }

base::Result<void> DataControl::create_device() {
  std::lock_guard lock(mutex_);
  if (device_) return {};
  device_ = ops_->get_device(manager_, seat_);
  if (!device_) return base::make_error(kNoDataControl);
  ops_->listen_device(device_, this);
  wl_display_flush(display_);
  return {};
}

bool DataControl::turn(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return false;
    }
  }
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display_);
    return false;
  }
  std::vector<pollfd> fds;
  fds.reserve(2 + transfers_.size());
  fds.push_back({wl_display_get_fd(display_), POLLIN, 0});
  fds.push_back({wake_fd_, POLLIN, 0});
  for (const auto& t : transfers_) fds.push_back({t.fd, POLLOUT, 0});
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
  if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
    if (wl_display_read_events(display_) < 0) return false;
  } else {
    wl_display_cancel_read(display_);
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
  }
  {
    std::lock_guard lock(mutex_);
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  serve_transfers(fds);
  return !broken();
}

void DataControl::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
}

bool DataControl::broken() {
  std::lock_guard lock(mutex_);
  return wl_display_get_error(display_) != 0 || finished_;
}

std::string DataControl::broken_reason() {
  std::lock_guard lock(mutex_);
  if (int error = wl_display_get_error(display_); error != 0) {
    return std::string("the Wayland connection broke (") + std::strerror(error) + ")";
  }
  if (finished_) return "the data-control device was finished";
  return "no answer";
}

bool DataControl::sync(std::chrono::milliseconds limit, bool loop_elsewhere) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  wl_callback* callback = wl_display_sync(display_);
  if (!callback) return false;
  wl_callback_add_listener(callback, &kSyncListener, this);
  const std::uint64_t wanted = ++syncs_sent_;
  wl_display_flush(display_);
  while (syncs_done_ < wanted) {
    if (wl_display_get_error(display_) != 0) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (loop_elsewhere) {
      synced_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                 until - now, std::chrono::milliseconds(50)));
    } else {
      lock.unlock();
      bool alive = turn(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(until - now,
                                                        std::chrono::milliseconds(30))));
      lock.lock();
      if (!alive && syncs_done_ < wanted) return false;
    }
  }
  return true;
}

std::vector<std::string> DataControl::selection_mimes() {
  std::lock_guard lock(mutex_);
  if (!selection_) return {};
  return selection_->mimes.list();
}

bool DataControl::receive(const std::string& mime, int fd) {
  std::lock_guard lock(mutex_);
  if (!selection_) return false;
  ops_->offer_receive(selection_->proxy, mime.c_str(), fd);
  wl_display_flush(display_);
  return true;
}

base::Result<void> DataControl::set_selection(std::vector<OfferedFormat> formats,
                                              Selection selection) {
  std::lock_guard lock(mutex_);
  if (wl_display_get_error(display_) != 0) {
    return base::make_error(std::string("the Wayland connection broke (") +
                            std::strerror(wl_display_get_error(display_)) + ")");
  }
  if (!device_ || finished_) return base::make_error("no data-control device for the seat");
  if (selection == Selection::kPrimary && manager_version_ < ops_->primary_since) {
    return base::make_error("the compositor has no primary selection");
  }
  wl_proxy* proxy = ops_->create_source(manager_);
  if (!proxy) return base::make_error("cannot create a data source");
  sources_.push_back({this, proxy, std::move(formats)});
  Source& source = sources_.back();
  ops_->listen_source(proxy, &source);
  for (const auto& f : source.formats) ops_->source_offer(proxy, f.mime.c_str());
  if (selection == Selection::kClipboard) {
    ops_->set_selection(device_, proxy);
  } else {
    ops_->set_primary_selection(device_, proxy);
  }
  wl_display_flush(display_);
  return {};
}

std::size_t DataControl::transfers() { return transfer_count_.load(); }

// `next` becomes the current offer of one selection. The one it replaces goes, and so do offers
// announced before `next` that no selection took.
void DataControl::replace_offer_locked(Offer*& current, Offer* next) {
  Offer* old = std::exchange(current, next);
  for (auto it = offers_.begin(); it != offers_.end();) {
    Offer* o = &*it;
    if (o == next) break;
    if (o == selection_ || o == primary_) {
      ++it;
      continue;
    }
    ops_->destroy_offer(o->proxy);
    it = offers_.erase(it);
  }
  if (!old || old == selection_ || old == primary_) return;
  for (auto it = offers_.begin(); it != offers_.end(); ++it) {
    if (&*it != old) continue;
    ops_->destroy_offer(old->proxy);
    offers_.erase(it);
    return;
  }
}

void DataControl::serve_transfers(const std::vector<pollfd>& polled) {
  // Readers that went away make writes fail with EPIPE; the signal stays blocked on this thread
  // and is taken back at once.
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = transfers_.size(); i-- > 0;) {
    Transfer& t = transfers_[i];
    const pollfd* p = nullptr;
    for (std::size_t k = 2; k < polled.size(); ++k) {
      if (polled[k].fd == t.fd) p = &polled[k];
    }
    if (!p || !(p->revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (now - t.progress > kTransferStall) end_transfer(i);
      continue;
    }
    bool done = false;
    for (int round = 0; round < 16 && !done; ++round) {
      std::size_t left = t.data->size() - t.offset;
      if (left == 0) {
        done = true;
        break;
      }
      ssize_t n = ::write(t.fd, t.data->data() + t.offset, std::min<std::size_t>(left, 1 << 16));
      if (n > 0) {
        t.offset += static_cast<std::size_t>(n);
        t.progress = now;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        if (errno == EPIPE) {
          sigset_t pipe_set;
          sigemptyset(&pipe_set);
          sigaddset(&pipe_set, SIGPIPE);
          timespec zero{};
          while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
          }
        }
        done = true;
      }
    }
    if (done || t.offset == t.data->size()) end_transfer(i);
  }
}

void DataControl::end_transfer(std::size_t index) {
  ::close(transfers_[index].fd);
  transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(index));
  transfer_count_.store(transfers_.size());
}

}  // namespace libquorvane::clipboard
