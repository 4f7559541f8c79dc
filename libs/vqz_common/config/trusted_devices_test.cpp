#include "libs/vqz_common/config/trusted_devices.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kNow = 1'767'139'200'000;  // ms since the epoch
constexpr int64_t kDays90 = 7'776'000'000;

TrustedDevice device(std::vector<uint8_t> hwid, int64_t time, std::string id = "123456789") {
  TrustedDevice d;
  d.hwid = std::move(hwid);
  d.time = time;
  d.id = std::move(id);
  d.name = "desk";
  d.platform = "Linux";
  return d;
}

class TrustedDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() { reset_store_for_test(); }

  // The list text as the Config2 file holds it, opened.
  static std::string stored_json() {
    auto d = decrypt_str_or_original(load_config2().trusted_devices, "00");
    return d.decrypted ? d.text : "<not sealed: " + d.text + ">";
  }

  static void store_raw(const std::string& text) {
    with_config2_write([&](Config2& c) {
      c.trusted_devices = text;
      return true;
    });
    reset_store_for_test(StoreReset::kTrustedDevices);
  }

  test_support::TempHome home_;
  base::FakeClock clock_{std::chrono::system_clock::time_point(milliseconds(kNow))};
};

TEST_F(TrustedDevicesTest, AddReplacesTheSameHardwareIdAtTheEnd) {
  add_trusted_device(device({1, 2}, kNow, "a"), clock_);
  add_trusted_device(device({3}, kNow, "b"), clock_);
  add_trusted_device(device({1, 2}, kNow + 5, "c"), clock_);
  auto list = get_trusted_devices(clock_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, "c");
  const std::string json =
      R"([{"hwid":[3],"time":1767139200000,"id":"b","name":"desk","platform":"Linux"},)"
      R"({"hwid":[1,2],"time":1767139200005,"id":"c","name":"desk","platform":"Linux"}])";
  EXPECT_EQ(get_trusted_devices_json(clock_), json);
  EXPECT_EQ(stored_json(), json);
  EXPECT_TRUE(load_config2().trusted_devices.starts_with("00"));

  // A fresh process reads the same list from the file.
  reset_store_for_test(StoreReset::kRestart);
  EXPECT_EQ(get_trusted_devices(clock_), list);

  remove_trusted_devices({{3}, {9}}, clock_);
  ASSERT_EQ(get_trusted_devices(clock_).size(), 1u);
  EXPECT_EQ(get_trusted_devices(clock_)[0].id, "c");
}

TEST_F(TrustedDevicesTest, EntriesExpireAfterNinetyDaysAndLeaveTheFile) {
  std::string json = trusted_devices_to_json(
      {device({1}, kNow - kDays90, "kept"), device({2}, kNow - kDays90 - 1, "dropped")});
  store_raw(encrypt_str_or_original(json, kTrustedDevicesMaxJson));
  auto list = get_trusted_devices(clock_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "kept");
  EXPECT_EQ(stored_json(), trusted_devices_to_json(list));

  clock_.advance(milliseconds(1));
  EXPECT_TRUE(get_trusted_devices(clock_).empty())
      << "the cache answers without expired entries too";
}

TEST(TrustedDeviceExpiryTest, HasNoOverflowAndTreatsEarlyClocksAsZero) {
  EXPECT_FALSE(trusted_device_expired(0, kDays90));
  EXPECT_TRUE(trusted_device_expired(0, kDays90 + 1));
  EXPECT_FALSE(trusted_device_expired(INT64_MAX, INT64_MAX));
  EXPECT_TRUE(trusted_device_expired(INT64_MIN, 0));
  EXPECT_FALSE(trusted_device_expired(-kDays90, -5));
}

TEST_F(TrustedDevicesTest, UnreadableStoredTextsReadAsEmpty) {
  const std::string good = trusted_devices_to_json({device({1}, kNow)});
  store_raw(good);  // plain, not sealed
  EXPECT_TRUE(get_trusted_devices(clock_).empty());
  EXPECT_EQ(load_config2().trusted_devices, good) << "left in place until the next set";

  store_raw(encrypt_str_or_original(R"([{"hwid":[1],"time":1767139200000,"id":"a","name":"n"}])",
                                    kTrustedDevicesMaxJson));
  EXPECT_TRUE(get_trusted_devices(clock_).empty());
}

TEST(TrustedDevicesJsonTest, ReadsBothElementFormsAndRejectsFaults) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"([])", true},
      {R"([{"platform":"p","name":"n","id":"i","time":5,"hwid":[0,255],"extra":{"a":1}}])", true},
      {R"([[[1,2],5,"i","n","p"]])", true},
      {R"([["abc",5,"i","n","p"]])", true},
      {R"([[[1,2],5,"i","n"]])", false},
      {R"([[[1,2],5,"i","n","p","q"]])", false},
      {R"([{"hwid":[1],"time":5,"id":"i","name":"n"}])", false},
      {R"([{"hwid":[1],"hwid":[1],"time":5,"id":"i","name":"n","platform":"p"}])", false},
      {R"([{"hwid":[256],"time":5,"id":"i","name":"n","platform":"p"}])", false},
      {R"([{"hwid":[-1],"time":5,"id":"i","name":"n","platform":"p"}])", false},
      {R"([{"hwid":[1],"time":5.5,"id":"i","name":"n","platform":"p"}])", false},
      {R"([{"hwid":[1],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])", false},
      {R"([{"hwid":[1],"time":5,"id":7,"name":"n","platform":"p"}])", false},
      {R"([5])", false},
      {R"({})", false},
      {R"([] junk)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted_devices_from_json(c.json).has_value(), c.ok) << c.json;
  }
  auto list = trusted_devices_from_json(R"([["abc",-3,"i","n","p"]])");
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].hwid, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ((*list)[0].time, -3);
}

TEST(TrustedDevicesJsonTest, PeerTextsThatAreNotUtf8DoNotBreakTheList) {
  auto d = device({1}, 5, "bad\xff");
  auto json = trusted_devices_to_json({d});
  auto back = trusted_devices_from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].id, "bad\xEF\xBF\xBD");
}

TEST_F(TrustedDevicesTest, OversizedListIsRefusedAndThePreviousOneStays) {
  add_trusted_device(device({1}, kNow, "old"), clock_);
  std::vector<TrustedDevice> huge;
  for (int i = 0; i < 12000; ++i)
    huge.push_back(device({uint8_t(i), uint8_t(i >> 8)}, kNow, std::string(40, 'x')));
  ASSERT_GT(trusted_devices_to_json(huge).size(), kTrustedDevicesMaxJson);
  set_trusted_devices(huge, clock_);
  ASSERT_EQ(get_trusted_devices(clock_).size(), 1u);
  EXPECT_EQ(get_trusted_devices(clock_)[0].id, "old");
  reset_store_for_test(StoreReset::kTrustedDevices);
  EXPECT_EQ(get_trusted_devices(clock_)[0].id, "old");
}

TEST_F(TrustedDevicesTest, EmptyListIsStoredSealed) {
  add_trusted_device(device({1}, kNow), clock_);
  set_trusted_devices({}, clock_);
  EXPECT_TRUE(get_trusted_devices(clock_).empty());
  EXPECT_TRUE(load_config2().trusted_devices.starts_with("00"));
  EXPECT_EQ(stored_json(), "[]");
}

TEST_F(TrustedDevicesTest, ConcurrentAddsLoseNothing) {
  constexpr int kThreads = 6, kEach = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        add_trusted_device(device({uint8_t(t), uint8_t(i)}, kNow), clock_);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(get_trusted_devices(clock_).size(), std::size_t{kThreads * kEach});
  reset_store_for_test(StoreReset::kTrustedDevices);
  EXPECT_EQ(get_trusted_devices(clock_).size(), std::size_t{kThreads * kEach});
}

// The configuration sync replaces Config2 as a whole; the list this process read before must not
// keep answering (a device revoked elsewhere would still skip the second factor here).
TEST_F(TrustedDevicesTest, ASyncedConfig2ReplacesTheListReadBefore) {
  add_trusted_device(device({7}, kNow, "kept elsewhere"), clock_);
  Config2 synced = config2_get();
  set_trusted_devices({device({1}, kNow, "revoked"), device({2}, kNow, "other")}, clock_);
  ASSERT_EQ(get_trusted_devices(clock_).size(), 2u);

  ASSERT_TRUE(config2_set(synced));
  auto list = get_trusted_devices(clock_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "kept elsewhere");
  EXPECT_EQ(get_trusted_devices(clock_), list);

  // A change made afterwards starts from the synced list, not from the one read before.
  add_trusted_device(device({3}, kNow, "new"), clock_);
  list = get_trusted_devices(clock_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "kept elsewhere");
  EXPECT_EQ(list[1].id, "new");
}

TEST_F(TrustedDevicesTest, ChangingThePermanentPasswordForgetsThem) {
  add_trusted_device(device({1}, kNow), clock_);
  ASSERT_EQ(get_trusted_devices(clock_).size(), 1u);
  ASSERT_TRUE(set_permanent_password("a new password"));
  EXPECT_TRUE(get_trusted_devices(clock_).empty());
  EXPECT_EQ(stored_json(), "[]");
}

}  // namespace
}  // namespace vqz_common::config
