// ctest-label: unit
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "src/server/uinput/layout/layout_detection.h"
#include "tests/support/dbus_session.h"
#include "tests/support/process_counts.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"

namespace libquorvane::server::uinput::layout {
namespace {

// A compositor of our own on libwayland-server: seats of a chosen version and capabilities,
// and a keyboard that hands over a chosen file with a chosen format and size.
class MiniCompositor {
 public:
  struct Options {
    int seats = 1;
    std::uint32_t seat_version = 7;
    std::uint32_t capabilities = WL_SEAT_CAPABILITY_KEYBOARD;
    std::uint32_t format = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
    std::string file;
    std::uint32_t size = 0;
  };

  explicit MiniCompositor(Options options) : options_(std::move(options)) {
    display_ = wl_display_create();
    const char* socket = wl_display_add_socket_auto(display_);
    socket_ = socket != nullptr ? socket : "";
    for (int i = 0; i < options_.seats; ++i) {
      wl_global_create(display_, &wl_seat_interface, static_cast<int>(options_.seat_version), this,
                       bind_seat);
    }
    thread_ = std::thread([this] {
      wl_event_loop* loop = wl_display_get_event_loop(display_);
      while (!stop_) {
        wl_event_loop_dispatch(loop, 10);
        wl_display_flush_clients(display_);
      }
    });
  }
  ~MiniCompositor() {
    stop_ = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  const std::string& socket() const { return socket_; }
  int binds() const { return binds_; }
  std::uint32_t bound_version() const { return bound_version_; }

 private:
  static void bind_seat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* self = static_cast<MiniCompositor*>(data);
    ++self->binds_;
    self->bound_version_ = version;
    wl_resource* seat =
        wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    static const struct wl_seat_interface kSeat = {
        [](wl_client*, wl_resource*, std::uint32_t) {}, get_keyboard,
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    wl_resource_set_implementation(seat, &kSeat, self, nullptr);
    wl_seat_send_capabilities(seat, self->options_.capabilities);
  }
  static void get_keyboard(wl_client* client, wl_resource* seat, std::uint32_t id) {
    auto* self = static_cast<MiniCompositor*>(wl_resource_get_user_data(seat));
    wl_resource* keyboard =
        wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
    static const struct wl_keyboard_interface kKeyboard = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    wl_resource_set_implementation(keyboard, &kKeyboard, self, nullptr);
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (!self->options_.file.empty()) {
      EXPECT_EQ(write(fd, self->options_.file.data(), self->options_.file.size()),
                static_cast<ssize_t>(self->options_.file.size()));
    }
    wl_keyboard_send_keymap(keyboard, self->options_.format, fd, self->options_.size);
    close(fd);
  }

  Options options_;
  wl_display* display_ = nullptr;
  std::string socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> binds_{0};
  std::atomic<std::uint32_t> bound_version_{0};
};

class WaylandReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    unsetenv("WAYLAND_SOCKET");
  }
  struct Run {
    base::Result<std::string> result;
    int binds = 0;
    std::uint32_t bound_version = 0;
    std::chrono::steady_clock::duration took{};
  };
  // One read against a compositor of its own; every descriptor of both is closed afterwards.
  Run read_from(MiniCompositor::Options options) {
    const std::size_t before = test_support::open_descriptors();
    Run run{base::make_error("not run")};
    {
      MiniCompositor compositor(std::move(options));
      setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
      const auto start = std::chrono::steady_clock::now();
      run.result = read_wayland_keymap();
      run.took = std::chrono::steady_clock::now() - start;
      run.binds = compositor.binds();
      run.bound_version = compositor.bound_version();
    }
    EXPECT_EQ(test_support::open_descriptors(), before) << "a descriptor was left open";
    return run;
  }
  test_support::TempDir dir_;
};

TEST_F(WaylandReaderTest, KeymapChecks) {
  using C = MiniCompositor::Options;
  struct Case {
    const char* name;
    C options;
    std::optional<std::string> keymap;
    std::string error;
  } cases[] = {
      {"exact", C{1, 7, 2, 1, std::string("abc\0", 4), 4}, std::string("abc\0", 4), ""},
      {"file larger than the size", C{1, 7, 2, 1, std::string("abc\0xyz", 7), 4},
       std::string("abc\0", 4), ""},
      {"no final NUL", C{1, 7, 2, 1, "abcd", 4}, std::nullopt,
       "data provided is not nul terminated"},
      {"size 0", C{1, 7, 2, 1, "", 0}, std::nullopt, "data provided is not nul terminated"},
      {"inner NUL", C{1, 7, 2, 1, std::string("a\0b\0", 4), 4}, std::nullopt,
       "data provided contains an interior nul byte at byte position 1"},
      {"file shorter than the size", C{1, 7, 2, 1, std::string("ab\0", 3), 4096}, std::nullopt,
       "Wayland keyboard map is shorter than its advertised size"},
      {"larger than a keymap may be", C{1, 7, 2, 1, std::string("ab\0", 3), 0xFFFFFFFF},
       std::nullopt, "Wayland keyboard map exceeds the size limit"},
      {"no keymap format", C{1, 7, 2, 0, std::string("ab\0", 3), 3}, std::nullopt,
       "Wayland compositor did not provide an XKB keyboard map"},
  };
  for (const auto& c : cases) {
    auto [result, binds, version, took] = read_from(c.options);
    EXPECT_LT(took, std::chrono::milliseconds(900)) << c.name;
    if (c.keymap) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, *c.keymap) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(WaylandReaderTest, SeatsAndTimeOut) {
  // This libwayland-server advertises at most version 8; the reader binds 7 of it.
  auto two = read_from({2, 8, WL_SEAT_CAPABILITY_KEYBOARD, 1, std::string("k\0", 2), 2});
  ASSERT_TRUE(two.result) << two.result.error().message();
  EXPECT_EQ(*two.result, std::string("k\0", 2));
  EXPECT_EQ(two.binds, 1);  // only the first seat
  EXPECT_EQ(two.bound_version, 7u);
  EXPECT_EQ(
      read_from({1, 5, WL_SEAT_CAPABILITY_KEYBOARD, 1, std::string("k\0", 2), 2}).bound_version,
      5u);

  auto pointer_only = read_from({1, 7, WL_SEAT_CAPABILITY_POINTER, 1, std::string("k\0", 2), 2});
  EXPECT_GE(pointer_only.took, std::chrono::milliseconds(990));
  ASSERT_FALSE(pointer_only.result);
  EXPECT_EQ(pointer_only.result.error().message(), "Timed out reading the Wayland keyboard map");

  setenv("WAYLAND_DISPLAY", "no-such-compositor", 1);
  EXPECT_FALSE(read_wayland_keymap());
}

TEST(XwaylandReader, DisplayChecksAndARealServer) {
  struct Case {
    const char* display;
    const char* error;
  } refused[] = {{"", "Xwayland DISPLAY is empty"},
                 {"localhost:1", "Xwayland layout detection requires a local DISPLAY"},
                 {"unix", "Xwayland layout detection requires a local DISPLAY"}};
  for (const auto& c : refused) {
    setenv("DISPLAY", c.display, 1);
    auto result = read_xwayland_keymap();
    ASSERT_FALSE(result) << c.display;
    EXPECT_EQ(result.error().message(), c.error) << c.display;
  }
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  setenv("XAUTHORITY", (*xvfb)->xauthority().c_str(), 1);
  for (const std::string prefix : {":", "unix:", "unix/:"}) {
    setenv("DISPLAY", (prefix + std::to_string((*xvfb)->number())).c_str(), 1);
    auto keymap = read_xwayland_keymap();
    ASSERT_TRUE(keymap) << prefix << ": " << keymap.error().message();
    EXPECT_EQ(keymap->group, 0u);
    EXPECT_EQ(keymap->keymap.back(), '\0');
    EXPECT_NE(keymap->keymap.find("xkb_keymap"), std::string::npos);
    auto table = build_layout_table(*keymap);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_TRUE(table->maps[0].contains(U'a'));
  }
}

// Services of our own on a bus, answered on a thread with its own main context.
class BusMock {
 public:
  using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;
  struct Object {
    std::string name;  // the bus name to own
    std::string path;
    std::string interface_xml;
    Handler handler;
  };

  BusMock(std::string address, std::vector<Object> objects) : objects_(std::move(objects)) {
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      for (auto& object : objects_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(object.interface_xml.c_str(), nullptr);
        static const GDBusInterfaceVTable kVtable = {method_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(connection_, object.path.c_str(), info->interfaces[0],
                                          &kVtable, &object, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", object.name.c_str(), 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
      loop_ = g_main_loop_new(context_, FALSE);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~BusMock() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

 private:
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* object = static_cast<Object*>(data);
    GVariant* reply = object->handler(method, parameters);
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  std::vector<Object> objects_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

const char* kShellXml =
    "<node><interface name='org.gnome.Shell'><method name='Nothing'/></interface></node>";
const char* kKwinXml =
    "<node><interface name='org.kde.KWin'><method name='Nothing'/></interface></node>";
const char* kLayoutsXml =
    "<node><interface name='org.kde.KeyboardLayouts'><method name='getLayout'>"
    "<arg type='u' direction='out'/></method></interface></node>";
const char* kPropertiesXml =
    "<node><interface name='org.freedesktop.DBus.Properties'><method name='Get'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method></interface></node>";

BusMock::Object object(
    std::string name, std::string path, const char* xml,
    BusMock::Handler handler = [](const std::string&, GVariant*) {
      return static_cast<GVariant*>(nullptr);
    }) {
  return {std::move(name), std::move(path), xml, std::move(handler)};
}

// A bus address whose listener never answers: a peer waits in its backlog for ever or, with
// `handshake`, is authenticated and then met with silence. stop() resets every peer.
class SilentBus {
 public:
  SilentBus(const std::filesystem::path& path, bool handshake) : path_(path.string()) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    if (handshake) thread_ = std::thread([this] { answer_handshakes(); });
  }
  ~SilentBus() { stop(); }
  std::string address() const { return "unix:path=" + path_; }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    EXPECT_EQ(write(stop_[1], "x", 1), 1);
    if (thread_.joinable()) thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(path_.c_str());
  }

 private:
  // The server side of the authentication (EXTERNAL), then nothing: the Hello goes unanswered.
  void answer_handshakes() {
    std::map<int, std::string> peers;  // descriptor -> bytes of the line being read
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& [fd, line] : peers) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) != 0) {
        const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) peers[peer];
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char bytes[512];
        const ssize_t n = read(fds[i].fd, bytes, sizeof bytes);
        if (n <= 0) {
          close(fds[i].fd);
          peers.erase(fds[i].fd);
          continue;
        }
        std::string& pending = peers[fds[i].fd];
        pending.append(bytes, static_cast<std::size_t>(n));
        for (auto end = pending.find("\r\n"); end != std::string::npos;
             end = pending.find("\r\n")) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          if (!line.empty() && line.front() == '\0') line.erase(0, 1);
          const char* answer = line == "AUTH" ? "REJECTED EXTERNAL\r\n"
                               : line.starts_with("AUTH EXTERNAL")
                                   ? "OK 0123456789abcdef0123456789abcdef\r\n"
                               : line == "NEGOTIATE_UNIX_FD" ? "AGREE_UNIX_FD\r\n"
                                                             : nullptr;
          if (answer != nullptr) {
            EXPECT_GT(write(fds[i].fd, answer, std::strlen(answer)), 0);
          }
        }
      }
    }
    for (const auto& [fd, line] : peers) close(fd);
  }

  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool stopped_ = false;
  std::thread thread_;
};

// The engine description as IBus sends it: fifteen members read by position.
GVariant* engine_description(const char* name, const char* layout) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_TUPLE);
  for (int i = 0; i < 15; ++i) {
    const char* text = i == 0 ? "IBusEngineDesc" : i == 2 ? name : i == 9 ? layout : "";
    g_variant_builder_add_value(&b, g_variant_new_string(text));
  }
  return g_variant_new("(v)", g_variant_new_variant(g_variant_builder_end(&b)));
}

// The desktop's layout against mocks: GNOME settings in a keyfile, GNOME Shell, the KDE layout
// service, KWin and IBus on buses of their own, a compositor and Xvfb.
class DetectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config_ = new test_support::TempDir();
    setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  static void TearDownTestSuite() {
    delete config_;
    config_ = nullptr;
  }
  void SetUp() override {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    unsetenv("IBUS_ADDRESS");
    settings_ = g_settings_new("org.gnome.desktop.input-sources");
    set("per-window", "false");
    set("xkb-options", "['compose:ralt']");
  }
  void TearDown() override {
    g_settings_sync();
    g_object_unref(settings_);
  }
  void set(const char* key, const char* value) {
    GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(schema_key(key)), value,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(parsed, nullptr) << key;
    ASSERT_TRUE(g_settings_set_value(settings_, key, parsed)) << key;
    g_settings_sync();
  }
  GSettingsSchemaKey* schema_key(const char* key) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings_, "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
    g_settings_schema_unref(schema);
    keys_.push_back(k);
    return k;
  }
  std::unique_ptr<BusMock> gnome() {
    return std::make_unique<BusMock>(
        bus_->address(), std::vector{object("org.gnome.Shell", "/org/gnome/Shell", kShellXml)});
  }
  ~DetectionTest() override {
    for (auto* k : keys_) g_settings_schema_key_unref(k);
  }

  static test_support::TempDir* config_;
  test_support::TempDir runtime_;
  std::unique_ptr<test_support::DbusSession> bus_;
  GSettings* settings_ = nullptr;
  std::vector<GSettingsSchemaKey*> keys_;
};
test_support::TempDir* DetectionTest::config_ = nullptr;

XkbNames names_of(const Detection& d) {
  EXPECT_TRUE(d) << (d ? "" : d.error().text);
  if (!d) return {};
  EXPECT_TRUE(std::holds_alternative<XkbNames>(*d));
  return std::holds_alternative<XkbNames>(*d) ? std::get<XkbNames>(*d) : XkbNames{};
}

TEST_F(DetectionTest, GnomeInputSources) {
  auto shell = gnome();
  struct Case {
    const char* name;
    const char* sources;
    const char* mru;
    const char* layout;
    const char* variant;
  } cases[] = {
      {"one source with a variant", "[('xkb', 'de+nodeadkeys')]", "@a(ss) []", "de", "nodeadkeys"},
      {"the MRU order", "[('xkb', 'us'), ('xkb', 'de')]", "[('xkb', 'de'), ('xkb', 'us')]", "de",
       ""},
      {"MRU entries not among the sources", "[('xkb', 'us'), ('xkb', 'fr')]",
       "[('xkb', 'de'), ('xkb', 'fr')]", "fr", ""},
      {"nothing in common", "[('xkb', 'us'), ('xkb', 'fr')]", "[('xkb', 'de')]", "us", ""},
      {"no sources", "@a(ss) []", "[('xkb', 'de')]", "us", ""},
  };
  for (const auto& c : cases) {
    set("sources", c.sources);
    set("mru-sources", c.mru);
    const auto names = names_of(detect_desktop_layout_sources());
    EXPECT_EQ(names.layout, c.layout) << c.name;
    EXPECT_EQ(names.variant, c.variant) << c.name;
    EXPECT_EQ(names.options, "compose:ralt") << c.name;
  }

  set("per-window", "true");
  set("sources", "[('xkb', 'us'), ('xkb', 'de')]");
  auto unreliable = detect_desktop_layout_sources();
  ASSERT_FALSE(unreliable);
  EXPECT_TRUE(unreliable.error().unreliable);
  EXPECT_EQ(unreliable.error().text,
            "GNOME per-window input sources cannot be determined from persisted MRU");
  set("sources", "[('xkb', 'de')]");  // one source: per-window is not read
  EXPECT_EQ(names_of(detect_desktop_layout_sources()).layout, "de");

  set("per-window", "false");
  set("sources", "[('xkb', '+x')]");
  EXPECT_EQ(detect_desktop_layout_sources().error().text, "GNOME input source has an empty layout");
  set("sources", "[('other', 'x')]");
  EXPECT_EQ(detect_desktop_layout_sources().error().text,
            "Unsupported GNOME input source type: other");
}

TEST_F(DetectionTest, IbusEngines) {
  auto shell = gnome();
  auto ibus_bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  ASSERT_TRUE(ibus_bus);
  std::string layout = "default";
  std::string engine = "anthy";
  BusMock ibus((*ibus_bus)->address(), {object("org.freedesktop.IBus", "/org/freedesktop/IBus",
                                               kPropertiesXml, [&](const std::string&, GVariant*) {
                                                 return engine_description(engine.c_str(),
                                                                           layout.c_str());
                                               })});
  setenv("IBUS_ADDRESS", (*ibus_bus)->address().c_str(), 1);
  set("sources", "[('ibus', 'anthy')]");
  set("mru-sources", "@a(ss) []");

  MiniCompositor compositor({1, 7, WL_SEAT_CAPABILITY_KEYBOARD, 1, std::string("km\0", 3), 3});
  setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
  auto own = detect_desktop_layout_sources();
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(*own, LayoutSource(WaylandKeymap{std::nullopt, std::string("km\0", 3)}));

  layout = "jp";
  EXPECT_EQ(names_of(detect_desktop_layout_sources()).layout, "jp");

  engine = "mozc";
  auto other = detect_desktop_layout_sources();
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().unreliable);
  EXPECT_EQ(other.error().text, "MRU-selected IBus engine is not currently active");
}

// A session bus or IBus daemon that takes the connection but never answers, or answers only the
// authentication, ends detection with an error: the refresh holds the lock every key waits
// behind, so a hung connect would hold the peer's input for as long as the daemon hangs.
TEST_F(DetectionTest, SilentBusesEndDetection) {
  auto shell = gnome();
  set("sources", "[('ibus', 'anthy')]");
  set("mru-sources", "@a(ss) []");
  const std::string session = bus_->address();
  for (const bool handshake : {false, true}) {
    for (const bool ibus : {false, true}) {
      const std::string name = std::string(ibus ? "IBus" : "session bus") +
                               (handshake ? " answering the handshake only" : " never answering");
      SilentBus silent(runtime_.path() / "silent", handshake);
      setenv("DBUS_SESSION_BUS_ADDRESS", ibus ? session.c_str() : silent.address().c_str(), 1);
      setenv("IBUS_ADDRESS", silent.address().c_str(), 1);
      std::promise<Detection> done;
      auto detection = done.get_future();
      std::thread detect([&done] { done.set_value(detect_desktop_layout_sources()); });
      const bool ended = detection.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      silent.stop();  // a detection still waiting is reset
      detect.join();
      EXPECT_TRUE(ended) << name << ": detection waited on the silent bus";
      const Detection d = detection.get();
      ASSERT_FALSE(d) << name;
      EXPECT_FALSE(d.error().unreliable) << name;
      EXPECT_EQ(d.error().text, "Timeout was reached") << name;
    }
  }
  unsetenv("IBUS_ADDRESS");
}

TEST_F(DetectionTest, KdeKwinAndXwayland) {
  MiniCompositor compositor({1, 7, WL_SEAT_CAPABILITY_KEYBOARD, 1, std::string("kde\0", 4), 4});
  setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
  {
    BusMock kde(bus_->address(),
                {object("org.kde.keyboard", "/Layouts", kLayoutsXml,
                        [](const std::string&, GVariant*) { return g_variant_new("(u)", 1u); })});
    auto d = detect_desktop_layout_sources();
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(*d, LayoutSource(WaylandKeymap{1u, std::string("kde\0", 4)}));
  }
  {
    BusMock kwin(bus_->address(), {object("org.kde.KWin", "/KWin", kKwinXml)});
    auto d = detect_desktop_layout_sources();
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(*d, LayoutSource(WaylandKeymap{std::nullopt, std::string("kde\0", 4)}));
  }
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb);
  setenv("XAUTHORITY", (*xvfb)->xauthority().c_str(), 1);
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  auto d = detect_desktop_layout_sources();
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_TRUE(std::holds_alternative<XwaylandKeymap>(*d));

  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(detect_desktop_layout_sources());
}

}  // namespace
}  // namespace libquorvane::server::uinput::layout
