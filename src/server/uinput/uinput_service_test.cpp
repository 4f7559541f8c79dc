// unit
// The three uinput channels over real sockets with a recording device port: the message table,
// the devices' identities and ioctl order, the key and LED state answers, the peer check.

#include "src/server/uinput/uinput_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_test_support.h"
#include "src/server/uinput/fake_uinput_port.h"
#include "src/server/uinput/uinput_client.h"
#include "src/server/uinput/uinput_host_fixture.h"

namespace libquorvane::server::uinput {
namespace {

using ipc::Data;
using testing::FakeUinputPort;
using vqz_common::log::LogCapture;

// One client connection, driven from the test thread on a runtime of its own.
class Client {
 public:
  explicit Client(const std::string& postfix) {
    auto connected =
        runtime_.run(ipc::connect_ipc_path(vqz_common::config::ipc_path(postfix), 1000));
    if (connected) connection_ = std::move(*connected);
    if (!connected) throw std::runtime_error("no connection to " + postfix);
  }
  ~Client() { connection_.close(); }
  bool connected() const { return connection_.is_open(); }
  void send(const Data& value) {
    auto sent = runtime_.run(ipc::ipc_send(connection_, value));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  void send_raw_frame(std::string bytes) {
    std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
    ASSERT_TRUE(runtime_.run(connection_.send_frame(payload)));
  }
  base::Result<std::optional<Data>> next(std::uint64_t ms = 2000) {
    return runtime_.run(ipc::next_timeout(connection_, ms));
  }
  // A send that may fail (the service may end the connection while it is written).
  base::Result<void> try_send(const Data& value) {
    return runtime_.run(ipc::ipc_send(connection_, value));
  }
  void close() { connection_.close(); }

 private:
  ClientRuntime runtime_;
  ipc::IpcConnection connection_;
};

Data keyboard(ipc::DataKeyboard request) { return Data{ipc::data::Keyboard{std::move(request)}}; }
Data key_down(Key key) { return keyboard({ipc::keyboard::KeyDown{key}}); }
Data key_up(Key key) { return keyboard({ipc::keyboard::KeyUp{key}}); }
Data key_click(Key key) { return keyboard({ipc::keyboard::KeyClick{key}}); }
Data sequence(std::string text) { return keyboard({ipc::keyboard::Sequence{std::move(text)}}); }
Data key_state(Key key) { return keyboard({ipc::keyboard::GetKeyState{key}}); }
Data mouse(ipc::DataMouse request) { return Data{ipc::data::Mouse{std::move(request)}}; }
Data resolution(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return Data{ipc::data::Control{ipc::DataControl{ipc::control::Resolution{a, b, c, d}}}};
}
Key named(Key::Name n) { return Key::named(n); }

std::optional<bool> state_answer(const base::Result<std::optional<Data>>& reply) {
  if (!reply || !*reply) return std::nullopt;
  const auto* response = (*reply)->get<ipc::data::KeyboardResponse>();
  if (response == nullptr) return std::nullopt;
  const auto* state = std::get_if<ipc::keyboard_response::GetKeyState>(&response->value.value);
  if (state == nullptr) return std::nullopt;
  return state->value;
}

class UinputServiceTest : public ::testing::Test {
 protected:
  UinputServiceTest() { LogCapture::get().clear(); }

  // Sends `value` on the keyboard connection, then a key-state question, and answers the
  // events the value wrote (the question is the barrier: requests are handled in order).
  std::vector<std::string> keyboard_events(Client& client, const Data& value) {
    const auto before = port.events(0).size();
    client.send(value);
    client.send(key_state(named(Key::Name::Tab)));
    EXPECT_EQ(state_answer(client.next()), false);
    auto all = port.events(0);
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  ipc::testing::IpcTestApp app;
  testing::UinputHost host;
  FakeUinputPort& port = host.port();
  AxisRangesRecord& ranges = host.ranges();
  base::FakeClock& clock = host.clock();
};

TEST_F(UinputServiceTest, KeyboardDeviceIdentityBitsAndCallOrder) {
  host.start();
  Client client("_uinput_keyboard");
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) {
    return p.device_count() == 1 && p.devices()[0].event_fd >= 0;
  }));
  const auto device = port.devices()[0];
  const std::vector<std::string> expected = {
      "open /dev/uinput",
      "UI_SET_EVBIT 1",
      "UI_SET_EVBIT 17",
      "UI_SET_LEDBIT 0",
      "UI_SET_LEDBIT 1",
      "UI_SET_LEDBIT 2",
      "UI_SET_EVBIT 4",
      "UI_SET_MSCBIT 4",
      "UI_DEV_SETUP 0x0003 0x1234 0x5678 0x0111 Quorvane UInput Keyboard",
      "UI_DEV_CREATE",
      "UI_GET_SYSNAME",
      "list_dir /sys/devices/virtual/input/" + device.sysname,
      fmt::format("open /dev/input/event{}", device.fd),
  };
  auto calls = port.calls();
  std::erase_if(calls, [](const std::string& line) { return line.starts_with("UI_SET_KEYBIT"); });
  EXPECT_EQ(calls, expected);
  const auto& keys = device.bits.at(UI_SET_KEYBIT);
  EXPECT_EQ(keys.size(), 545u);
  for (int code : {1, 83, 85, 194, 200, 248, 256, 272, 744 - 1})
    EXPECT_TRUE(keys.count(code)) << code;
  for (int code :
       {0,   84,  195, 199, 249, 255, 266, 271, 280, 287, 300, 302, 319, 329, 338, 351, 443, 447,
        452, 463, 485, 496, 507, 511, 543, 548, 559, 561, 575, 585, 591, 594, 607, 635, 703}) {
    EXPECT_FALSE(keys.count(code)) << code;
  }
  // The rest of the 80-byte name field is zero.
  const auto& name = device.setup->name;
  EXPECT_TRUE(std::all_of(name + std::strlen(kKeyboardName), name + UINPUT_MAX_NAME_SIZE,
                          [](char c) { return c == 0; }));
}

TEST_F(UinputServiceTest, KeyboardRequestsWriteTheirEvents) {
  host.start();
  Client client("_uinput_keyboard");
  struct Case {
    const char* what;
    Data request;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"Raw 38 down is KEY_A", key_down(Key::raw_code(38)), {"EV_KEY 30 1", "EV_SYN 0 0"}},
      {"Raw 38 up", key_up(Key::raw_code(38)), {"EV_KEY 30 0", "EV_SYN 0 0"}},
      {"Raw below the XKB offset", key_down(Key::raw_code(7)), {}},
      {"Raw 8 is code 0", key_down(Key::raw_code(8)), {"EV_KEY 0 1", "EV_SYN 0 0"}},
      {"a click of Raw writes nothing", key_click(Key::raw_code(38)), {}},
      {"named key", key_down(named(Key::Name::F11)), {"EV_KEY 87 1", "EV_SYN 0 0"}},
      {"unmapped key", key_down(named(Key::Name::Command)), {}},
      {"click of a named key in one write",
       key_click(named(Key::Name::Return)),
       {"EV_KEY 28 1", "EV_KEY 28 0", "EV_SYN 0 0"}},
      {"Layout A down holds Shift",
       key_down(Key::character(U'A')),
       {"EV_KEY 42 1", "EV_SYN 0 0", "EV_KEY 30 1", "EV_SYN 0 0"}},
      {"Layout A up releases Shift last",
       key_up(Key::character(U'A')),
       {"EV_KEY 30 0", "EV_SYN 0 0", "EV_KEY 42 0", "EV_SYN 0 0"}},
      {"Layout beyond ASCII", key_down(Key::character(U'é')), {}},
      {"click of Layout types it",
       key_click(Key::character(U'~')),
       {"EV_KEY 42 1", "EV_SYN 0 0", "EV_KEY 41 1", "EV_KEY 41 0", "EV_SYN 0 0", "EV_KEY 42 0",
        "EV_SYN 0 0"}},
      {"sequence skips the line feed",
       sequence("a\nb"),
       {"EV_KEY 30 1", "EV_KEY 30 0", "EV_SYN 0 0", "EV_KEY 48 1", "EV_KEY 48 0", "EV_SYN 0 0"}},
      {"empty sequence", sequence(""), {}},
      {"accented letter", sequence("é"), {}},
      {"bytes that are not UTF-8", sequence(std::string("\xff\xfe", 2)), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyboard_events(client, c.request), c.events) << c.what;
  }
  const auto log = LogCapture::get().text();
  EXPECT_EQ(
      LogCapture::count(log, "Invalid Raw keycode 7 (must be >= 8 due to XKB offset), skipping"),
      1u);
  EXPECT_EQ(LogCapture::count(log,
                              "Skipping non-ASCII character in uinput service (no clipboard "
                              "access)"),
            4u);  // the line feed, é, and the two broken bytes
  EXPECT_EQ(LogCapture::count(log, "Skipping non-ASCII character key down in uinput service"), 1u);
}

TEST_F(UinputServiceTest, NoLogLineShowsWhatWasTyped) {
  host.start();
  Client client("_uinput_keyboard");
  port.fail_always("write");  // Shift warnings and dropped errors on every path
  for (const auto& value : {key_down(Key::character(U'Q')), key_up(Key::character(U'Q')),
                            sequence("Zebra?"), key_click(Key::character(U'Q')),
                            key_down(Key::raw_code(62)), key_state(Key::raw_code(62))}) {
    client.send(value);
  }
  client.send(key_state(named(Key::Name::Tab)));
  ASSERT_TRUE(client.next());
  const auto log = LogCapture::get().text();
  EXPECT_NE(LogCapture::count(log, "failed to press Shift for '<redacted>'"), 0u);
  EXPECT_NE(LogCapture::count(log, "failed to release Shift for '<redacted>'"), 0u);
  EXPECT_NE(LogCapture::count(log, "handle_keyboard received: KeyDown(Layout(<redacted>))"), 0u);
  EXPECT_NE(LogCapture::count(log, "handle_keyboard received: Sequence(len=6)"), 0u);
  EXPECT_NE(LogCapture::count(log, "handle_keyboard received: KeyDown(Raw(<redacted>))"), 0u);
  for (std::string_view secret : {"'Q'", "Zebra", "KEY_Q", "KEY_Z", "(62)", "evdev=KEY_"}) {
    EXPECT_EQ(LogCapture::count(log, secret), 0u) << secret;
  }
}

TEST_F(UinputServiceTest, KeyStateAnswers) {
  host.start();
  Client client("_uinput_keyboard");
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) {
    return p.device_count() == 1 && p.devices()[0].event_fd >= 0;
  }));
  port.set_leds(0, LedBits{1u << LED_CAPSL, 0});
  auto ask = [&](Key key) {
    client.send(key_state(key));
    return state_answer(client.next());
  };
  EXPECT_EQ(ask(named(Key::Name::CapsLock)), true);
  EXPECT_EQ(ask(named(Key::Name::NumLock)), false);
  port.set_key(0, 54, true);   // right Shift
  port.set_key(0, 100, true);  // right Alt
  port.set_key(0, 15, true);   // Tab
  EXPECT_EQ(ask(named(Key::Name::Shift)), true);
  EXPECT_EQ(ask(named(Key::Name::Alt)), true);
  EXPECT_EQ(ask(named(Key::Name::RightShift)), false);
  EXPECT_EQ(ask(named(Key::Name::Control)), false);
  EXPECT_EQ(ask(named(Key::Name::Tab)), false);
  EXPECT_EQ(ask(Key::raw_code(62)), true);  // 54 + 8
  EXPECT_EQ(ask(Key::raw_code(7)), false);
  EXPECT_EQ(ask(Key::raw_code(8 + 768)), false);
  EXPECT_EQ(ask(Key::raw_code(65535)), false);

  port.fail_always("EVIOCGKEY", "Input/output error");
  port.fail_always("EVIOCGLED", "Input/output error");
  EXPECT_EQ(ask(named(Key::Name::CapsLock)), false);
  EXPECT_EQ(ask(named(Key::Name::Shift)), false);
  for (int i = 0; i < 3; ++i) {
    client.send(key_state(Key::raw_code(50)));
    auto reply = client.next();
    ASSERT_TRUE(reply && *reply);
    const auto* response = (*reply)->get<ipc::data::KeyboardResponse>();
    ASSERT_NE(response, nullptr);
    const auto* error =
        std::get_if<ipc::keyboard_response::GetKeyStateError>(&response->value.value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->value, "Input/output error");
  }
  clock.advance(std::chrono::seconds(5));
  client.send(key_state(Key::raw_code(50)));
  ASSERT_TRUE(client.next());
  const auto log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log,
                              "Failed to query uinput layout modifier state: Input/output "
                              "error"),
            2u);
  EXPECT_EQ(LogCapture::count(log,
                              "Failed to query uinput layout modifier state: Input/output "
                              "error (x3)"),
            1u);
}

TEST_F(UinputServiceTest, EachKeyboardConnectionHasItsOwnDeviceUntilItCloses) {
  host.start();
  Client first("_uinput_keyboard");
  Client second("_uinput_keyboard");
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) {
    auto d = p.devices();
    return d.size() == 2 && d[0].event_fd >= 0 && d[1].event_fd >= 0;
  }));
  // Frames that are not values are skipped; the connection stays.
  first.send_raw_frame("not json");
  first.send_raw_frame(std::string("\xc3\x28", 2));
  first.send(Data{ipc::data::Empty{}});
  first.send(key_down(named(Key::Name::Escape)));
  second.send(key_down(named(Key::Name::Tab)));
  ASSERT_TRUE(port.wait_until(
      [](const FakeUinputPort& p) { return p.events(0).size() == 2 && p.events(1).size() == 2; }));
  EXPECT_EQ(port.events(0), (std::vector<std::string>{"EV_KEY 1 1", "EV_SYN 0 0"}));
  EXPECT_EQ(port.events(1), (std::vector<std::string>{"EV_KEY 15 1", "EV_SYN 0 0"}));
  first.close();
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) {
    auto d = p.devices();
    return d[0].closed && d[0].event_closed;
  }));
  EXPECT_FALSE(port.devices()[1].closed);
  const auto log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log, "Unexpected data type in keyboard handler"), 1u);
  EXPECT_EQ(LogCapture::count(log, "UInput keyboard ipc connection closed: reset by the peer"), 1u);
}

TEST_F(UinputServiceTest, KeyboardDeviceFailuresCloseTheConnection) {
  struct Case {
    const char* step;
    std::function<void(FakeUinputPort&)> arrange;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"open", [](FakeUinputPort& p) { p.fail_at("open"); }, "Operation not permitted"},
      {"key bit", [](FakeUinputPort& p) { p.fail_at("UI_SET_KEYBIT", 300); },
       "Operation not permitted"},
      {"create", [](FakeUinputPort& p) { p.fail_at("UI_DEV_CREATE"); }, "Operation not permitted"},
      {"sysname not UTF-8", [](FakeUinputPort& p) { p.set_sysname_bytes("input\xff"); },
       "Failed to find event, err: "},
      {"no event entry", [](FakeUinputPort& p) { p.omit_event_entry(true); },
       "Failed to find event of input: /sys/devices/virtual/input/"},
  };
  for (const auto& c : cases) {
    LogCapture::get().clear();
    std::vector<libquorvane::server::uinput::testing::FakeDevice> devices;
    {
      testing::UinputHost fresh;
      c.arrange(fresh.port());
      fresh.start();
      Client client("_uinput_keyboard");
      auto reply = client.next();
      ASSERT_FALSE(reply) << c.step;
      EXPECT_EQ(reply.error().message(), ipc::kResetByPeer) << c.step;
      devices = fresh.port().devices();
    }
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                                std::string("Failed to create keyboard ") + c.error),
              1u)
        << c.step;
    // Every descriptor the failed set-up opened is closed.
    for (const auto& device : devices) EXPECT_TRUE(device.closed) << c.step;
  }
}

TEST_F(UinputServiceTest, ControlStoresTheRangesAndAnswersEmpty) {
  host.start();
  Client client("_uinput_control");
  client.send(Data{ipc::data::Close{}});  // dropped without an answer
  client.send(resolution(0, 1919, 0, 1079));
  auto reply = client.next();
  ASSERT_TRUE(reply && *reply);
  EXPECT_NE((*reply)->get<ipc::data::Empty>(), nullptr);
  EXPECT_EQ(ranges.get(), (AxisRanges{0, 1919, 0, 1079}));
  client.send(resolution(-5, 5, 7, -7));  // stored as received
  ASSERT_TRUE(client.next());
  EXPECT_EQ(ranges.get(), (AxisRanges{-5, 5, 7, -7}));
}

TEST_F(UinputServiceTest, MouseBeforeAnyResolutionIsClosedAtOnce) {
  host.start();
  Client client("_uinput_mouse");
  auto reply = client.next();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), ipc::kResetByPeer);
  EXPECT_EQ(port.device_count(), 0u);
}

class UinputMouseTest : public UinputServiceTest {
 protected:
  UinputMouseTest() { ranges.set(AxisRanges{0, 1919, 0, 1079}); }

  // Sends `request`, then a MoveTo as the barrier, and answers what the request wrote.
  std::vector<std::string> mouse_events(Client& client, const Data& request,
                                        std::size_t device = 0) {
    const auto before = port.events(device).size();
    client.send(request);
    client.send(mouse({ipc::mouse::MoveTo{-77, -77}}));
    const std::vector<std::string> barrier = {"EV_ABS 0 -77", "EV_ABS 1 -77", "EV_SYN 0 0"};
    EXPECT_TRUE(port.wait_until([&](const FakeUinputPort& p) {
      auto e = p.events(device);
      return e.size() >= before + 3 && std::equal(barrier.begin(), barrier.end(), e.end() - 3);
    }));
    auto all = port.events(device);
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end() - 3};
  }
};

TEST_F(UinputMouseTest, MouseDeviceIdentityAndCallOrder) {
  host.start();
  Client client("_uinput_mouse");
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) {
    auto c = p.calls();
    return !c.empty() && c.back() == "pause 300ms";
  }));
  const std::vector<std::string> expected = {
      "open /dev/uinput",  "UI_SET_EVBIT 1",
      "UI_SET_KEYBIT 272", "UI_SET_KEYBIT 273",
      "UI_SET_KEYBIT 274", "UI_SET_EVBIT 3",
      "UI_SET_ABSBIT 0",   "UI_ABS_SETUP 0 0 1919",
      "UI_SET_ABSBIT 1",   "UI_ABS_SETUP 1 0 1079",
      "UI_SET_EVBIT 2",    "UI_SET_RELBIT 0",
      "UI_SET_RELBIT 1",   "UI_SET_RELBIT 8",
      "UI_SET_RELBIT 6",   "UI_DEV_SETUP 0x0006 0x2222 0x3333 0x0000 mouce-library-fake-mouse",
      "UI_DEV_CREATE",     "pause 300ms"};
  EXPECT_EQ(port.calls(), expected);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Create uinput mouce with rng_x: (0, 1919), rng_y: (0, 1079)"),
            1u);
}

TEST_F(UinputMouseTest, MouseRequestsWriteTheirEvents) {
  host.start();
  Client client("_uinput_mouse");
  using namespace ipc::mouse;
  auto repeat = [](std::vector<std::string> step, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), step.begin(), step.end());
    return out;
  };
  struct Case {
    const char* what;
    Data request;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"MoveTo", mouse({MoveTo{100, 200}}), {"EV_ABS 0 100", "EV_ABS 1 200", "EV_SYN 0 0"}},
      {"MoveRelative halves up",
       mouse({MoveRelative{5, -5}}),
       {"EV_REL 0 3", "EV_REL 1 -2", "EV_SYN 0 0"}},
      {"MoveRelative -1",
       mouse({MoveRelative{-1, -1}}),
       {"EV_REL 0 0", "EV_REL 1 0", "EV_SYN 0 0"}},
      {"MoveRelative extremes",
       mouse({MoveRelative{INT32_MAX, INT32_MIN}}),
       {"EV_REL 0 1073741824", "EV_REL 1 -1073741824", "EV_SYN 0 0"}},
      {"ScrollY 3", mouse({ScrollY{3}}), repeat({"EV_REL 8 -1", "EV_SYN 0 0"}, 3)},
      {"ScrollY -2", mouse({ScrollY{-2}}), repeat({"EV_REL 8 1", "EV_SYN 0 0"}, 2)},
      {"ScrollY 0", mouse({ScrollY{0}}), {}},
      {"ScrollY clamped", mouse({ScrollY{INT32_MAX}}), repeat({"EV_REL 8 -1", "EV_SYN 0 0"}, 64)},
      {"ScrollY smallest i32 clamped", mouse({ScrollY{INT32_MIN}}),
       repeat({"EV_REL 8 1", "EV_SYN 0 0"}, 64)},
      {"ScrollX ignored", mouse({ScrollX{5}}), {}},
      {"Down Back ignored", mouse({Down{MouseButton::Back}}), {}},
      {"Down Left", mouse({Down{MouseButton::Left}}), {"EV_KEY 272 1", "EV_SYN 0 0"}},
      {"Up Middle", mouse({Up{MouseButton::Middle}}), {"EV_KEY 274 0", "EV_SYN 0 0"}},
      {"Click Right",
       mouse({Click{MouseButton::Right}}),
       {"EV_KEY 273 1", "EV_SYN 0 0", "EV_KEY 273 0", "EV_SYN 0 0"}},
      {"a keyboard value is ignored", key_down(named(Key::Name::Alt)), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mouse_events(client, c.request), c.events) << c.what;
  // Every report is followed by its 1 ms pause.
  port.clear_calls();
  (void)mouse_events(client, mouse({ScrollY{2}}));
  const auto calls = port.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pause 1ms"), 3);  // two steps, the barrier
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Unexpected data type"), 0u);
}

TEST_F(UinputMouseTest, FailedWritesEndTheRequestButNotTheLoop) {
  host.start();
  Client client("_uinput_mouse");
  using namespace ipc::mouse;
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) { return p.device_count() == 1; }));
  port.fail_at("write", 1);
  EXPECT_EQ(mouse_events(client, mouse({Click{MouseButton::Left}})), std::vector<std::string>{});
  port.short_write(10);  // a record cut short is a failure too
  EXPECT_EQ(mouse_events(client, mouse({MoveTo{1, 2}})), std::vector<std::string>{});
  // A failed wheel step does not stop the next ones.
  port.fail_at("write", 1);
  EXPECT_EQ(mouse_events(client, mouse({ScrollY{2}})),
            (std::vector<std::string>{"EV_REL 8 -1", "EV_SYN 0 0"}));
  EXPECT_GE(LogCapture::count(LogCapture::get().text(),
                              "failed while trying to write to a file, "
                              "libquorvane::server::uinput::service:"),
            3u);
}

TEST_F(UinputMouseTest, RefreshReplacesTheDeviceOrKeepsTheOld) {
  host.start();
  Client client("_uinput_mouse");
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) { return p.device_count() == 1; }));
  ranges.set(AxisRanges{0, 3839, 0, 1079});
  client.send(mouse({ipc::mouse::Refresh{}}));
  auto reply = client.next();
  ASSERT_TRUE(reply && *reply);
  EXPECT_NE((*reply)->get<ipc::data::Empty>(), nullptr);
  auto devices = port.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices[0].destroyed && devices[0].closed);
  EXPECT_EQ(devices[1].abs.at(0).absinfo.maximum, 3839);
  EXPECT_EQ(mouse_events(client, mouse({ipc::mouse::MoveTo{5, 6}}), 1),
            (std::vector<std::string>{"EV_ABS 0 5", "EV_ABS 1 6", "EV_SYN 0 0"}));

  // An empty range still makes a device; a failed one answers nothing and the old one stays.
  ranges.set(AxisRanges{0, 0, 0, 0});
  port.fail_at("UI_DEV_CREATE");
  client.send(mouse({ipc::mouse::Refresh{}}));
  auto none = client.next(300);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), ipc::kDeadlineElapsed);
  devices = port.devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[2].closed);
  EXPECT_FALSE(devices[1].destroyed);
  EXPECT_EQ(mouse_events(client, mouse({ipc::mouse::MoveTo{7, 8}}), 1),
            (std::vector<std::string>{"EV_ABS 0 7", "EV_ABS 1 8", "EV_SYN 0 0"}));
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Failed to recreate uinput mouse, keeping current: Operation not "
                              "permitted"),
            1u);
  client.close();
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) { return p.devices()[1].destroyed; }));
}

// ---- the peer check ----

// A child that connects as uid 65534 `rounds[r]` times per round, each time until the refusal
// closes the connection unanswered; after each round it writes a byte on `done`, and before the
// next it waits for a byte on `go`.
pid_t connect_as_nobody(const std::string& path, std::vector<int> rounds, int go, int done) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!ipc::testing::become_user(65534, 65534)) ::_exit(2);
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    char byte = 0;
    if (r > 0 && ::read(go, &byte, 1) != 1) ::_exit(3);
    for (int i = 0; i < rounds[r]; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
      if (::read(fd, &byte, 1) != 0) ::_exit(5);
      ::close(fd);
    }
    if (::write(done, "d", 1) != 1) ::_exit(6);
  }
  ::_exit(0);
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(UinputServiceTest, AnotherUserIsRefusedWithARateLimitedWarning) {
  host.start();
  const std::string path = vqz_common::config::ipc_path("_uinput_keyboard");
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = connect_as_nobody(path, {10, 1}, go[0], done[0] == -1 ? -1 : done[1]);
  char byte = 0;
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Rejected unauthorized"), 1u);
  clock.advance(std::chrono::seconds(5));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  EXPECT_EQ(wait_child(child), 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "Rejected unauthorized connection on uinput ipc channel"), 2u);
  EXPECT_EQ(LogCapture::count(lines,
                              "Rejected unauthorized connection on uinput ipc channel: "
                              "postfix=_uinput_keyboard, peer_uid=Some(65534), "
                              "active_uid=Some(1000)"),
            2u);
  EXPECT_EQ(LogCapture::count(lines, "active_uid=Some(1000) (x10)"), 1u);
  EXPECT_EQ(port.device_count(), 0u);
}

// One value frame as it travels on a channel.
std::vector<std::uint8_t> wire_frame(const Data& value) {
  const std::string text = ipc::encode_data(value);
  vqz_common::transport::FrameBuffer out;
  const auto encoded = vqz_common::transport::BytesCodec().encode_frame(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
  if (!encoded) return {};
  return {out.data(), out.data() + out.size()};
}

// A child that connects to `address` (as uid 65534 when `as_nobody`), writes `request` and
// reads what comes back: exit code 0 when exactly `answer` came, 1 when the connection ended
// unanswered, 2 for other bytes, 5 for nothing at all within 20 s. This process serves the
// channels on threads, and a child forked while one of them held the allocator's lock would wait
// for it for ever: the child makes plain system calls on what was prepared before the fork.
pid_t exchange_in_child(const sockaddr_un& address, bool as_nobody,
                        const std::vector<std::uint8_t>& request,
                        const std::vector<std::uint8_t>& answer) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (as_nobody && !ipc::testing::become_user(65534, 65534)) ::_exit(3);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    ::_exit(4);
  for (std::size_t sent = 0; sent < request.size();) {
    // A refused peer may find the connection closed while it writes.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) ::_exit(1);
    sent += static_cast<std::size_t>(n);
  }
  std::uint8_t got[512];
  std::size_t have = 0;
  while (have < answer.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) ::_exit(5);
    const ssize_t n = ::read(fd, got + have, sizeof got - have);
    if (n <= 0) ::_exit(have == 0 ? 1 : 2);
    have += static_cast<std::size_t>(n);
  }
  ::_exit(have == answer.size() && std::memcmp(got, answer.data(), have) == 0 ? 0 : 2);
}

TEST_F(UinputServiceTest, PeerCheckRules) {
  host.start();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = vqz_common::config::ipc_path("_uinput_control");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A served control connection answers a Resolution with Empty.
  const auto request = wire_frame(resolution(0, 10, 0, 10));
  const auto empty = wire_frame(Data{ipc::data::Empty{}});
  ASSERT_FALSE(request.empty());
  ASSERT_FALSE(empty.empty());
  ASSERT_LE(empty.size(), 512u);
  struct Case {
    const char* what;
    std::string seat0;
    std::string executable_error;
    bool as_nobody;
    bool served;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"the active user", " +65534\n", "", true, true, ""},
      {"no active session: only root passes", "", "", true, false,
       "peer_uid=Some(65534), active_uid=None"},
      {"an unparsable uid", "65534x", "", true, false, "active_uid=None"},
      {"root without a session", "", "", false, true, ""},
      {"root running another executable", "", "Peer executable path mismatch", false, false,
       "Rejected connection on protected uinput ipc channel due to executable mismatch: "
       "postfix=_uinput_control, err=Peer executable path mismatch"},
  };
  for (const auto& c : cases) {
    host.set_seat0_uid(c.seat0);
    host.set_executable_error(c.executable_error);
    clock.advance(std::chrono::seconds(6));
    LogCapture::get().clear();
    const pid_t pid = exchange_in_child(address, c.as_nobody, request, empty);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_child(pid), c.served ? 0 : 1) << c.what;
    if (*c.log != '\0') {
      EXPECT_EQ(LogCapture::count(LogCapture::get().text(), c.log), 1u) << c.what;
    }
  }
}

TEST_F(UinputServiceTest, AcceptAtTheDescriptorLimitPausesAndServesOnceDescriptorsAreBack) {
  host.start();
  // Every listener serves one peer before the limit drops. Until then the end of a listener's
  // start may still close a descriptor below the limit (and an accept would get through), and
  // the sanitizers' first check of a served connection's types needs a descriptor of its own.
  // These peers stay connected to the end: a descriptor closed meanwhile would also let one in.
  Client mouse("_uinput_mouse");
  (void)mouse.next();  // closed at once: no resolution yet
  Client keyboard("_uinput_keyboard");
  keyboard.send(key_state(named(Key::Name::Tab)));
  ASSERT_TRUE(keyboard.next());
  Client control("_uinput_control");
  control.send(resolution(0, 1, 0, 1));
  ASSERT_TRUE(control.next());
  LogCapture::get().clear();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket exists before the limit drops to the descriptors in use.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const auto lowered = std::chrono::steady_clock::now();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = vqz_common::config::ipc_path("_uinput_control");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::usleep(500000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // The pause may have lasted longer than asked on a busy machine.
  const auto low_for = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - lowered);
  ASSERT_EQ(connected, 0);
  const auto failures =
      LogCapture::count(LogCapture::get().text(), "Couldn't get uinput mouse client: ");
  EXPECT_GE(failures, 1u);
  // About one per 100 ms, not a spin.
  EXPECT_LE(failures, static_cast<std::size_t>(low_for.count() / 100 + 3)) << low_for.count();
  // Once descriptors are back the queued peer is served.
  ::close(fd);
  Client client("_uinput_control");
  client.send(resolution(1, 2, 3, 4));
  ASSERT_TRUE(client.next());
  EXPECT_EQ(ranges.get(), (AxisRanges{1, 2, 3, 4}));
}

TEST_F(UinputServiceTest, KeyboardsOnManyThreadsKeepTheirEventsApart) {
  host.start();
  constexpr int kClients = 4;
  constexpr int kPresses = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([t] {
      Client client("_uinput_keyboard");
      for (int i = 0; i < kPresses; ++i) {
        client.send(key_down(Key::raw_code(static_cast<std::uint16_t>(9 + t))));
        client.send(key_up(Key::raw_code(static_cast<std::uint16_t>(9 + t))));
      }
      client.send(key_state(named(Key::Name::Tab)));
      (void)client.next(10000);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto devices = port.devices();
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(kClients));
  for (std::size_t d = 0; d < devices.size(); ++d) {
    const auto& events = devices[d].events;
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kPresses * 4)) << d;
    const auto code = events[0].code;
    for (std::size_t i = 0; i < events.size(); i += 2) {
      EXPECT_EQ(events[i].type, EV_KEY);
      EXPECT_EQ(events[i].code, code);
      EXPECT_EQ(events[i].value, (i / 2) % 2 == 0 ? 1 : 0);
      EXPECT_EQ(events[i + 1].type, EV_SYN);
    }
  }
}

TEST_F(UinputServiceTest, AFrameAboveTheLimitEndsTheConnectionAndRemovesTheDevice) {
  host.start();
  Client small("_uinput_keyboard");
  // A long text is read and typed (its characters are all skipped here, each with a line).
  std::string text;
  while (text.size() < kMaxUinputFrame / 8) text += "\u00e9";
  small.send(sequence(text));
  small.send(key_state(named(Key::Name::Tab)));
  auto answered = small.next(20000);
  ASSERT_TRUE(answered && *answered);
  Client large("_uinput_keyboard");
  (void)large.try_send(sequence(std::string(kMaxUinputFrame + 1, 'a')));
  auto reply = large.next(5000);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message(), ipc::kDeadlineElapsed);
  ASSERT_TRUE(port.wait_until([](const FakeUinputPort& p) {
    auto d = p.devices();
    return d.size() == 2 && d[1].closed;
  }));
  EXPECT_TRUE(port.events(1).empty());
  EXPECT_FALSE(port.devices()[0].closed);
}

}  // namespace
}  // namespace libquorvane::server::uinput
