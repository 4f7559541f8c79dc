#include "src/auth_2fa/totp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::auth_2fa {
namespace {

using vqz_common::log::LogCapture;

const ByteVector kRfcSecret = [] {
  std::string s = "12345678901234567890";
  return ByteVector(s.begin(), s.end());
}();

TotpGenerator rfc_generator(std::uint32_t digits) {
  TOTPInfo info{"123456789", kRfcSecret, digits, 0};
  auto g = build_totp(info);
  EXPECT_TRUE(g) << (g ? "" : g.error().message());
  return *g;
}

base::FakeClock clock_at(std::int64_t unix_seconds) {
  return base::FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

TEST(TotpCode, ReproducesTheSha1VectorsOfRfc6238) {
  struct Case {
    std::uint64_t t;
    std::uint32_t digits;
    const char* code;
  } cases[] = {
      {59, 8, "94287082"},          {59, 6, "287082"},           {1111111109, 8, "07081804"},
      {1111111111, 8, "14050471"},  {1234567890, 8, "89005924"}, {2000000000, 8, "69279037"},
      {20000000000, 8, "65353130"}, {1111111109, 6, "081804"},   {1111111109, 7, "7081804"},
  };
  for (const auto& c : cases) {
    auto code = totp_code_at(rfc_generator(c.digits), c.t);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << "t=" << c.t << " digits=" << c.digits;
  }
}

TEST(TotpCode, BuildRefusesDigitsShortSecretsAndColons) {
  struct Case {
    TOTPInfo info;
    bool ok;
  } cases[] = {
      {{"id", kRfcSecret, 5, 0}, false},        {{"id", kRfcSecret, 9, 0}, false},
      {{"id", ByteVector(15, 1), 6, 0}, false}, {{"id", ByteVector(16, 1), 6, 0}, true},
      {{"a:b", kRfcSecret, 6, 0}, false},       {{"", kRfcSecret, 8, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_totp(c.info).has_value(), c.ok)
        << c.info.name << " " << c.info.digits << " " << c.info.secret.size();
  }
}

TEST(TotpCheck, AcceptsOneStepEitherSideAndOnlyExactText) {
  const std::int64_t now = 1111111109;
  auto clock = clock_at(now);
  auto g = rfc_generator(6);
  auto code_of = [&](std::int64_t steps) {
    return *totp_code_at(g, static_cast<std::uint64_t>(now + steps * 30));
  };
  struct Case {
    std::string code;
    bool accepted;
  } cases[] = {
      {code_of(-1), true},
      {code_of(0), true},
      {code_of(1), true},
      {code_of(-2), false},
      {code_of(2), false},
      {" " + code_of(0), false},
      {code_of(0) + " ", false},
      {code_of(0).substr(1), false},
      {"", false},
      {code_of(0) + "0", false},
      {std::string("\xff\xfe\x00\x80\xc3\xa9", 6), false},
      {std::string(20 << 20, '1'), false},  // as large as a peer's frame may be
  };
  for (const auto& c : cases) {
    TotpReplayGuard guard;  // a fresh memory per case: only the window is under test here
    auto result = check_totp_code(g, c.code, clock, guard);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.accepted) << "'" << c.code << "'";
  }
}

TEST(TotpCheck, ACodeIsAcceptedOnceAndEarlierStepsAfterALaterOne) {
  const std::int64_t now = 2000000000;
  auto clock = clock_at(now);
  auto g = rfc_generator(6);
  auto current = *totp_code_at(g, now);
  auto previous = *totp_code_at(g, now - 30);
  auto next = *totp_code_at(g, now + 30);
  TotpReplayGuard guard;
  EXPECT_TRUE(*check_totp_code(g, current, clock, guard));
  EXPECT_FALSE(*check_totp_code(g, current, clock, guard)) << "replay";
  // Another generator (another connection) over the same secret shares the memory.
  auto other = rfc_generator(6);
  EXPECT_FALSE(*check_totp_code(other, current, clock, guard));
  EXPECT_FALSE(*check_totp_code(other, previous, clock, guard)) << "earlier step";
  EXPECT_TRUE(*check_totp_code(other, next, clock, guard));
  // A different secret has a memory of its own.
  TOTPInfo info{"id", ByteVector(20, 7), 6, 0};
  auto g2 = *build_totp(info);
  EXPECT_TRUE(*check_totp_code(g2, *totp_code_at(g2, now), clock, guard));
}

TEST(TotpCheck, ManyThreadsRacingOneCodeGetOneAcceptance) {
  const std::int64_t now = 1700000000;
  auto clock = clock_at(now);
  auto g = rfc_generator(6);
  std::atomic<int> accepted{0};
  for (int round = 0; round < 200; ++round) {
    TotpReplayGuard guard;
    accepted = 0;
    auto code = *totp_code_at(g, now + 30 * (round % 2));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (*check_totp_code(g, code, clock, guard)) ++accepted;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(accepted.load(), 1) << "round " << round;
  }
}

TEST(TotpCheck, AClockBeforeTheEpochIsAnError) {
  base::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  TotpReplayGuard guard;
  EXPECT_FALSE(check_totp_code(rfc_generator(6), "287082", clock, guard).has_value());
}

TEST(TotpCheck, PeerCodesOnAConnection) {
  const std::int64_t now = 1111111109;
  auto clock = clock_at(now);
  TotpReplayGuard guard;
  std::optional<TotpGenerator> totp = rfc_generator(6);
  const auto code = *totp_code_at(*totp, now);
  EXPECT_EQ(check_auth_2fa_code(totp, "000000", clock, guard), CodeOutcome::kWrong);
  EXPECT_EQ(check_auth_2fa_code(totp, " " + code, clock, guard), CodeOutcome::kWrong);
  ASSERT_TRUE(totp);
  EXPECT_EQ(check_auth_2fa_code(totp, code, clock, guard), CodeOutcome::kAccepted);
  EXPECT_FALSE(totp);
  // Passed: later codes get no reply, right or wrong.
  EXPECT_EQ(check_auth_2fa_code(totp, code, clock, guard), CodeOutcome::kIgnored);
  EXPECT_EQ(check_auth_2fa_code(totp, "000000", clock, guard), CodeOutcome::kIgnored);

  // Another connection over the same secret cannot reuse the code.
  std::optional<TotpGenerator> second = rfc_generator(6);
  EXPECT_EQ(check_auth_2fa_code(second, code, clock, guard), CodeOutcome::kWrong);
  // A set but unusable record: demanded, and no code passes.
  std::optional<TotpGenerator> unusable = load_2fa_secret(R"({"name":"1"})");
  ASSERT_TRUE(unusable);
  EXPECT_EQ(check_auth_2fa_code(unusable, *totp_code_at(rfc_generator(6), now + 30), clock, guard),
            CodeOutcome::kWrong);
  // Without a usable clock the message is ignored and the factor still awaited.
  base::FakeClock before(std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
  EXPECT_EQ(check_auth_2fa_code(second, code, before, guard), CodeOutcome::kIgnored);
  EXPECT_TRUE(second);
}

TEST(TotpCheck, OathtoolAgrees) {
  if (!base::find_executable("oathtool")) GTEST_SKIP() << "oathtool is not installed";
  TOTPInfo info{"id", ByteVector(20), 6, 0};
  for (std::size_t i = 0; i < info.secret.size(); ++i) {
    info.secret[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  for (std::uint32_t digits : {6u, 8u}) {
    info.digits = digits;
    auto g = *build_totp(info);
    for (std::int64_t t : {0LL, 59LL, 1234567890LL, 1767225599LL, 4102444800LL}) {
      auto out = base::run_process({"oathtool", "--totp", "-b", "-d", std::to_string(digits), "-N",
                                    "@" + std::to_string(t), base32_encode(g.secret)});
      ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().message());
      EXPECT_EQ(out->out, *totp_code_at(g, static_cast<std::uint64_t>(t)) + "\n") << t;
      TotpReplayGuard guard;
      auto clock = clock_at(t);
      EXPECT_TRUE(*check_totp_code(g, out->out.substr(0, digits), clock, guard)) << t;
    }
  }
}

TEST(TotpRecord, ReaderStrictness) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"name":"1","secret":[1,2,255],"digits":6,"created_at":5})", true},
      {R"(["1",[1,2,255],6,5])", true},
      {" \n\t{ \"name\" : \"1\" , \"secret\" : [ 1 ] , \"digits\" : 6 , \"created_at\" : -5 } \r\n",
       true},
      {R"({"created_at":5,"digits":6,"secret":[],"name":"1"})", true},
      {R"({"name":"1","secret":[1],"digits":6,"created_at":5,"extra":{"a":1}})", true},
      {R"({"name":"1","secret":[1],"digits":6,"created_at":5} x)", false},
      {R"({"name":"1","secret":[1],"digits":6,"created_at":5}{})", false},
      {R"(["1",[1],6,5],)", false},
      {R"({"name":"1","name":"2","secret":[1],"digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":6,"created_at":5,"x":1,"x":1})", false},
      {R"({"name":"1","secret":[1],"digits":6,"created_at":5,"x":{"a":1,"a":2}})", false},
      {R"({"secret":[1],"digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":"AQ==","digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":[256],"digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":[-1],"digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":[1.0],"digits":6,"created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":6.0,"created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":"6","created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":-6,"created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":4294967296,"created_at":5})", false},
      {R"({"name":"1","secret":[1],"digits":6,"created_at":9223372036854775808})", false},
      {R"({"name":1,"secret":[1],"digits":6,"created_at":5})", false},
      {R"({"name":null,"secret":[1],"digits":6,"created_at":5})", false},
      {R"(["1",[1],6])", false},
      {R"(["1",[1],6,5,0])", false},
      {"{\"name\":\"\xff\",\"secret\":[1],\"digits\":6,\"created_at\":5}", false},
      {"", false},
      {"null", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_totp_info(c.text).has_value(), c.ok) << c.text;
  }
  auto parsed = parse_totp_info(R"(["ab",[0,9],8,-1700000000000])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (TOTPInfo{"ab", {0, 9}, 8, -1700000000000}));
}

TEST(TotpRecord, WritesTheObjectFormInFieldOrderAndReadsItBack) {
  TOTPInfo info{"123456789", {48, 48, 255}, 6, 1767225600123};
  auto text = serialize_totp_info(info);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"name":"123456789","secret":[48,48,255],"digits":6,"created_at":1767225600123})");
  EXPECT_EQ(*parse_totp_info(*text), info);
  info.name = "\xc3";
  EXPECT_FALSE(serialize_totp_info(info));
}

TEST(TotpUri, Base32AndTheOtpauthUriAreExact) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "MY"},
               {"fo", "MZXQ"},
               {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    std::string in = c.in;
    EXPECT_EQ(base32_encode(ByteVector(in.begin(), in.end())), c.out) << c.in;
  }
  EXPECT_EQ(otpauth_uri(rfc_generator(6)),
            "otpauth://totp/Quorvane%20Connection:123456789"
            "?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Quorvane%20Connection");
  auto g = rfc_generator(8);
  g.account_name = "a b/\xc3\xa9~-._";
  g.step = 60;
  EXPECT_EQ(otpauth_uri(g),
            "otpauth://totp/Quorvane%20Connection:a%20b%2F%C3%A9~-._"
            "?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8&issuer=Quorvane%20Connection"
            "&period=60");
}

class TotpLoad : public vqz_common::config::testing::ConfigFixture {};

std::string record_text(const TOTPInfo& info) { return *serialize_totp_info(info); }

TEST_F(TotpLoad, SealedRecordLoadsAndUnusableRecordsFailClosed) {
  namespace cfg = vqz_common::config;
  const auto sealed = cfg::encrypt_vec_or_original(kRfcSecret, "00", kSecretLimit);
  ASSERT_NE(sealed, kRfcSecret);
  EXPECT_FALSE(load_2fa_secret(std::string()));
  cfg::set_option("2fa", "");
  EXPECT_FALSE(load_2fa_secret());

  cfg::set_option("2fa", record_text({"123456789", sealed, 6, 1}));
  auto good = load_2fa_secret();
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->usable());
  EXPECT_EQ(good->secret, kRfcSecret);
  EXPECT_EQ(*totp_code_at(*good, 59), "287082");

  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {record_text({"123456789", kRfcSecret, 6, 1}), "decrypt_vec_or_original 2fa secret failed"},
      {record_text({"123456789", sealed, 5, 1}), "Invalid digits: 5"},
      {record_text({"123456789", sealed, 9, 1}), "Invalid digits: 9"},
      {record_text({"1:2", sealed, 6, 1}), "must not contain ':'"},
      {record_text(
           {"1", cfg::encrypt_vec_or_original(ByteVector(15, 3), "00", kSecretLimit), 6, 1}),
       "at least 128"},
      {R"({"name":"1","secret":"00abc","digits":6,"created_at":1})", "invalid 2fa record"},
      {" ", "invalid 2fa record"},
  };
  for (const auto& c : cases) {
    LogCapture::get().take();
    auto g = load_2fa_secret(c.text);
    ASSERT_TRUE(g) << c.text << ": a set record must still demand a code";
    EXPECT_FALSE(g->usable());
    EXPECT_NE(g->unusable_reason.find(c.reason), std::string::npos) << g->unusable_reason;
    auto lines = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(lines, "The second factor is set but cannot be used"), 1u);
    EXPECT_EQ(LogCapture::count(lines, c.reason), 1u);
    // No code passes, not even the one of the plain secret.
    TotpReplayGuard guard;
    auto clock = clock_at(59);
    EXPECT_FALSE(*check_totp_code(*g, "287082", clock, guard));
    EXPECT_FALSE(totp_code_at(*g, 59));
    EXPECT_TRUE(load_2fa_record(c.text).has_value());
    EXPECT_FALSE(load_2fa_record(c.text)->has_value());
  }
}

}  // namespace
}  // namespace libquorvane::auth_2fa
