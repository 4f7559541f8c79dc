#include "src/clipboard/wayland_data_control.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>

#include "src/clipboard/ext-data-control-v1-server.h"
#include "src/clipboard/wayland_clipboard.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace libquorvane::clipboard {
namespace {

using namespace std::chrono_literals;
using Kind = ClipboardListenerEvent::Kind;

// A compositor in this process that offers a seat and ext_data_control_v1 (and, as a decoy, a
// zwlr_data_control_manager_v1 global that must not be bound), on its own thread.
class FakeCompositor {
 public:
  struct Options {
    bool initial_selection = true;
  };

  explicit FakeCompositor(Options options) : options_(options) {
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-fake", 1);
    ::unsetenv("DISPLAY");
    display_ = wl_display_create();
    wl_display_add_socket(display_, "wayland-fake");
    wl_global_create(display_, &wl_seat_interface, 1, this, bind_seat);
    wl_global_create(display_, &ext_data_control_manager_v1_interface, 1, this, bind_manager);
    wl_global_create(display_, &zwlr_decoy_interface(), 2, this,
                     [](wl_client*, void* data, std::uint32_t, std::uint32_t) {
                       static_cast<FakeCompositor*>(data)->decoy_bound_ = true;
                     });
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wake_source_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_,
                                        WL_EVENT_READABLE, on_wake, this);
    thread_ = std::thread([this] {
      while (!stop_) {
        wl_event_loop_dispatch(wl_display_get_event_loop(display_), 20);
        wl_display_flush_clients(display_);
      }
    });
  }

  ~FakeCompositor() {
    stop_ = true;
    thread_.join();
    wl_event_source_remove(wake_source_);
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::close(wake_);
  }

  // Runs `task` on the compositor's thread.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
  }
  void finish_devices() {
    post([this] {
      for (auto* device : devices_) ext_data_control_device_v1_send_finished(device);
    });
  }
  bool decoy_bound() const { return decoy_bound_; }

 private:
  struct Source {
    wl_resource* resource = nullptr;
    std::vector<std::string> mimes;
  };
  struct Offer {
    std::weak_ptr<Source> source;
  };

  // Only the interface's name matters: a client that binds it is wrong.
  static const wl_interface& zwlr_decoy_interface() {
    static const wl_interface decoy = {"zwlr_data_control_manager_v1", 2, 0, nullptr, 0, nullptr};
    return decoy;
  }

  static int on_wake(int fd, std::uint32_t, void* data) {
    auto* self = static_cast<FakeCompositor*>(data);
    std::uint64_t count = 0;
    [[maybe_unused]] auto r = ::read(fd, &count, sizeof count);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(self->mutex_);
      tasks.swap(self->tasks_);
    }
    for (auto& task : tasks) task();
    return 0;
  }

  static void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    static const struct wl_seat_interface seat = {
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    wl_resource* r = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(r, &seat, nullptr, nullptr);
  }

  static void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    static const struct ext_data_control_manager_v1_interface manager = {
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
          static_cast<FakeCompositor*>(wl_resource_get_user_data(r))->create_source(client, id);
        },
        [](wl_client* client, wl_resource* r, std::uint32_t id, wl_resource*) {
          static_cast<FakeCompositor*>(wl_resource_get_user_data(r))->create_device(client, id);
        },
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    wl_resource* r = wl_resource_create(client, &ext_data_control_manager_v1_interface,
                                        static_cast<int>(version), id);
    wl_resource_set_implementation(r, &manager, data, nullptr);
  }

  void create_source(wl_client* client, std::uint32_t id) {
    static const struct ext_data_control_source_v1_interface impl = {
        [](wl_client*, wl_resource* r, const char* mime) {
          static_cast<Source*>(wl_resource_get_user_data(r))->mimes.push_back(mime);
        },
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    auto source = std::make_shared<Source>();
    source->resource = wl_resource_create(client, &ext_data_control_source_v1_interface, 1, id);
    sources_.push_back(source);
    wl_resource_set_implementation(source->resource, &impl, source.get(), [](wl_resource* r) {
      auto* self = current_;
      auto* raw = static_cast<Source*>(wl_resource_get_user_data(r));
      for (bool primary : {false, true}) {
        auto& held = primary ? self->primary_ : self->selection_;
        if (held.get() == raw) {
          held.reset();
          self->broadcast(primary);
        }
      }
      std::erase_if(self->sources_, [&](const auto& s) { return s.get() == raw; });
    });
  }

  void create_device(wl_client* client, std::uint32_t id) {
    static const struct ext_data_control_device_v1_interface impl = {
        [](wl_client*, wl_resource*, wl_resource* source) { current_->set(source, false); },
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
        [](wl_client*, wl_resource*, wl_resource* source) { current_->set(source, true); },
    };
    wl_resource* r = wl_resource_create(client, &ext_data_control_device_v1_interface, 1, id);
    wl_resource_set_implementation(r, &impl, this,
                                   [](wl_resource* r) { std::erase(current_->devices_, r); });
    devices_.push_back(r);
    if (options_.initial_selection) {
      send_selection(r, selection_, false);
      send_selection(r, primary_, true);
    }
  }

  void set(wl_resource* source_resource, bool primary) {
    std::shared_ptr<Source> source;
    for (const auto& s : sources_) {
      if (source_resource && s->resource == source_resource) source = s;
    }
    auto& held = primary ? primary_ : selection_;
    if (held && held != source) ext_data_control_source_v1_send_cancelled(held->resource);
    held = source;
    broadcast(primary);
  }

  void broadcast(bool primary) {
    for (auto* device : devices_) send_selection(device, primary ? primary_ : selection_, primary);
  }

  void send_selection(wl_resource* device, const std::shared_ptr<Source>& source, bool primary) {
    wl_resource* offer = nullptr;
    if (source) {
      static const struct ext_data_control_offer_v1_interface impl = {
          [](wl_client*, wl_resource* r, const char* mime, std::int32_t fd) {
            auto* o = static_cast<Offer*>(wl_resource_get_user_data(r));
            if (auto s = o->source.lock())
              ext_data_control_source_v1_send_send(s->resource, mime, fd);
            ::close(fd);
          },
          [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
      };
      offer = wl_resource_create(wl_resource_get_client(device),
                                 &ext_data_control_offer_v1_interface, 1, 0);
      wl_resource_set_implementation(offer, &impl, new Offer{source}, [](wl_resource* r) {
        delete static_cast<Offer*>(wl_resource_get_user_data(r));
      });
      ext_data_control_device_v1_send_data_offer(device, offer);
      for (const auto& mime : source->mimes)
        ext_data_control_offer_v1_send_offer(offer, mime.c_str());
    }
    if (primary) {
      ext_data_control_device_v1_send_primary_selection(device, offer);
    } else {
      ext_data_control_device_v1_send_selection(device, offer);
    }
  }

  // The one compositor of the test, for destructors that get no user data of ours.
  static inline FakeCompositor* current_ = nullptr;
  struct SetCurrent {
    explicit SetCurrent(FakeCompositor* c) { current_ = c; }
  } set_current_{this};

  Options options_;
  test_support::TempDir dir_;
  wl_display* display_ = nullptr;
  int wake_ = -1;
  wl_event_source* wake_source_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> decoy_bound_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::vector<wl_resource*> devices_;
  std::shared_ptr<Source> selection_, primary_;
  std::thread thread_;
};

std::optional<ClipboardListenerEvent> next(
    vqz_common::runtime::ChannelReceiver<ClipboardListenerEvent>& rx) {
  return test_support::take_within([&] { return rx.try_receive(); }, 20s, 5ms);
}

TEST(WaylandDataControlTest, TheExtProtocolCarriesSelectionsBetweenOurWriterReaderAndWatcher) {
  FakeCompositor compositor({});
  boost::asio::io_context io;
  ClipboardListener listener([] { return wayland_clipboard_watcher(nullptr); });
  auto channel =
      vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  ASSERT_TRUE(listener.subscribe("test", channel.sender));
  ASSERT_TRUE(listener.wait_listener_ready(5s));

  auto writer = wayland_clipboard_backend()->open();
  ASSERT_TRUE(writer) << writer.error().message();
  auto reader = wayland_clipboard_backend()->open();
  ASSERT_TRUE(reader) << reader.error().message();
  std::string binary("\x89PNG\0\xff\xfe", 7);
  ASSERT_TRUE((*writer)->write({TextEntry{"über"}, PngEntry{{binary.begin(), binary.end()}},
                                SpecialEntry{std::string(kOwnerFormat), {2}}},
                               Selection::kClipboard));
  auto event = next(channel.receiver);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::kChanged);

  auto read = (*reader)->read(clipboard_read_formats());
  ASSERT_TRUE(read) << read.error().message();
  std::vector<ClipboardEntry> expected(clipboard_read_formats().size(), AbsentEntry{});
  expected[0] = TextEntry{"über"};
  expected[4] = PngEntry{{binary.begin(), binary.end()}};
  expected[7] = SpecialEntry{std::string(kOwnerFormat), {2}};
  EXPECT_EQ(*read, expected);

  // The primary selection is a selection of its own and no change of the clipboard.
  ASSERT_TRUE((*writer)->write({TextEntry{"primary"}}, Selection::kPrimary));
  read = (*reader)->read(clipboard_read_formats());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at(0), ClipboardEntry(TextEntry{"über"}));
  EXPECT_FALSE(channel.receiver.try_receive());

  // A writer that goes away takes its selection with it.
  writer->reset();
  event = next(channel.receiver);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::kChanged);
  read = (*reader)->read(clipboard_read_formats());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::vector<ClipboardEntry>(clipboard_read_formats().size(), AbsentEntry{}));

  EXPECT_FALSE(compositor.decoy_bound());
  listener.unsubscribe("test");
}

TEST(WaylandDataControlTest, AFinishedDeviceFailsTheListener) {
  FakeCompositor compositor({});
  boost::asio::io_context io;
  ClipboardListener listener([] { return wayland_clipboard_watcher(nullptr); });
  auto channel =
      vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  ASSERT_TRUE(listener.subscribe("test", channel.sender));
  ASSERT_TRUE(listener.wait_listener_ready(5s));
  compositor.finish_devices();
  auto event = next(channel.receiver);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::kFailed);
  EXPECT_EQ(event->error,
            "Clipboard listener error: Failed to load clipboard: the data-control device was "
            "finished");
  listener.unsubscribe("test");
}

TEST(WaylandDataControlTest, WritersAndReadersOnSeveralThreadsAtOnce) {
  FakeCompositor compositor({});
  boost::asio::io_context io;
  ClipboardListener listener([] { return wayland_clipboard_watcher(nullptr); });
  auto channel =
      vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  ASSERT_TRUE(listener.subscribe("test", channel.sender));
  ASSERT_TRUE(listener.wait_listener_ready(5s));
  ClipboardAccess access(wayland_clipboard_backend(), true);

  constexpr int kWriters = 4, kWrites = 250;
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0}, foreign{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::unique_ptr<ClipboardContext> context;
      while (writing) {
        if (auto content = access.get_clipboard_content(context, true)) {
          const auto& c = content->clipboards.clipboards.at(0);
          std::string text(reinterpret_cast<const char*>(c.content.data()), c.content.size());
          if (!text.starts_with("w")) ++foreign;
          ++reads;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        vqz::Clipboard text;
        text.content =
            base::proto::Bytes(std::string_view("w" + std::to_string(w) + "-" + std::to_string(i)));
        access.update_clipboard({text}, w % 2 == 0);
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(foreign.load(), 0);

  // The last write is what the clipboard holds, and every write was seen as a change.
  std::unique_ptr<ClipboardContext> context;
  auto last = access.get_clipboard_content(context, true);
  ASSERT_TRUE(last);
  const auto& c = last->clipboards.clipboards.at(0);
  std::string text(reinterpret_cast<const char*>(c.content.data()), c.content.size());
  EXPECT_TRUE(text.ends_with("-" + std::to_string(kWrites - 1))) << text;
  int changes = 0;
  while (changes < kWriters * kWrites) {
    auto event = next(channel.receiver);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->kind, Kind::kChanged);
    ++changes;
  }
  listener.unsubscribe("test");
}

struct FallbackWatcher : ClipboardWatcher {
  base::Result<void> run(ClipboardListenerHandler&, StopSignal&) override {
    return base::make_error("fallback ran");
  }
};

struct NoHandler : ClipboardListenerHandler {
  void on_change() override { ++changes; }
  Decision on_error(const std::string&) override { return Decision::kStop; }
  void on_ready() override { ++ready; }
  int changes = 0, ready = 0;
};

TEST(WaylandDataControlTest, NoInitialSelectionWithinFiveSecondsFallsBack) {
  FakeCompositor compositor({.initial_selection = false});
  auto watcher = wayland_clipboard_watcher([] { return std::make_unique<FallbackWatcher>(); });
  NoHandler handler;
  StopSignal stop;
  testing::internal::CaptureStderr();
  auto ran = watcher->run(handler, stop);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Wayland clipboard listener initialization failed after probe succeeded: Timed out "
            "waiting for the initial Wayland clipboard selection. Falling back to X11.\n");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "fallback ran");
  EXPECT_EQ(handler.ready, 0);
}

}  // namespace
}  // namespace libquorvane::clipboard
