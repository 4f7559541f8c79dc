#include "src/server/login_failure_check/login_failure_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace libquorvane::server::login_failure_check {
namespace {

using namespace std::chrono_literals;
using K = FailureKind;

// A wall clock at the start of a minute, so that advancing it by whole minutes moves the failure
// minute by exactly that much.
base::FakeClock minute_clock() {
  return base::FakeClock(std::chrono::system_clock::time_point(std::chrono::minutes(29'000'000)));
}

// One attempt of `kind` from `ip` that fails when allowed; the refusal text, or "" when it was
// tried.
std::string fail_once(LoginFailurePolicy& policy, K kind, const std::string& ip) {
  FailureAttempt a = policy.begin(kind, ip);
  if (!a.allowed()) return a.refusal()->text;
  a.record_failure();
  return "";
}

TEST(FailureKeys, AddressThenItsIpv6Networks) {
  struct Case {
    std::string ip;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"192.168.1.7", {"192.168.1.7"}},
      {"2001:db8:aaaa:bbbb:1:2:3:4",
       {"2001:db8:aaaa:bbbb:1:2:3:4", "2001:db8:aaaa:bbbb::/64", "2001:db8:aaaa:bb00::/56",
        "2001:db8:aaaa::/48"}},
      // The zone index is dropped for the networks but kept in the address key.
      {"fe80::1%eth0", {"fe80::1%eth0", "fe80::/64", "fe80::/56", "fe80::/48"}},
      {"2001:DB8:0:0:ffff::1",
       {"2001:DB8:0:0:ffff::1", "2001:db8::/64", "2001:db8::/56", "2001:db8::/48"}},
      {"::1", {"::1", "::/64", "::/56", "::/48"}},
      {"", {""}},
      {"not an address", {"not an address"}},
      {"2001:db8::1/64", {"2001:db8::1/64"}},
      {std::string("::1\0x", 5), {std::string("::1\0x", 5)}},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_keys(c.ip), c.keys) << c.ip;
}

TEST(FailureMinute, MillisecondsOverSixtyThousandAndZeroBeforeTheEpoch) {
  using tp = std::chrono::system_clock::time_point;
  EXPECT_EQ(failure_minute(tp(std::chrono::milliseconds(59'999))), 0);
  EXPECT_EQ(failure_minute(tp(std::chrono::milliseconds(60'000))), 1);
  EXPECT_EQ(failure_minute(tp(std::chrono::milliseconds(1'767'225'600'123))), 29'453'760);
  EXPECT_EQ(failure_minute(tp(-std::chrono::hours(1))), 0);
}

TEST(LoginFailurePolicy, EighthAttemptInAMinuteWaitsForTheNextMinute) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(fail_once(policy, K::kPassword, "10.0.0.1"), "") << i;
  clock.advance(59s);
  FailureAttempt eighth = policy.begin(K::kPassword, "10.0.0.1");
  ASSERT_FALSE(eighth.allowed());
  EXPECT_EQ(*eighth.refusal(), (Refusal{"Please try 1 minute later", 2, false}));
  // Nothing was recorded for the refusal.
  EXPECT_EQ(policy.record(K::kPassword, "10.0.0.1").total, 7);

  clock.advance(1s);
  EXPECT_EQ(fail_once(policy, K::kPassword, "10.0.0.1"), "");
  const FailureRecord r = policy.record(K::kPassword, "10.0.0.1");
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.total, 8);
  EXPECT_EQ(r.minute, failure_minute(clock.wall_now()));
}

TEST(LoginFailurePolicy, ThirtyOneFailuresStayRefused) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  for (int i = 0; i < 31; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, "10.0.0.2"), "") << i;
    if (i % 5 == 4) clock.advance(1min);
  }
  for (std::chrono::minutes wait : {0min, 1min, 60min, 43200min}) {
    clock.advance(wait);
    FailureAttempt a = policy.begin(K::kPassword, "10.0.0.2");
    ASSERT_FALSE(a.allowed());
    EXPECT_EQ(*a.refusal(), (Refusal{"Too many wrong attempts", 1, false}));
  }
  // Another kind counts on its own.
  EXPECT_TRUE(policy.begin(K::kSecondFactor, "10.0.0.2").allowed());
}

TEST(LoginFailurePolicy, NetworkThresholdsCountFailuresOfManyAddresses) {
  struct Case {
    int bits;
    int limit;
    // The i-th address of the network, each in a smaller network of its own where one exists.
    std::string (*address)(int i);
  };
  const std::vector<Case> cases = {
      {64, 60, [](int i) { return "2001:db8:aaaa:bbbb:" + std::to_string(i + 1) + "::9"; }},
      {56, 80, [](int i) { return fmt::format("2001:db8:aaaa:bb{:02x}::9", i); }},
      {48, 100, [](int i) { return fmt::format("2001:db8:aaaa:{:x}00::9", i + 1); }},
  };
  for (const Case& c : cases) {
    base::FakeClock clock = minute_clock();
    LoginFailurePolicy policy(clock);
    for (int i = 0; i <= c.limit; ++i) {
      ASSERT_EQ(fail_once(policy, K::kPassword, c.address(i)), "") << c.bits << " " << i;
      clock.advance(1min);
    }
    const std::string expected =
        "Too many wrong attempts for IPv6 prefix /" + std::to_string(c.bits);
    for (const std::string& ip : {c.address(0), c.address(c.limit + 5)}) {
      FailureAttempt a = policy.begin(K::kPassword, ip);
      ASSERT_FALSE(a.allowed()) << ip;
      EXPECT_EQ(*a.refusal(), (Refusal{expected, 6, false})) << ip;
    }
    EXPECT_TRUE(policy.begin(K::kPassword, "2001:db8:cccc::1").allowed());
    EXPECT_TRUE(policy.begin(K::kPassword, "10.9.9.9").allowed());
  }
}

TEST(LoginFailurePolicy, ZoneSuffixCountsUnderItsNetworks) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  ASSERT_EQ(fail_once(policy, K::kPassword, "fe80::1%eth0"), "");
  for (const char* key : {"fe80::1%eth0", "fe80::/64", "fe80::/56", "fe80::/48"}) {
    EXPECT_EQ(policy.record(K::kPassword, key).total, 1) << key;
  }
  EXPECT_EQ(policy.record(K::kPassword, "fe80::1").total, 0);
}

TEST(LoginFailurePolicy, SuccessClearsItsOwnKindOnly) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  const std::string ip = "2001:db8:aaaa:bbbb:1:2:3:4";
  for (K kind : {K::kPassword, K::kSecondFactor, K::kWhitelist}) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(fail_once(policy, kind, ip), "");
  }
  FailureAttempt ok = policy.begin(K::kPassword, ip);
  ASSERT_TRUE(ok.allowed());
  EXPECT_EQ(ok.record().total, 3);
  ok.record_success();
  for (const std::string& key : failure_keys(ip)) {
    EXPECT_EQ(policy.record(K::kPassword, key), FailureRecord{}) << key;
    EXPECT_EQ(policy.record(K::kSecondFactor, key).total, 3) << key;
    EXPECT_EQ(policy.record(K::kWhitelist, key).total, 3) << key;
  }
  // A completed logon clears the whitelist table alone.
  policy.clear(K::kWhitelist, ip);
  EXPECT_EQ(policy.size(K::kWhitelist), 0u);
  EXPECT_EQ(policy.record(K::kSecondFactor, ip).total, 3);
}

TEST(LoginFailurePolicy, SuccessOfAnAddressWithoutRecordLeavesItsNetworks) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  ASSERT_EQ(fail_once(policy, K::kPassword, "2001:db8::1"), "");
  FailureAttempt ok = policy.begin(K::kPassword, "2001:db8::2");
  ASSERT_TRUE(ok.allowed());
  ok.record_success();
  EXPECT_EQ(policy.record(K::kPassword, "2001:db8::/64").total, 1);
}

TEST(LoginFailurePolicy, WhitelistFailuresAgeAfterTenMinutes) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  const std::string ip = "2001:db8::7";
  for (int i = 0; i < 7; ++i) ASSERT_EQ(fail_once(policy, K::kWhitelist, ip), "");
  ASSERT_EQ(fail_once(policy, K::kPassword, ip), "");
  clock.advance(9min + 59s);
  policy.expire_whitelist_failures(ip);
  EXPECT_EQ(policy.record(K::kWhitelist, ip).total, 7);
  clock.advance(1s);
  policy.expire_whitelist_failures(ip);
  EXPECT_EQ(policy.size(K::kWhitelist), 0u);
  // Only the whitelist table ages.
  EXPECT_EQ(policy.record(K::kPassword, ip).total, 1);
}

// Attempts of one address being checked at once (users behind one NAT or relay address) are let
// in while, were each to fail, the address would stay within its thresholds: seven without
// failures, two after five failures in the minute, one after thirty in total.
TEST(LoginFailurePolicy, PendingAttemptsCountAgainstTheAddressWithoutHoldingItOff) {
  struct Case {
    int failures;  // recorded before (more than six spread over minutes, five a minute)
    int allowed;   // attempts that may be pending at once then
  };
  const std::vector<Case> cases = {{0, 7}, {5, 2}, {6, 1}, {30, 1}};
  for (const Case& c : cases) {
    base::FakeClock clock = minute_clock();
    LoginFailurePolicy policy(clock);
    for (int i = 0; i < c.failures; ++i) {
      ASSERT_EQ(fail_once(policy, K::kPassword, "10.0.0.3"), "") << i;
      if (c.failures > 6 && i % 5 == 4) clock.advance(1min);
    }
    if (c.failures > 6) clock.advance(1min);
    std::vector<FailureAttempt> open;
    for (int i = 0; i < c.allowed; ++i) {
      open.push_back(policy.begin(K::kPassword, "10.0.0.3"));
      ASSERT_TRUE(open.back().allowed()) << c.failures << " failures, attempt " << i;
    }
    FailureAttempt over = policy.begin(K::kPassword, "10.0.0.3");
    ASSERT_FALSE(over.allowed()) << c.failures;
    EXPECT_EQ(*over.refusal(), (Refusal{"Please try 1 minute later", 2, true}));
    // Other kinds and other addresses go on meanwhile.
    EXPECT_TRUE(policy.begin(K::kSecondFactor, "10.0.0.3").allowed());
    EXPECT_TRUE(policy.begin(K::kPassword, "10.0.0.4").allowed());

    // Moving a handle keeps its attempt pending; dropping it releases it without a record.
    FailureAttempt moved = std::move(open.back());
    open.pop_back();
    EXPECT_FALSE(policy.begin(K::kPassword, "10.0.0.3").allowed());
    moved = FailureAttempt();
    FailureAttempt last = policy.begin(K::kPassword, "10.0.0.3");
    ASSERT_TRUE(last.allowed());
    last.record_failure();
    last.record_failure();  // once only
    EXPECT_EQ(policy.record(K::kPassword, "10.0.0.3").total, c.failures + 1);
  }
}

// Six logins at once from one address, all with the right password, round after round: none is
// refused, and nothing is left recorded.
TEST(LoginFailurePolicy, ParallelRightPasswordsFromOneAddressAllGoIn) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  constexpr int kParallel = 6;
  std::atomic<int> refused{0};
  for (int round = 0; round < 100; ++round) {
    std::latch checked(kParallel);
    std::vector<std::thread> logins;
    for (int i = 0; i < kParallel; ++i) {
      logins.emplace_back([&] {
        FailureAttempt a = policy.begin(K::kPassword, "198.51.100.9");
        if (!a.allowed()) ++refused;
        // All six are being checked before any outcome is known.
        checked.arrive_and_wait();
        a.record_success();
      });
    }
    for (auto& t : logins) t.join();
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(policy.size(K::kPassword), 0u);
}

TEST(LoginFailurePolicy, PendingAttemptsOfANetworkCountAgainstItsLimit) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  for (int i = 0; i < 58; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, fmt::format("2001:db8::{:x}", i + 1)), "");
    clock.advance(1min);
  }
  // 58 recorded: three more may be in flight at once (61 would then be recorded), not four.
  std::vector<FailureAttempt> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(policy.begin(K::kPassword, fmt::format("2001:db8::f{:x}", i)));
    ASSERT_TRUE(open.back().allowed()) << i;
  }
  EXPECT_EQ(policy.begin(K::kPassword, "2001:db8::ff").refusal()->text,
            "Too many wrong attempts for IPv6 prefix /64");
  for (FailureAttempt& a : open) a.record_failure();
  EXPECT_EQ(policy.record(K::kPassword, "2001:db8::/64").total, 61);
  EXPECT_FALSE(policy.begin(K::kPassword, "2001:db8::ff").allowed());
}

// Many threads guessing at once from the addresses of one /64 and from one IPv4 address: no
// address records more than 7 failures in its minute, the network no more than 61, and a fresh
// address is let in meanwhile.
TEST(LoginFailurePolicy, ParallelGuessesNeverPassTheLimits) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  constexpr int kThreads = 16;
  constexpr int kAttemptsPerThread = 2000;
  std::atomic<int> tried{0};
  std::mutex tried_mutex;
  std::map<std::string, int> tried_by_ip;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kAttemptsPerThread; ++i) {
        const std::string ip =
            (t % 2 == 0) ? "198.51.100.7" : fmt::format("2001:db8:1:2::{:x}", (i * 7 + t) % 50);
        FailureAttempt a = policy.begin(K::kPassword, ip);
        if (!a.allowed()) continue;
        // The password check takes a while; the others go on meanwhile.
        std::this_thread::sleep_for(200us);
        a.record_failure();
        ++tried;
        std::lock_guard lock(tried_mutex);
        ++tried_by_ip[ip];
      }
    });
  }
  std::thread fresh([&] {
    for (int i = 0; i < 200; ++i) {
      FailureAttempt a = policy.begin(K::kPassword, fmt::format("203.0.113.{}", i % 250));
      ASSERT_TRUE(a.allowed());
      a.record_success();
    }
  });
  for (auto& th : threads) th.join();
  fresh.join();

  EXPECT_EQ(tried_by_ip["198.51.100.7"], 7);
  EXPECT_EQ(policy.record(K::kPassword, "198.51.100.7").count, 7);
  EXPECT_LE(policy.record(K::kPassword, "2001:db8:1:2::/64").total, 61);
  int v6 = 0;
  for (const auto& [ip, n] : tried_by_ip) {
    EXPECT_LE(n, 7) << ip;
    EXPECT_EQ(policy.record(K::kPassword, ip).total, n) << ip;
    if (ip != "198.51.100.7") v6 += n;
  }
  EXPECT_EQ(policy.record(K::kPassword, "2001:db8:1:2::/64").total, v6);
  EXPECT_EQ(tried.load(), 7 + v6);
}

TEST(LoginFailurePolicy, TablesAreBoundedAndKeepSourcesThatKeepKnocking) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock, 8);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(fail_once(policy, K::kPassword, "10.1.1.1"), "");
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, fmt::format("10.2.{}.{}", i / 250, i % 250)), "");
    // The locked-out source tries again now and then and stays locked out.
    if (i % 4 == 0) {
      ASSERT_EQ(fail_once(policy, K::kPassword, "10.1.1.1"), "Please try 1 minute later") << i;
    }
    ASSERT_LE(policy.size(K::kPassword), 8u);
  }
  // A flood of IPv6 addresses, four keys each, stays within the bound too.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, fmt::format("2001:db8:{:x}::1", i)), "");
  }
  EXPECT_LE(policy.size(K::kPassword), 8u);
}

// Sources locked out that then wait quietly while a flood of other addresses fills the table are
// still locked out after it: the flood's records make room for each other.
TEST(LoginFailurePolicy, AFloodOfNewAddressesDoesNotWashOutAQuietLockOut) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock, 16);
  // Past the total threshold, over several minutes.
  for (int i = 0; i < 31; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, "10.1.1.1"), "") << i;
    if (i % 7 == 6) clock.advance(1min);
  }
  // An IPv6 network past its threshold, from addresses of its own.
  for (int i = 0; i <= kPrefix64Limit; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, fmt::format("2001:db8:0:1::{:x}", i + 1)), "");
    if (i % 7 == 6) clock.advance(1min);
  }
  // Seven within the current minute.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(fail_once(policy, K::kPassword, "10.3.3.3"), "");

  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, fmt::format("10.2.{}.{}", i / 250, i % 250)), "");
    ASSERT_LE(policy.size(K::kPassword), 16u);
  }
  EXPECT_EQ(fail_once(policy, K::kPassword, "10.1.1.1"), "Too many wrong attempts");
  EXPECT_EQ(fail_once(policy, K::kPassword, "2001:db8:0:1::ffff"),
            "Too many wrong attempts for IPv6 prefix /64");
  EXPECT_EQ(fail_once(policy, K::kPassword, "10.3.3.3"), "Please try 1 minute later");
  // A success still lifts the lock-out.
  clock.advance(1min);
  FailureAttempt ok = policy.begin(K::kPassword, "10.3.3.3");
  ASSERT_TRUE(ok.allowed());
  ok.record_success();
  EXPECT_EQ(policy.record(K::kPassword, "10.3.3.3"), FailureRecord{});
}

// When every record is locked out the bound still holds: the minute's lock-outs go before those
// past a total threshold, each the least recently failed first.
TEST(LoginFailurePolicy, ATableOfLockOutsStaysBoundedAndKeepsTheHardestLongest) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock, 4);
  auto lock_for_good = [&](const std::string& ip) {
    for (int i = 0; i < 31; ++i) {
      ASSERT_EQ(fail_once(policy, K::kPassword, ip), "") << ip << " " << i;
      if (i % 7 == 6) clock.advance(1min);
    }
    clock.advance(1min);
  };
  lock_for_good("10.0.0.1");
  lock_for_good("10.0.0.2");
  for (int i = 0; i < 20; ++i) {
    const std::string ip = fmt::format("10.5.0.{}", i);
    for (int k = 0; k < 7; ++k) ASSERT_EQ(fail_once(policy, K::kPassword, ip), "");
    ASSERT_LE(policy.size(K::kPassword), 4u);
  }
  EXPECT_EQ(policy.record(K::kPassword, "10.0.0.1").total, 31);
  EXPECT_EQ(policy.record(K::kPassword, "10.0.0.2").total, 31);
  EXPECT_EQ(policy.record(K::kPassword, "10.5.0.19").count, 7);
  EXPECT_EQ(policy.record(K::kPassword, "10.5.0.0"), FailureRecord{});
  lock_for_good("10.0.0.3");
  lock_for_good("10.0.0.4");
  lock_for_good("10.0.0.5");
  EXPECT_EQ(policy.size(K::kPassword), 4u);
  EXPECT_EQ(policy.record(K::kPassword, "10.0.0.1"), FailureRecord{});
  EXPECT_EQ(policy.record(K::kPassword, "10.0.0.5").total, 31);
}

// A locked-out address that knocks 3,000 times a second for 20 s is reported three times (its
// first refusal, then a summary every ten seconds counting what it stands for); another source
// refused meanwhile is reported at once, and each kind counts on its own.
TEST(LoginFailurePolicy, RefusalsOfASourceAreReportedAtABoundedRate) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock);
  for (int i = 0; i < 31; ++i) {
    ASSERT_EQ(fail_once(policy, K::kPassword, "10.7.7.7"), "");
    if (i % 7 == 6) clock.advance(1min);
  }
  for (int i = 0; i < 7; ++i) ASSERT_EQ(fail_once(policy, K::kPassword, "10.8.8.8"), "");
  auto refusals_reported = [&](const std::string& ip, K kind = K::kPassword) {
    FailureAttempt a = policy.begin(kind, ip);
    EXPECT_FALSE(a.allowed());
    return a.refusals_to_report();
  };
  std::vector<std::int64_t> reports;
  std::int64_t reported = 0;
  for (int i = 0; i < 60'000; ++i) {
    if (const auto n = refusals_reported("10.7.7.7"); n > 0) {
      reports.push_back(n);
      reported += n;
    }
    if (i == 100) {
      EXPECT_EQ(refusals_reported("10.8.8.8"), 1);
      EXPECT_EQ(refusals_reported("10.8.8.8"), 0);
    }
    clock.advance(std::chrono::microseconds(333));
  }
  // 0 s, 10 s and 20 s (the last of 19.98 s is reported by the next refusal after it).
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports.front(), 1);
  clock.advance(1s);
  reports.push_back(refusals_reported("10.7.7.7"));
  reported += reports.back();
  EXPECT_EQ(reported, 60'001) << "every refusal is counted in some report";
  EXPECT_GT(reports.back(), 29'000);

  // Kinds count apart; a source quiet for longer than the interval is reported at once again.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(fail_once(policy, K::kSecondFactor, "10.7.7.7"), "");
  EXPECT_EQ(refusals_reported("10.7.7.7", K::kSecondFactor), 1);
  clock.advance(kRefusalReportInterval);
  EXPECT_EQ(refusals_reported("10.7.7.7"), 1);
  EXPECT_EQ(refusals_reported("10.7.7.7"), 0);
}

// Sources beyond the bound forget the least recently refused one, whose next refusal is then
// reported as a first.
TEST(LoginFailurePolicy, RefusalReportsKeepABoundedNumberOfSources) {
  base::FakeClock clock = minute_clock();
  LoginFailurePolicy policy(clock, kMaxRefusalReportSources * 2);
  auto lock_out = [&](const std::string& ip) {
    for (int i = 0; i < 7; ++i) ASSERT_EQ(fail_once(policy, K::kPassword, ip), "");
  };
  auto refusals_reported = [&](const std::string& ip) {
    return policy.begin(K::kPassword, ip).refusals_to_report();
  };
  lock_out("10.0.0.1");
  EXPECT_EQ(refusals_reported("10.0.0.1"), 1);
  EXPECT_EQ(refusals_reported("10.0.0.1"), 0);
  for (std::size_t i = 0; i < kMaxRefusalReportSources; ++i) {
    const std::string ip = fmt::format("10.1.{}.{}", i / 250, i % 250);
    lock_out(ip);
    ASSERT_EQ(refusals_reported(ip), 1) << ip;
  }
  EXPECT_EQ(refusals_reported("10.0.0.1"), 1);
}

TEST(FailureAlarmInfo, AddressIdAndName) {
  EXPECT_EQ(failure_alarm_info("10.0.0.1", "123456789", "peer").dump(),
            R"({"id":"123456789","ip":"10.0.0.1","name":"peer"})");
}

}  // namespace
}  // namespace libquorvane::server::login_failure_check
