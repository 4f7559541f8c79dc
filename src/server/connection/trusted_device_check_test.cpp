// ctest-label: unit
#include "src/server/connection/trusted_device_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/fake_time_source.h"

namespace libquorvane::server::connection {
namespace {

using vqz_common::config::TrustedDevice;
using vqz_common::log::LogCapture;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kNow = 1'800'000'000'000;

const Bytes kHwid = {0xde, 0xad, 0x00, 0xbe, 0xef};

// A list and a switch held here; records what is added.
struct FakeStore {
  bool on = true;
  std::vector<TrustedDevice> devices;
  std::vector<TrustedDevice> added;

  TrustedDeviceStore store() {
    TrustedDeviceStore s;
    s.enabled = [this] { return on; };
    s.list = [this] { return devices; };
    s.add = [this](TrustedDevice d) { added.push_back(std::move(d)); };
    return s;
  }
};

TrustedDevice device(Bytes hwid, std::int64_t age_ms, std::string name = "laptop",
                     std::string id = "123456789", std::string platform = "Linux") {
  return TrustedDevice{std::move(hwid), kNow - age_ms, std::move(id), std::move(name),
                       std::move(platform)};
}

TrustedDeviceLogin login_of(const Bytes& hwid, std::string_view name = "laptop",
                            std::string_view id = "123456789",
                            std::string_view platform = "Linux") {
  return TrustedDeviceLogin{hwid, id, name, platform};
}

// When a login skips its pending second factor.
TEST(TrustedDevices, Bypass) {
  const Bytes other_length = {0xde, 0xad, 0x00, 0xbe};
  const Bytes other_byte = {0xde, 0xad, 0x01, 0xbe, 0xef};
  const Bytes none;
  struct Case {
    std::string name;
    std::vector<TrustedDevice> devices;
    TrustedDeviceLogin login;
    bool pending = true;
    bool on = true;
    bool bypass;
  };
  const std::vector<Case> cases = {
      {"89 days", {device(kHwid, 89 * kDayMs)}, login_of(kHwid), true, true, true},
      {"exactly 90 days", {device(kHwid, 90 * kDayMs)}, login_of(kHwid), true, true, true},
      {"90 days and 1 ms", {device(kHwid, 90 * kDayMs + 1)}, login_of(kHwid), true, true, false},
      {"91 days", {device(kHwid, 91 * kDayMs)}, login_of(kHwid), true, true, false},
      {"recorded in the future", {device(kHwid, -kDayMs)}, login_of(kHwid), true, true, true},
      {"another name", {device(kHwid, kDayMs)}, login_of(kHwid, "desk"), true, true, false},
      {"another id", {device(kHwid, kDayMs)}, login_of(kHwid, "laptop", "1234"), true, true, false},
      {"another platform",
       {device(kHwid, kDayMs)},
       login_of(kHwid, "laptop", "123456789", "Mac"),
       true,
       true,
       false},
      {"hwid of another length",
       {device(other_length, kDayMs)},
       login_of(kHwid),
       true,
       true,
       false},
      {"hwid differing in a byte",
       {device(other_byte, kDayMs)},
       login_of(kHwid),
       true,
       true,
       false},
      {"no hwid in the login", {device(none, kDayMs)}, login_of(none), true, true, false},
      {"no second factor pending", {device(kHwid, kDayMs)}, login_of(kHwid), false, true, false},
      {"feature off", {device(kHwid, kDayMs)}, login_of(kHwid), true, false, false},
      {"empty list", {}, login_of(kHwid), true, true, false},
      // Only the first entry of a hardware ID counts.
      {"first entry mismatches",
       {device(kHwid, kDayMs, "desk"), device(kHwid, kDayMs)},
       login_of(kHwid),
       true,
       true,
       false},
      {"first entry outdated",
       {device(kHwid, 91 * kDayMs), device(kHwid, kDayMs)},
       login_of(kHwid),
       true,
       true,
       false},
      {"found after others",
       {device(other_byte, kDayMs), device(kHwid, kDayMs)},
       login_of(kHwid),
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    FakeStore fake;
    fake.on = c.on;
    fake.devices = c.devices;
    EXPECT_EQ(trusted_device_bypasses(c.login, c.pending, fake.store(), kNow), c.bypass);
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), kTrustedDeviceBypassLog),
              c.bypass ? 1u : 0u);
  }
  // A clock before the epoch reads 0.
  FakeStore fake;
  fake.devices = {TrustedDevice{kHwid, 0, "123456789", "laptop", "Linux"}};
  EXPECT_TRUE(trusted_device_bypasses(login_of(kHwid), true, fake.store(), -5));
}

// After a correct code with the trust choice: the device is added with the login's ID, name,
// platform and the time now; an empty hwid or the feature off adds nothing.
TEST(TrustedDevices, AddedAfterCode) {
  FakeStore fake;
  auto added = trust_device_after_code(login_of(Bytes{1}, "desk"), kHwid, fake.store(), kNow);
  ASSERT_TRUE(added);
  const TrustedDevice expected{kHwid, kNow, "123456789", "desk", "Linux"};
  EXPECT_EQ(*added, expected);
  ASSERT_EQ(fake.added.size(), 1u);
  EXPECT_EQ(fake.added[0], expected);

  EXPECT_FALSE(trust_device_after_code(login_of(kHwid), {}, fake.store(), kNow));
  fake.on = false;
  EXPECT_FALSE(trust_device_after_code(login_of(kHwid), kHwid, fake.store(), kNow));
  EXPECT_EQ(fake.added.size(), 1u);
  fake.on = true;
  EXPECT_EQ(trust_device_after_code(login_of(kHwid), kHwid, fake.store(), -1)->time, 0);
}

// Only "2FA Required" tells the peer whether it may offer to trust its device.
TEST(TrustedDevices, LoginErrorFlag) {
  struct Case {
    std::string text;
    bool on;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"2FA Required", true, true},    {"2FA Required", false, false},
      {"Wrong 2FA Code", true, false}, {"Wrong Password", true, false},
      {"2FA required", true, false},   {"2FA Required ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const vqz::Message message = trusted_login_error_message(c.text, c.on);
    ASSERT_TRUE(message.has_login_response());
    EXPECT_EQ(message.login_response().error(), c.text);
    EXPECT_EQ(message.login_response().enable_trusted_devices, c.flag);
  }
}

// The wrappers over a connection record: a pending second factor is the record's `totp`; a
// bypass sets `two_factor` to 2 and drops it; times come from the record's wall clock.
TEST(TrustedDevices, OverTheConnectionRecord) {
  boost::asio::io_context io;
  FakeTimeSource time;
  ConnectionDeps deps;
  deps.time = &time;
  Connection conn(ConnectionArgs{}, std::move(deps), io.get_executor());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.wall_now().time_since_epoch())
          .count();
  FakeStore fake;
  fake.devices = {TrustedDevice{kHwid, now - 89 * kDayMs, "123456789", "laptop", "Linux"}};
  EXPECT_FALSE(trusted_device_check(conn, fake.store()));  // no login request yet

  conn.login_request.emplace();
  conn.login_request->hwid = base::proto::Bytes(std::span<const std::uint8_t>(kHwid));
  conn.login_request->my_id = "123456789";
  conn.login_request->my_name = "laptop";
  conn.login_request->my_platform = "Linux";
  EXPECT_FALSE(trusted_device_check(conn, fake.store()));  // no second factor pending
  conn.totp = "{}";
  ASSERT_TRUE(trusted_device_check(conn, fake.store()));
  EXPECT_EQ(conn.two_factor, kTwoFactorTrustedDevice);
  EXPECT_FALSE(conn.totp);

  conn.totp = "{}";
  conn.two_factor = 0;
  time.advance(std::chrono::hours(24) * 2);  // now 91 days old
  EXPECT_FALSE(trusted_device_check(conn, fake.store()));
  EXPECT_EQ(conn.two_factor, 0u);
  EXPECT_TRUE(conn.totp);

  const Bytes other = {7, 7};
  trust_device_after_code(conn, other, fake.store());
  ASSERT_EQ(fake.added.size(), 1u);
  EXPECT_EQ(fake.added[0],
            (TrustedDevice{other, now + 2 * kDayMs, "123456789", "laptop", "Linux"}));
}

// The program's store over the configuration in a fresh HOME: the switch is off only for
// exactly "N"; a device trusted again under another name replaces its entry.
class ProgramTrustedDevices : public vqz_common::config::testing::ConfigFixture {};

TEST_F(ProgramTrustedDevices, OptionAndReplacement) {
  const TrustedDeviceStore store = config_trusted_device_store();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (const std::string value : {"", "n", "no", "Y", "N"}) {
    SCOPED_TRACE(value);
    vqz_common::config::set_option("enable-trusted-devices", value);
    EXPECT_EQ(store.enabled(), value != "N");
  }
  // Off: a correct code adds nothing and nothing is bypassed.
  EXPECT_FALSE(trust_device_after_code(login_of(kHwid), kHwid, store, now));
  EXPECT_TRUE(store.list().empty());

  vqz_common::config::set_option("enable-trusted-devices", "n");
  ASSERT_TRUE(trust_device_after_code(login_of(kHwid), kHwid, store, now));
  EXPECT_TRUE(trusted_device_bypasses(login_of(kHwid), true, store, now));
  // Another name: the code is demanded; once it is passed the entry carries the new name.
  EXPECT_FALSE(trusted_device_bypasses(login_of(kHwid, "desk"), true, store, now));
  ASSERT_TRUE(trust_device_after_code(login_of(kHwid, "desk"), kHwid, store, now + 1));
  const auto list = store.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "desk");
  EXPECT_EQ(list[0].time, now + 1);
  EXPECT_TRUE(trusted_device_bypasses(login_of(kHwid, "desk"), true, store, now));
  EXPECT_FALSE(trusted_device_bypasses(login_of(kHwid), true, store, now));

  // Switched off and on again: the entry counts again.
  vqz_common::config::set_option("enable-trusted-devices", "N");
  EXPECT_FALSE(trusted_device_bypasses(login_of(kHwid, "desk"), true, store, now));
  vqz_common::config::set_option("enable-trusted-devices", "");
  EXPECT_TRUE(trusted_device_bypasses(login_of(kHwid, "desk"), true, store, now));
}

}  // namespace
}  // namespace libquorvane::server::connection
