// unit
// The per-user server's uinput keyboard and mouse clients and the range update, against the
// root service's channels on real sockets (with the recording device) and against a scripted
// service for the answers a sound service never gives.

#include "src/server/uinput/uinput_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_test_support.h"
#include "src/server/uinput/mouse_resolution.h"
#include "src/server/uinput/uinput_host_fixture.h"

namespace libquorvane::server::uinput {
namespace {

using ipc::Data;
using vqz_common::log::LogCapture;

// A table of the host layout: '€' needs Right Alt (XKB 108), 'A' needs Shift (50), '@' needs
// Right Alt and Shift (Level 3 first); 'ß' cannot be typed.
class FakeLayout final : public LayoutLookup {
 public:
  bool available = true;
  std::vector<LayoutLockState> states;
  bool layout_table_available() override { return available; }
  base::Result<LayoutKeys> lookup_layout_character(const LayoutLockState& state,
                                                   char32_t c) override {
    states.push_back(state);
    switch (c) {
      case U'€':
        return LayoutKeys{{108}, Key::raw_code(26 + 8)};
      case U'A':
        return LayoutKeys{{50}, Key::raw_code(38)};
      case U'a':
        return LayoutKeys{{}, Key::raw_code(38)};
      case U'@':
        return LayoutKeys{{108, 50}, Key::raw_code(24 + 8)};
      case U'b':
        return LayoutKeys{{}, Key::raw_code(56)};
      default:
        return base::make_error("Character cannot be generated in the detected XKB layout");
    }
  }
};

class UinputClientTest : public ::testing::Test {
 protected:
  UinputClientTest() {
    LogCapture::get().clear();
    host.start();
  }

  // The events the keyboard's device has had since the last call.
  std::vector<std::string> new_events(std::size_t device = 0) {
    auto all = host.port().events(device);
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_[device]),
                                 all.end());
    seen_[device] = all.size();
    return out;
  }
  // Waits until the device has `n` new events.
  void wait_events(std::size_t n, std::size_t device = 0) {
    ASSERT_TRUE(host.port().wait_until([&](const testing::FakeUinputPort& p) {
      return p.events(device).size() >= seen_[device] + n;
    }));
  }

  ipc::testing::IpcTestApp app;
  testing::UinputHost host;
  std::map<std::size_t, std::size_t> seen_;
};

std::vector<std::string> key(int code, int value) {
  return {fmt::format("EV_KEY {} {}", code, value), "EV_SYN 0 0"};
}
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(UinputClientTest, MouseRequestsReachTheDevice) {
  ASSERT_TRUE(ipc::testing::run(set_uinput_resolution(0, 1919, 0, 1079)));
  EXPECT_EQ(host.ranges().get(), (AxisRanges{0, 1919, 0, 1079}));
  auto mouse = connect_uinput_mouse();
  ASSERT_TRUE(mouse) << mouse.error().message();
  (*mouse)->mouse_move_relative(5, -5);
  wait_events(3);
  EXPECT_EQ(new_events(), (std::vector<std::string>{"EV_REL 0 3", "EV_REL 1 -2", "EV_SYN 0 0"}));
  (*mouse)->mouse_scroll_y(-3);
  wait_events(6);
  EXPECT_EQ(new_events(), join({{"EV_REL 8 1", "EV_SYN 0 0"},
                                {"EV_REL 8 1", "EV_SYN 0 0"},
                                {"EV_REL 8 1", "EV_SYN 0 0"}}));
  EXPECT_TRUE((*mouse)->mouse_down(MouseButton::Left));
  (*mouse)->mouse_up(MouseButton::Left);
  (*mouse)->mouse_click(MouseButton::Back);  // written as nothing
  (*mouse)->mouse_scroll_x(4);               // likewise
  (*mouse)->mouse_move_to(10, 20);
  wait_events(7);
  EXPECT_EQ(new_events(),
            join({key(272, 1), key(272, 0), {"EV_ABS 0 10", "EV_ABS 1 20", "EV_SYN 0 0"}}));
}

TEST_F(UinputClientTest, RangeUpdateRefreshesTheInstalledMouse) {
  ASSERT_TRUE(ipc::testing::run(set_uinput_resolution(0, 1919, 0, 1079)));
  auto connected = connect_uinput_mouse();
  ASSERT_TRUE(connected);
  std::unique_ptr<keyvane::CustomMouse> installed = std::move(*connected);
  std::mutex input_lock;
  auto with_mouse = [&](const std::function<base::Result<void>(keyvane::CustomMouse*)>& body) {
    std::lock_guard lock(input_lock);
    return body(installed.get());
  };
  ASSERT_TRUE(host.port().wait_until(
      [](const testing::FakeUinputPort& p) { return p.device_count() == 1; }));
  vqz_common::runtime::BlockingPool pool(kMouseResolutionThreads);
  const auto lane = pool.lane(kMouseResolutionThreads);
  auto updated = ipc::testing::run(update_mouse_resolution(0, 3839, 0, 2159, with_mouse, lane));
  ASSERT_TRUE(updated) << updated.error();
  auto devices = host.port().devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0].destroyed);
  EXPECT_EQ(devices[1].abs.at(0).absinfo.maximum, 3839);
  EXPECT_EQ(devices[1].abs.at(1).absinfo.maximum, 2159);

  // Without a custom mouse only the ranges go; with another kind of mouse the update fails after
  // them.
  installed.reset();
  EXPECT_TRUE(ipc::testing::run(update_mouse_resolution(0, 99, 0, 99, with_mouse, lane)));
  EXPECT_EQ(host.ranges().get(), (AxisRanges{0, 99, 0, 99}));
  struct OtherMouse final : keyvane::CustomMouse {
    void mouse_move_to(std::int32_t, std::int32_t) override {}
    void mouse_move_relative(std::int32_t, std::int32_t) override {}
    base::Result<void> mouse_down(MouseButton) override { return {}; }
    void mouse_up(MouseButton) override {}
    void mouse_click(MouseButton) override {}
    void mouse_scroll_x(std::int32_t) override {}
    void mouse_scroll_y(std::int32_t) override {}
  };
  installed = std::make_unique<OtherMouse>();
  auto refused = ipc::testing::run(update_mouse_resolution(0, 5, 0, 5, with_mouse, lane));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to downcast custom mouse to UInputMouse");
  EXPECT_EQ(host.ranges().get(), (AxisRanges{0, 5, 0, 5}));
}

TEST_F(UinputClientTest, KeysAndKeyStatesThroughTheService) {
  auto keyboard = connect_uinput_keyboard(nullptr);
  ASSERT_TRUE(keyboard);
  auto& kb = **keyboard;
  ASSERT_TRUE(kb.key_down(Key::named(Key::Name::Control)));
  kb.key_up(Key::named(Key::Name::Control));
  kb.key_click(Key::raw_code(38));  // the service clicks no raw key
  kb.key_down(Key::raw_code(38));
  wait_events(6);
  EXPECT_EQ(new_events(), join({key(29, 1), key(29, 0), key(30, 1)}));
  EXPECT_TRUE(kb.get_key_state(Key::raw_code(38)));
  EXPECT_FALSE(kb.get_key_state(Key::named(Key::Name::CapsLock)));
  host.port().set_leds(0, LedBits{1u << LED_CAPSL, 0});
  EXPECT_TRUE(kb.get_key_state(Key::named(Key::Name::CapsLock)));
  // Without a layout table characters go to the service as they are.
  kb.key_sequence("hi");
  kb.key_click(Key::character(U'A'));
  wait_events(3 + 3 + 2 + 3 + 2);
  EXPECT_EQ(new_events(), join({{"EV_KEY 35 1", "EV_KEY 35 0", "EV_SYN 0 0"},
                                {"EV_KEY 23 1", "EV_KEY 23 0", "EV_SYN 0 0"},
                                key(42, 1),
                                {"EV_KEY 30 1", "EV_KEY 30 0", "EV_SYN 0 0"},
                                key(42, 0)}));
}

TEST_F(UinputClientTest, LayoutCharactersPressTheirModifiersAndReleaseThemInReverse) {
  FakeLayout layout;
  auto keyboard = connect_uinput_keyboard(&layout);
  ASSERT_TRUE(keyboard);
  auto& kb = **keyboard;
  ASSERT_TRUE(host.port().wait_until([](const testing::FakeUinputPort& p) {
    return p.device_count() == 1 && p.devices()[0].event_fd >= 0;
  }));
  // '@' with Shift already down: only Right Alt is pressed for it.
  host.port().set_key(0, 42, true);
  kb.key_click(Key::character(U'@'));
  wait_events(8);
  EXPECT_EQ(new_events(), join({key(100, 1), key(24, 1), key(24, 0), key(100, 0)}));
  host.port().set_key(0, 42, false);
  EXPECT_TRUE(kb.held_layout_characters().empty());

  // Control held: the lock state carries Shift's state for shortcuts.
  host.port().set_key(0, 29, true);
  ASSERT_TRUE(kb.key_down(Key::character(U'€')));
  EXPECT_EQ(layout.states.back(), (LayoutLockState{false, false, false}));
  host.port().set_key(0, 29, false);
  // Pressed twice, released once: the remembered keys go again, one entry, one release.
  ASSERT_TRUE(kb.key_down(Key::character(U'€')));
  EXPECT_EQ(kb.held_layout_characters().size(), 1u);
  kb.key_up(Key::character(U'€'));
  EXPECT_TRUE(kb.held_layout_characters().empty());
  kb.key_up(Key::character(U'€'));  // nothing held: nothing sent
  wait_events(12);
  EXPECT_EQ(new_events(),
            join({key(100, 1), key(26, 1), key(100, 1), key(26, 1), key(26, 0), key(100, 0)}));

  // A text with a character the layout lacks: the others are typed, the error logged once.
  kb.key_sequence("aßb");
  wait_events(8);
  EXPECT_EQ(new_events(), join({key(30, 1), key(30, 0), key(48, 1), key(48, 0)}));
  const auto log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log,
                              "Uinput layout-aware keyboard input failed: Character cannot be "
                              "generated in the detected XKB layout"),
            1u);
  EXPECT_EQ(LogCapture::count(log, "ß"), 0u);
}

// ---- a scripted service ----

// The service end of a socket pair: each value the client sends is recorded and handed to
// `answer`, which may send frames back or close the connection.
class ScriptedService {
 public:
  using Answer = std::function<void(const Data& request, ScriptedService& self)>;
  explicit ScriptedService(Answer answer) : answer_(std::move(answer)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("pair");
    client_fd_ = fds[0];
    thread_ = std::thread([this, fd = fds[1]] {
      connection_ = runtime_.adopt(fd);
      for (;;) {
        auto next = runtime_.run(ipc::ipc_next(connection_));
        if (!next) break;
        if (!*next) continue;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(ipc::data_text_form(**next));
        }
        answer_(**next, *this);
        if (!connection_.is_open()) break;
      }
    });
  }
  ~ScriptedService() {
    ::shutdown(client_fd_, SHUT_RDWR);
    thread_.join();
  }
  int take_client_fd() { return std::exchange(client_fd_, -1); }
  void reply(const Data& value) { (void)runtime_.run(ipc::ipc_send(connection_, value)); }
  void close() { connection_.close(); }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  Answer answer_;
  ClientRuntime runtime_;
  ipc::IpcConnection connection_;
  std::thread thread_;
  int client_fd_ = -1;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

Data state_error(std::string text) {
  return Data{ipc::data::KeyboardResponse{
      ipc::DataKeyboardResponse{ipc::keyboard_response::GetKeyStateError{std::move(text)}}}};
}

TEST(UinputClientAnswers, KeyStateFailuresAnswerFalseWithTheirError) {
  struct Case {
    const char* what;
    ScriptedService::Answer answer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the service's error",
       [](const Data&, ScriptedService& s) { s.reply(state_error("Input/output error")); },
       "Failed to get key state Failed to query uinput key state: Input/output error"},
      {"no answer", [](const Data&, ScriptedService&) {},
       "Failed to get key state FATAL error, wait keyboard result timeout deadline has elapsed, "
       "1000"},
      {"the connection closes", [](const Data&, ScriptedService& s) { s.close(); },
       "Failed to get key state FATAL error, wait keyboard result, receive None"},
      {"another value", [](const Data&, ScriptedService& s) { s.reply(Data{ipc::data::Empty{}}); },
       "Failed to get key state FATAL error, wait keyboard result other response: Empty"},
  };
  for (const auto& c : cases) {
    LogCapture::get().clear();
    ScriptedService service(c.answer);
    UInputKeyboard keyboard(service.take_client_fd());
    EXPECT_FALSE(keyboard.get_key_state(Key::named(Key::Name::CapsLock))) << c.what;
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), c.error), 1u) << c.what << "\n"
                                                                        << LogCapture::get().text();
  }
}

// A service that answers a key-state question only after the client gave up on it: the late
// answer is not taken for the answer of the next question, nor is any later one shifted.
TEST(UinputClientAnswers, ALateKeyStateAnswerIsNotTakenForTheNextOne) {
  int questions = 0;
  auto state = [](bool down) {
    return Data{ipc::data::KeyboardResponse{
        ipc::DataKeyboardResponse{ipc::keyboard_response::GetKeyState{down}}}};
  };
  ScriptedService service([&](const Data&, ScriptedService& s) {
    ++questions;
    if (questions == 1) return;  // answered late, with the second
    if (questions == 2) s.reply(state(true));
    s.reply(state(questions == 3));
  });
  UInputKeyboard keyboard(service.take_client_fd());
  (void)keyboard.get_key_state(Key::named(Key::Name::CapsLock));
  EXPECT_FALSE(keyboard.get_key_state(Key::named(Key::Name::Shift)));
  EXPECT_TRUE(keyboard.get_key_state(Key::named(Key::Name::Control)));
  EXPECT_FALSE(keyboard.get_key_state(Key::named(Key::Name::Alt)));
}

TEST(UinputClientAnswers, LayoutPressAsksTheLockStateAndItsModifiersFirst) {
  // The service answers every state question "up".
  ScriptedService service([](const Data& request, ScriptedService& s) {
    const auto* keyboard = request.get<ipc::data::Keyboard>();
    if (keyboard == nullptr) return;
    if (std::holds_alternative<ipc::keyboard::GetKeyState>(keyboard->value.value)) {
      s.reply(Data{ipc::data::KeyboardResponse{
          ipc::DataKeyboardResponse{ipc::keyboard_response::GetKeyState{false}}}});
    }
  });
  FakeLayout layout;
  UInputKeyboard keyboard(service.take_client_fd(), &layout);
  ASSERT_TRUE(keyboard.key_down(Key::character(U'@')));
  for (int i = 0; i < 500 && service.received().size() < 10; ++i) ::usleep(10000);
  const auto received = service.received();
  // CapsLock, NumLock, Control, Alt, Meta; the two modifiers; then the presses.
  ASSERT_EQ(received.size(), 10u);
  EXPECT_EQ(received[7], "Keyboard(KeyDown(Raw(108)))");
  EXPECT_EQ(received[8], "Keyboard(KeyDown(Raw(50)))");
  EXPECT_EQ(received[9], "Keyboard(KeyDown(Raw(32)))");
}

TEST(UinputClientAnswers, RefreshAnswersOtherThanEmptyFail) {
  struct Case {
    const char* what;
    ScriptedService::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Empty", [](const Data&, ScriptedService& s) { s.reply(Data{ipc::data::Empty{}}); }, ""},
      {"another value", [](const Data&, ScriptedService& s) { s.reply(Data{ipc::data::Close{}}); },
       "unexpected uinput mouse refresh response: Close"},
      {"closed", [](const Data&, ScriptedService& s) { s.close(); },
       "uinput mouse refresh failed, connection closed"},
      {"silent", [](const Data&, ScriptedService&) {},
       "uinput mouse refresh timeout 1000, deadline has elapsed"},
  };
  for (const auto& c : cases) {
    ScriptedService service(c.answer);
    UInputMouse mouse(service.take_client_fd());
    auto refreshed = mouse.refresh();
    if (c.error.empty()) {
      EXPECT_TRUE(refreshed) << c.what;
    } else {
      ASSERT_FALSE(refreshed) << c.what;
      EXPECT_EQ(refreshed.error().message(), c.error) << c.what;
    }
  }
}

TEST(UinputRangeUpdate, ASilentOrMissingRootServiceFailsTheUpdate) {
  ipc::testing::IpcTestApp app;
  auto nothing = [](const std::function<base::Result<void>(keyvane::CustomMouse*)>& body) {
    return body(nullptr);
  };
  vqz_common::runtime::BlockingPool pool(kMouseResolutionThreads);
  const auto lane = pool.lane(kMouseResolutionThreads);
  // No control channel at all.
  EXPECT_FALSE(ipc::testing::run(update_mouse_resolution(0, 1, 0, 1, nothing, lane)));
  // A control channel that takes the ranges and never answers: a socket that listens and never
  // accepts (the kernel completes the connect and buffers the request).
  const std::string path = vqz_common::config::ipc_path("_uinput_control");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  auto updated = ipc::testing::run(update_mouse_resolution(0, 1, 0, 1, nothing, lane));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), ipc::kDeadlineElapsed);
  ::close(listening);
}

}  // namespace
}  // namespace libquorvane::server::uinput
