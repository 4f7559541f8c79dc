#include "src/internal_relay/host_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::internal_relay {
namespace {

struct FactsRecord {
  bool server_argument = false;
  bool unit_active = false;
  std::string user = "ann";
  bool password = false;
  std::vector<std::vector<std::string>> systemctl_calls;
};

HostStatusFacts facts_of(FactsRecord& record) {
  return HostStatusFacts{
      .has_server_argument = [&record] { return record.server_argument; },
      .run_systemctl =
          [&record](const std::vector<std::string>& args) {
            record.systemctl_calls.push_back(args);
            return record.unit_active;
          },
      .effective_user = [&record] { return record.user; },
      .has_permanent_password = [&record] { return record.password; },
  };
}

TEST(HostStatusTest, TheWriterAsksSystemctlOnlyInTheServerProcess) {
  FactsRecord record;
  record.unit_active = true;
  EXPECT_EQ(host_status_json(facts_of(record)),
            R"({"password":false,"privilege":"user","service":false,"version":"1.12.2"})");
  EXPECT_TRUE(record.systemctl_calls.empty());

  record.server_argument = true;
  record.user = "root";
  record.password = true;
  EXPECT_EQ(host_status_json(facts_of(record)),
            R"({"password":true,"privilege":"system","service":true,"version":"1.12.2"})");
  ASSERT_EQ(record.systemctl_calls.size(), 1u);
  EXPECT_EQ(record.systemctl_calls[0],
            (std::vector<std::string>{"is-active", "--quiet", "pelvantor.service"}));

  record.unit_active = false;
  EXPECT_EQ(host_status_json(facts_of(record)),
            R"({"password":true,"privilege":"system","service":false,"version":"1.12.2"})");
}

TEST(HostStatusTest, ASessionIsWrittenBetweenServiceAndVersion) {
  Status status{.service = true,
                .privilege = Privilege::administrator,
                .version = "x",
                .session = 7,
                .password = false};
  EXPECT_EQ(host_status_to_json(status),
            R"({"password":false,"privilege":"administrator","service":true,"session":7,)"
            R"("version":"x"})");
  EXPECT_EQ(read_host_status(host_status_to_json(status)), status);
}

TEST(HostStatusTest, ReadsTheObjectAndArrayFormsWithTheirDefaults) {
  struct Case {
    const char* text;
    Status expected;
  };
  const Case cases[] = {
      {R"({"service":true,"privilege":"system"})",
       {.service = true, .privilege = Privilege::system, .version = "", .session = std::nullopt}},
      {R"({"version":"1.0","privilege":"administrator","other":{"service":1,"service":2},)"
       R"("service":false,"session":null,"password":true})",
       {.service = false,
        .privilege = Privilege::administrator,
        .version = "1.0",
        .session = std::nullopt,
        .password = true}},
      {R"({"privilege":"user","service":true,"session":4294967295})",
       {.service = true, .privilege = Privilege::user, .version = "", .session = 4294967295u}},
      {R"([true,"user","2",9,true])",
       {.service = true,
        .privilege = Privilege::user,
        .version = "2",
        .session = 9,
        .password = true}},
      {R"([false,"system","",null,false])",
       {.privilege = Privilege::system, .version = "", .session = std::nullopt}},
  };
  for (const auto& c : cases) {
    auto status = read_host_status(c.text);
    ASSERT_TRUE(status) << c.text << ": " << status.error().message();
    EXPECT_EQ(*status, c.expected) << c.text;
  }
}

TEST(HostStatusTest, RefusesWhatIsNotAStatus) {
  const char* const texts[] = {
      R"({"privilege":"user"})",
      R"({"service":true})",
      R"({"service":true,"privilege":"admin"})",
      R"({"service":true,"privilege":"user","service":false})",
      R"({"service":true,"privilege":"user","x":1,"x":2})",
      R"({"service":"true","privilege":"user"})",
      R"({"service":true,"privilege":"user","session":-1})",
      R"({"service":true,"privilege":"user","session":4294967296})",
      R"({"service":true,"privilege":"user","session":1.5})",
      R"({"service":true,"privilege":["user"]})",
      R"([true,"user"])",
      R"([true,"user","",null,false,1])",
      R"("status")",
      R"({"service":true,"privilege":"user")",
      "",
      "{\"service\":true,\"privilege\":\"\xff\"}",
  };
  for (const char* text : texts) EXPECT_FALSE(read_host_status(text)) << text;
}

TEST(HostStatusTest, TheCacheKeepsTheLastGoodStatus) {
  auto& logs = vqz_common::log::LogCapture::get();
  logs.take();
  HostStatusCache cache;
  EXPECT_EQ(cache.get_internal_host_status(), "");
  cache.parse_host_status(R"({"privilege":"user"})");
  EXPECT_EQ(cache.get_internal_host_status(), "");
  EXPECT_EQ(logs.count(logs.take(), "Invalid internal host status: missing field `service`"), 1u);

  cache.parse_host_status(R"({"service":true,"privilege":"system"})");
  const std::string good =
      R"({"other_session":false,"password":false,"privilege":"system","service":true,)"
      R"("version":""})";
  EXPECT_EQ(cache.get_internal_host_status(), good);
  cache.parse_host_status(R"({"service":true,"privilege":"admin"})");
  EXPECT_EQ(cache.get_internal_host_status(), good);
  EXPECT_EQ(logs.count(logs.take(), "Invalid internal host status: "), 1u);
}

}  // namespace
}  // namespace libquorvane::internal_relay
